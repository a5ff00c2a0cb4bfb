// Outside text reaching the typesetter: a reply as it arrives, a stored reply,
// a drawing model's markup and an attached file's text. TeX in any of them
// must not make a live script link, or classes, ids and styles of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServiceAndPage, waitForStore } from './harness/page-fixture.mjs';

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
