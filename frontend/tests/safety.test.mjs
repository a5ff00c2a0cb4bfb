// Outside text reaching the typesetter: a reply as it arrives, a stored reply,
// a drawing model's markup and an attached file's text. TeX in any of them
// must not make a live script link, or classes, ids and styles of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServiceAndPage, waitForStore } from './harness/page-fixture.mjs';
import { dismissNotice } from './harness/browser.mjs';

const env = useServiceAndPage();

const SEND_URL = () => `${env.service.baseUrl}/chat/sendChat`;
const CORS = { 'Access-Control-Allow-Origin': 'http://marlin.localhost' };

// Hostile TeX next to a harmless link, which must stay a link.
const HOSTILE_TEX = '$\\href{javascript:window.pwned=1}{CLICKME} + \\href{JaVaScRiPt:window.pwned=2}{CLICKTOO}$ ' +
    '$\\class{injected-class}{a} \\cssId{injected-id}{b} ' +
    '\\style{position:fixed;top:0;left:0;width:100vw;height:100vh;background-image:url(https://attacker.invalid/x.png);color:red}{c}$ ' +
    '$\\href{https://example.com/fine}{FINE}$';

async function freshPage() {
    const opened = await env.fixture.open();
    await waitForStore(opened.page);
    await opened.page.waitForFunction(() => window.MathJax && MathJax.startup && MathJax.startup.promise && MathJax.typesetPromise);
    return opened;
}

async function answerWith(page, body) {
    await page.route(SEND_URL(), (route) => route.fulfill({ status: 200, headers: { ...CORS, 'Content-Type': 'text/plain' }, body }));
}

async function ask(page, text) {
    await page.fill('#autoresizingTextarea', text);
    await page.click('#sendButton');
    await page.waitForFunction(() => !exchangeInProgress);
}

// What the typeset block holds, read from the page's own DOM once typesetting is done.
async function typesetFindings(page, blockSelector) {
    await page.waitForFunction((selector) => {
        const block = document.querySelector(selector);
        // Formulas typeset lazily hold an mjx-lazy marker until they are done.
        return block && block.querySelectorAll('mjx-container').length >= 3 && !block.querySelector('mjx-lazy');
    }, blockSelector);
    await page.evaluate(() => MathJax.startup.promise);
    return page.evaluate((selector) => {
        const block = document.querySelector(selector);
        const all = [...block.querySelectorAll('mjx-container, mjx-container *')];
        return {
            scriptLinks: all.filter((e) => /^\s*javascript:/i.test(e.getAttribute('href') || '')).length,
            links: [...new Set(all.filter((e) => e.hasAttribute('href')).map((e) => e.getAttribute('href')))],
            foreignClasses: all.flatMap((e) => [...e.classList]).filter((c) => c === 'injected-class'),
            foreignIds: all.filter((e) => e.id === 'injected-id').length,
            styles: all.map((e) => e.getAttribute('style') || '').filter((s) => /fixed|100vw|background-image|attacker/.test(s)),
            red: all.some((e) => /color:\s*red/.test(e.getAttribute('style') || '')),
        };
    }, blockSelector);
}

// The safe mode keeps harmless links and colours; it drops all the rest.
function assertSafe(findings, where) {
    assert.deepEqual(findings, {
        scriptLinks: 0, links: ['https://example.com/fine'], foreignClasses: [], foreignIds: 0, styles: [], red: true,
    }, where);
}

async function clickTheBait(page, blockSelector) {
    for (const text of ['CLICKME', 'CLICKTOO']) {
        const bait = page.locator(`${blockSelector} mjx-container`).filter({ hasText: text }).first();
        if (await bait.count()) await bait.click({ force: true });
    }
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(page.url(), 'http://marlin.localhost/');
}

test('a reply as it arrives and is rendered', async () => {
    const { page } = await freshPage();
    await answerWith(page, `Reply with maths: ${HOSTILE_TEX}`);
    await ask(page, 'hello');
    const block = '#messages .message:nth-child(2)';
    assertSafe(await typesetFindings(page, block), 'live reply');
    await clickTheBait(page, block);
});

test('a stored reply shown again when the page opens', async () => {
    const { page } = await freshPage();
    await page.evaluate((tex) => addConversation([{ content: 'q', role: 'user' }, { content: tex, role: 'assistant' }], '3'), HOSTILE_TEX);
    await page.waitForFunction(() => getConversationsByModelName('3').then((r) => r.length === 1));
    await page.reload();
    await waitForStore(page);
    const block = '#messages .message:nth-child(2)';
    assertSafe(await typesetFindings(page, block), 'stored reply');
    await clickTheBait(page, block);
});

test('a drawing model reply, typeset after the markup sanitiser', async () => {
    const { page } = await freshPage();
    await page.click('#dropdownMenuButton');
    await page.click('a.dropdown-item[data-value="dalle"]');
    await answerWith(page, `<p>Here is your picture ${HOSTILE_TEX}</p>`);
    await ask(page, 'draw a cat');
    const block = '#messages .message:nth-child(2)';
    assertSafe(await typesetFindings(page, block), 'drawing reply');
    await clickTheBait(page, block);
});

test('an attached file text shown in the question', async () => {
    const { page } = await freshPage();
    const uploaded = page.waitForResponse((r) => r.url() === `${env.service.baseUrl}/chat/uploadFile`);
    await page.setInputFiles('#file2', { name: 'maths.txt', mimeType: 'text/plain', buffer: Buffer.from(HOSTILE_TEX) });
    await uploaded;
    await page.waitForFunction(() => document.getElementById('fileContent').value !== '');
    await answerWith(page, 'plain answer');
    await ask(page, 'read my file');
    const block = '#messages .message:nth-child(1)';
    assertSafe(await typesetFindings(page, block), 'attached file');
    await clickTheBait(page, block);
});

// Schemes that the URL parser finds only after it has dropped characters: a
// control character ahead, a tab or a line break inside. Each label stays, as
// typeset text; only the two harmless links stay links.
const HIDDEN_SCHEMES = [
    '$\\href{\u0001javascript:window.pwned=1}{HIDEA}$',
    '$\\href{java\tscript:window.pwned=2}{HIDEB}$',
    '$$\\href{java\nscript:window.pwned=3}{HIDEC}$$',
    '\\begin{equation}\\href{java\nscript:window.pwned=4}{HIDED}\\end{equation}',
    '$\\mmlToken{mi}[href="java\tscript:window.pwned=5"]{HIDEE}$',
    '$\\href{#top}{KEEPA}$ and $\\href{https://example.com/ok}{KEEPB}$',
].join('\n\n');
const HIDDEN_LABELS = ['HIDEA', 'HIDEB', 'HIDEC', 'HIDED', 'HIDEE'];

// Every link in the block as the browser reads it, and which labels were typeset.
async function linksAsParsed(page, selector) {
    await page.waitForFunction(({ selector, count }) => {
        const block = document.querySelector(selector);
        return block && block.querySelectorAll('mjx-container').length >= count && !block.querySelector('mjx-lazy');
    }, { selector, count: HIDDEN_LABELS.length + 2 });
    await page.evaluate(() => MathJax.startup.promise);
    return page.evaluate(({ selector, labels }) => {
        const block = document.querySelector(selector);
        const XLINK = 'http://www.w3.org/1999/xlink';
        const hrefs = [...block.querySelectorAll('*')]
            .map((e) => e.getAttribute('href') ?? e.getAttributeNS(XLINK, 'href'))
            .filter((href) => href !== null)
            .map((href) => `${new URL(href, document.baseURI).protocol} ${href}`);
        const typeset = [...block.querySelectorAll('mjx-container')].map((c) => c.textContent).join(' ');
        return { links: [...new Set(hrefs)].sort(), untypeset: labels.filter((label) => !typeset.includes(label)) };
    }, { selector, labels: HIDDEN_LABELS });
}

async function clickHiddenLabels(page, selector) {
    for (const label of HIDDEN_LABELS) {
        await page.locator(`${selector} mjx-container`).filter({ hasText: label }).first().click({ force: true });
    }
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(page.url(), 'http://marlin.localhost/');
}

// Where outside text reaches the typesetter: each puts `text` on screen and
// returns the selector of the block that shows it.
const PATHS = {
    'live reply': async (page, text) => {
        await answerWith(page, `Reply: ${text}`);
        await ask(page, 'hello');
        return '#messages .message:nth-child(2)';
    },
    'stored reply': async (page, text) => {
        await page.evaluate((t) => addConversation([{ content: 'q', role: 'user' }, { content: t, role: 'assistant' }], '3'), text);
        await page.waitForFunction(() => getConversationsByModelName('3').then((r) => r.length === 1));
        await page.reload();
        await dismissNotice(page);
        await waitForStore(page);
        return '#messages .message:nth-child(2)';
    },
    'drawing reply': async (page, text) => {
        await page.click('#dropdownMenuButton');
        await page.click('a.dropdown-item[data-value="dalle"]');
        await answerWith(page, `<p>${text}</p>`);
        await ask(page, 'draw a cat');
        return '#messages .message:nth-child(2)';
    },
    'stored drawing markup': async (page, text) => {
        await page.evaluate((t) => {
            localStorage.setItem('thisSelectedModelValue', 'dalle');
            addConversation([{ content: 'q', role: 'user' }, { content: `<div>${t}</div>`, role: 'assistant' }], 'dalle');
        }, text);
        await page.waitForFunction(() => getConversationsByModelName('dalle').then((r) => r.length === 1));
        await page.reload();
        await dismissNotice(page);
        await waitForStore(page);
        return '#messages .message:nth-child(2)';
    },
    'attached file': async (page, text) => {
        const uploaded = page.waitForResponse((r) => r.url() === `${env.service.baseUrl}/chat/uploadFile`);
        await page.setInputFiles('#file2', { name: 'maths.txt', mimeType: 'text/plain', buffer: Buffer.from(text) });
        await uploaded;
        await page.waitForFunction(() => document.getElementById('fileContent').value !== '');
        await answerWith(page, 'plain answer');
        await ask(page, 'read my file');
        return '#messages .message:nth-child(1)';
    },
};

// The notice comes with the service info; the typesetter waits until it is shown.
async function openWithNotice(markup) {
    const context = await env.fixture.browser.newContext({ viewport: { width: 1400, height: 868 } });
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await context.route('**/public/MathJax/tex-mml-chtml.js', async (route) => {
        await held;
        await route.continue();
    });
    await context.route(`${env.service.baseUrl}/getInfo`, (route) => route.fulfill({
        status: 200, headers: { ...CORS, 'Content-Type': 'application/json' },
        body: JSON.stringify({ state: markup, gpt3: 1, gpt4: 2, app_version: '0' }),
    }));
    const page = await context.newPage();
    await page.goto('http://marlin.localhost/', { waitUntil: 'domcontentloaded' });
    await page.waitForFunction(() => document.getElementById('modal-value').childNodes.length > 0);
    release();
    await page.waitForFunction(() => window.MathJax && MathJax.startup && MathJax.startup.promise && MathJax.typesetPromise);
    return { context, page };
}

test('schemes hidden from the safe mode leave no link, on every path', async (t) => {
    for (const [name, show] of Object.entries(PATHS)) {
        await t.test(name, async () => {
            const { page } = await freshPage();
            const selector = await show(page, HIDDEN_SCHEMES);
            assert.deepEqual(await linksAsParsed(page, selector), {
                links: ['http: #top', 'https: https://example.com/ok'], untypeset: [],
            }, name);
            await clickHiddenLabels(page, selector);
        });
    }
    await t.test('the notice', async () => {
        const { context, page } = await openWithNotice(`<p>${HIDDEN_SCHEMES}</p>`);
        try {
            await page.waitForSelector('#announcementModal.show');
            assert.deepEqual(await linksAsParsed(page, '#modal-value'), {
                links: ['http: #top', 'https: https://example.com/ok'], untypeset: [],
            });
            await clickHiddenLabels(page, '#modal-value');
        } finally {
            await context.close();
        }
    });
});

// Service markup naming the page's own fields. They must stay the page's.
const PLANTED = '<p>picture</p><data id="imgBase" name="imgBase" value="data:image/png;base64,AAAA">' +
    '<img id="audio-output" name="fileContent" src="data:image/gif;base64,R0lGODlhAQABAAAAACw="><a name="messages">x</a>';

async function ownFields(page, selector) {
    return page.evaluate((s) => ({
        fields: ['imgBase', 'fileContent', 'audio-output', 'messages'].map((id) => {
            const element = document.getElementById(id);
            return `${id}: ${element.localName}${element.closest(s) ? ' planted' : ''}`;
        }),
        named: document.querySelectorAll(`${s} [id], ${s} [name]`).length,
        kept: document.querySelectorAll(`${s} data, ${s} img`).length,
    }), selector);
}

const PAGE_FIELDS = ['imgBase: input', 'fileContent: input', 'audio-output: audio', 'messages: div'];

test('service markup takes none of the page\'s ids or names', async (t) => {
    const markupPaths = { 'drawing reply': PATHS['drawing reply'], 'stored drawing markup': PATHS['stored drawing markup'] };
    for (const [name, show] of Object.entries(markupPaths)) {
        await t.test(name, async () => {
            const { page } = await freshPage();
            const selector = await show(page, PLANTED);
            assert.deepEqual(await ownFields(page, selector), { fields: PAGE_FIELDS, named: 0, kept: 2 });
        });
    }
    await t.test('the notice', async () => {
        const { context, page } = await openWithNotice(PLANTED);
        try {
            assert.deepEqual(await ownFields(page, '#modal-value'), { fields: PAGE_FIELDS, named: 0, kept: 2 });
        } finally {
            await context.close();
        }
    });
});

// Links of every kind in message content: Markdown, markup, typeset.
const LINKS_REPLY = 'See [the site](https://example.com/md) or [below](#below), and $\\href{https://example.com/tex}{TEXLINK}$.';
// An SVG link may give its address as xlink:href alone.
const SVG_LINK = '<svg width="300" height="40"><a xlink:href="https://example.com/msvg"><text x="5" y="25">SVGLINK</text></a></svg>';

// Each link as "address target rel", and every other element that still holds an
// address: the window's engine takes a MathML element with one for a link that
// ignores any target.
async function contentLinks(page, selector) {
    await page.waitForFunction((s) => document.querySelector(`${s} mjx-container a`) || !document.querySelector(`${s} mjx-container, ${s} mjx-lazy`), selector);
    return page.evaluate((s) => {
        const address = (e) => e.getAttribute('href') ?? e.getAttributeNS('http://www.w3.org/1999/xlink', 'href');
        const all = [...document.querySelectorAll(`${s} *`)].filter((e) => address(e) !== null);
        return {
            links: all.filter((e) => e.localName === 'a')
                .map((a) => `${address(a)} ${a.getAttribute('target')} ${a.getAttribute('rel')}`).sort(),
            others: all.filter((e) => e.localName !== 'a').map((e) => `${e.localName} ${address(e)}`),
        };
    }, selector);
}

test('links in message content open outside the window', async (t) => {
    const typeset = ['#below null null', 'https://example.com/md _blank noopener noreferrer',
        'https://example.com/tex _blank noopener noreferrer'];
    const cases = [
        ['live reply', 'live reply', LINKS_REPLY, typeset, 'a[href^="https://example.com/md"]'],
        ['stored reply', 'stored reply', LINKS_REPLY, typeset, 'a[href^="https://example.com/md"]'],
        ['drawing reply', 'drawing reply', '<a href="https://example.com/markup" target="_self">markup</a> <a href="#below">in page</a>',
            ['#below null null', 'https://example.com/markup _blank noopener noreferrer'], 'a[href^="https://example.com/markup"]'],
        ['drawing reply with an SVG link', 'drawing reply', SVG_LINK, ['https://example.com/msvg _blank noopener noreferrer'], 'svg a'],
        ['stored drawing markup with an SVG link', 'stored drawing markup', SVG_LINK,
            ['https://example.com/msvg _blank noopener noreferrer'], 'svg a'],
    ];
    for (const [name, path, text, expected, clicked] of cases) {
        await t.test(name, async () => {
            const { page, context } = await freshPage();
            await context.route('https://example.com/**', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: 'outside' }));
            const selector = await PATHS[path](page, text);
            assert.deepEqual(await contentLinks(page, selector), { links: expected, others: [] });
            // A click opens another window; the page stays where it is.
            const opened = context.waitForEvent('page');
            await page.click(`${selector} ${clicked}`);
            assert.match((await opened).url(), /^https:\/\/example\.com\/m/);
            assert.equal(page.url(), 'http://marlin.localhost/');
        });
    }
});
