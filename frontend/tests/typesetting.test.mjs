// Typesetting while replies stream and conversations are shown again: every
// formula gets exactly one container, however often the page is typeset.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageFixture, waitForStore } from './harness/page-fixture.mjs';
import { startChatService } from './harness/chat-service.mjs';
import { startFakeUpstream, sseChatChunks } from './harness/fake-upstream.mjs';

let fixture;
let upstream;
let service;
before(async () => {
    upstream = await startFakeUpstream();
    service = await startChatService({ models: { 3: { provider: 'openai', base_url: `${upstream.baseUrl}/v1`, api_key: 'sk-test', model: 'fake' } } });
    fixture = await startPageFixture({ serviceBase: service.baseUrl });
});
after(async () => {
    await fixture?.close();
    await service?.close();
    await upstream?.close();
});

async function freshPage() {
    const opened = await fixture.open();
    await waitForStore(opened.page);
    await opened.page.waitForFunction(() => window.MathJax && MathJax.startup && MathJax.startup.document && MathJax.startup.promise);
    await opened.page.evaluate(() => MathJax.startup.promise);
    return opened;
}

// Containers on the page, containers nested in another one, and the formulas
// the typesetter keeps records of.
const census = (page) => page.evaluate(() => ({
    containers: document.querySelectorAll('#messages mjx-container').length,
    nested: document.querySelectorAll('mjx-container mjx-container').length,
    records: Array.from(MathJax.startup.document.math).length,
}));

// Whether the context menu's list of formulas holds every container on the
// page, each once, in the page's order (the order keyboard users step through).
const menuListInOrder = (page) => page.evaluate(() => {
    const listed = MathJax.startup.document.menu.menu.store.store;
    const containers = [...document.querySelectorAll('mjx-container')];
    return listed.length === containers.length && listed.every((element, i) => element === containers[i]);
});

// Scrolls through the whole list, half a screen at a time, and at each stop
// waits until the formulas in view have been typeset: the typesetter drops a
// formula that leaves the view before its turn, so a fixed pause per stop
// skips formulas on a busy machine.
async function scrollThrough(page) {
    await page.evaluate(async () => {
        const box = document.getElementById('messages-box');
        // Formulas marked to be typeset in view, and blocks not yet given to the typesetter.
        const waitingInView = () => {
            const view = box.getBoundingClientRect();
            return Array.from(document.querySelectorAll('#messages mjx-lazy')).concat(Array.from(window.blocksAwaitingView)).some((element) => {
                const at = element.getBoundingClientRect();
                return at.bottom >= view.top && at.top <= view.bottom;
            });
        };
        for (let top = 0; top <= box.scrollHeight; top += box.clientHeight / 2) {
            box.scrollTop = top;
            const until = performance.now() + 10000;
            do {
                await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 20)));
            } while (waitingInView() && performance.now() < until);
        }
        await MathJax.startup.promise;
    });
}

// Waits until the typesetter has nothing left queued, then scrolls through the
// whole list so that every formula out of view has been typeset too.
async function settle(page) {
    await page.waitForFunction(() => !exchangeInProgress);
    await page.evaluate(() => MathJax.startup.promise);
    await scrollThrough(page);
}

// n stored pairs, each reply holding `per` inline formulas; 2n·0 + n·per formulas.
function storedPairs(n, per) {
    const list = [];
    for (let i = 0; i < n; i++) {
        list.push({ content: `question ${i}`, role: 'user' });
        list.push({ content: Array.from({ length: per }, (_, k) => `term $x_{${i}}^{${k}}$`).join(' and ') + '.', role: 'assistant' });
    }
    return list;
}

test('a long stream beside a shown conversation: one container per formula, no nesting', async () => {
    const { page } = await freshPage();
    await page.evaluate((list) => { loadChatHistory('3', list); }, storedPairs(10, 5));
    // 120 formulas in 600 pieces of about ten characters, arriving 2 ms apart.
    const reply = Array.from({ length: 120 }, (_, i) => `Step ${i}: let $a_{${i}} = ${i}$ hold.\n\n`).join('');
    const pieces = reply.match(/[\s\S]{1,10}/g);
    upstream.enqueue({ steps: sseChatChunks(pieces).map((data) => ({ delay: 2, data })) });
    await page.fill('#autoresizingTextarea', 'go');
    await page.click('#sendButton');
    // Midway the live paragraph holds no nested container either.
    await page.waitForFunction(() => document.querySelectorAll('#messages .message:last-child > p mjx-container').length >= 20);
    assert.equal((await census(page)).nested, 0);
    await settle(page);
    assert.deepEqual(await census(page), { containers: 50 + 120, nested: 0, records: 50 + 120 });
    assert.equal(await menuListInOrder(page), true);
});

test('redisplays and new chats leave one container and one record per formula shown', async () => {
    const { page } = await freshPage();
    const first = storedPairs(8, 4);
    const second = storedPairs(3, 2);
    for (const list of [first, second, first, first]) {
        await page.evaluate((l) => { loadChatHistory('3', l); }, list);
    }
    await settle(page);
    assert.deepEqual(await census(page), { containers: 32, nested: 0, records: 32 });
    // The step without elements, as other callers use it, takes only new blocks.
    await page.evaluate(() => {
        document.getElementById('messages').appendChild(createMessageBlock('assistant', [createContentBlock(formatContent('one more $z$'))]));
        typesetMath();
        typesetMath();
    });
    await settle(page);
    assert.deepEqual(await census(page), { containers: 33, nested: 0, records: 33 });
    await page.evaluate(() => newChat());
    assert.deepEqual(await census(page), { containers: 0, nested: 0, records: 0 });
});

test('a conversation shown while the formulas of the one before wait for their turn is typeset in view', async () => {
    const { page } = await freshPage();
    const shownInTime = await page.evaluate(async ([first, second]) => {
        loadChatHistory('3', first);
        await MathJax.startup.promise;
        // An observer made after the typesetter's hears of the same markers
        // just after it: their formulas are then queued but not yet typeset.
        await new Promise((resolve) => {
            const observer = new IntersectionObserver((entries) => {
                if (!entries.some((entry) => entry.isIntersecting)) return;
                observer.disconnect();
                loadChatHistory('3', second);
                resolve();
            });
            document.querySelectorAll('#messages mjx-lazy').forEach((marker) => observer.observe(marker));
        });
        await MathJax.startup.promise;
        const box = document.getElementById('messages-box');
        const waitingInView = () => Array.from(document.querySelectorAll('#messages mjx-lazy')).filter((marker) => {
            const at = marker.getBoundingClientRect();
            const view = box.getBoundingClientRect();
            return at.bottom >= view.top && at.top <= view.bottom;
        }).length;
        for (const until = performance.now() + 5000; performance.now() < until;) {
            if (document.querySelector('#messages mjx-container') && waitingInView() === 0) return true;
            await new Promise((resolve) => setTimeout(resolve, 50));
        }
        return waitingInView() + ' formulas in view left untypeset';
    }, [storedPairs(4, 3), storedPairs(4, 2)]);
    assert.equal(shownInTime, true);
    // Later conversations are typeset too.
    await page.evaluate((list) => loadChatHistory('3', list), storedPairs(2, 1));
    await settle(page);
    assert.equal(await page.locator('#messages mjx-lazy').count(), 0);
    assert.deepEqual(await census(page), { containers: 2, nested: 0, records: 2 });
});

// The live paragraph as a sequence of text runs and [TeX] for each formula.
const describeParagraph = (page, selector) => page.evaluate((sel) => {
    const paragraph = document.querySelector(sel);
    const items = Array.from(MathJax.startup.document.math);
    const out = [];
    const walk = (node) => {
        for (const child of node.childNodes) {
            if (child.nodeType === Node.TEXT_NODE) {
                if (typeof out.at(-1) === 'string') out[out.length - 1] += child.data; else out.push(child.data);
            } else if (child.localName === 'mjx-container') {
                const item = items.find((m) => m.typesetRoot === child);
                out.push([item ? item.math : '?']);
            } else {
                walk(child);
            }
        }
    };
    walk(paragraph);
    return out.filter((part) => part !== '');
}, selector);

// Pieces that change how earlier text pairs up: a lone dollar that later finds
// its partner, an escaped dollar, delimiters cut between pieces.
const STREAMS = [
    { name: 'delimiters split between pieces', pieces: ['a $x', '$ b \\(y', '\\) c'],
        expected: ['a ', ['x'], ' b ', ['y'], ' c'] },
    { name: 'a lone dollar that pairs up later', pieces: ['Price $5 and ', 'more. Then \\(a', '+b\\) and\n\n', 'so $x', '$ end'],
        expected: ['Price ', ['5 and more. Then \\(a+b\\) and\n\nso '], 'x$ end'] },
    { name: 'an escaped dollar and a display formula', pieces: ['costs \\$3 ', 'and $$y', '$$ ok'],
        expected: ['costs $3 and ', ['y'], ' ok'] },
    // Text cut at a line break while the formula before it waits for its batch.
    { name: 'text after a formula still being typeset', pieces: ['a $x$ ', 'b $y$ ', 'c\nd'],
        expected: ['a ', ['x'], ' b ', ['y'], ' c\nd'] },
];

// Segments with formulas are typeset in batches out of view and then moved into
// the live paragraph; this waits until every one of them has been.
const liveSegmentsMovedIn = (page) => page.waitForFunction(
    () => !document.querySelector('#messages .message:last-child > p[aria-hidden="true"]'), null, { timeout: 5000 });

// Sends `question` with the reply's body fed by hand: feedReply passes a piece
// on, endReply ends the body.
async function askWithHandFedReply(page, question) {
    await page.evaluate(() => {
        window.feed = null;
        window.fetch = () => Promise.resolve(new Response(new ReadableStream({
            start(controller) { window.feed = controller; },
        })));
    });
    await page.fill('#autoresizingTextarea', question);
    await page.click('#sendButton');
    await page.waitForFunction(() => window.feed);
}
const feedReply = (page, piece) => page.evaluate((p) => window.feed.enqueue(new TextEncoder().encode(p)), piece);
const endReply = (page) => page.evaluate(() => window.feed.close());

test('the streaming paragraph shows what typesetting its whole text at once shows', async () => {
    const { page } = await freshPage();
    for (const stream of STREAMS) {
        await askWithHandFedReply(page, stream.name);
        let text = '';
        for (const piece of stream.pieces) {
            text += piece;
            await feedReply(page, piece);
            await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
            await page.evaluate(() => MathJax.startup.promise);
        }
        await liveSegmentsMovedIn(page);
        const live = await describeParagraph(page, '#messages .message:last-child > p');
        // The same text typeset whole, in a paragraph of its own, shaped like the live one.
        const whole = await page.evaluate((t) => {
            const block = document.createElement('div');
            block.className = 'message';
            const p = document.createElement('p');
            p.id = 'reference';
            p.textContent = t;
            block.appendChild(p);
            document.body.appendChild(block);
            return MathJax.typesetPromise([p]);
        }, text).then(() => describeParagraph(page, '#reference'));
        await page.evaluate(() => { MathJax.typesetClear([document.getElementById('reference')]); document.getElementById('reference').parentNode.remove(); });
        assert.deepEqual(live, whole, stream.name);
        assert.deepEqual(live, stream.expected, stream.name);
        await endReply(page);
        await page.waitForFunction(() => !exchangeInProgress);
    }
});

// Where each formula of a paragraph sits against the paragraph, and its height.
const lineGeometry = (page, selector) => page.evaluate((sel) => {
    const paragraph = document.querySelector(sel);
    const origin = paragraph.getBoundingClientRect();
    const at = (box) => [Math.round((box.left - origin.left) * 2) / 2, Math.round((box.top - origin.top) * 2) / 2];
    return {
        height: Math.round(origin.height * 2) / 2,
        formulas: [...paragraph.querySelectorAll('mjx-container')].map((c) => at(c.getBoundingClientRect())),
    };
}, selector);

test('a long streaming reply is laid out as one run of lines, also after the width changes', async () => {
    const { page } = await freshPage();
    await askWithHandFedReply(page, 'long');
    // Words of uneven length, formulas of uneven width, line breaks between some sentences.
    let text = '';
    for (let i = 0; text.length < 9000; i++) {
        text += `${'word'.repeat(1 + (i % 3))} ${i} gives $x_{${i}}^{${i % 5}}${i % 4 ? '+y' : ''}$ and so${i % 7 === 6 ? '\n\n' : ' '}`;
    }
    const live = '#messages .message:last-child > p';
    const compare = async (upTo, label) => {
        for (let at = compare.sent || 0; at < upTo; at += 120) {
            await feedReply(page, text.slice(at, Math.min(at + 120, upTo)));
            await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
        }
        compare.sent = upTo;
        await liveSegmentsMovedIn(page);
        await page.evaluate(() => MathJax.startup.promise);
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
        const blocks = await page.evaluate((sel) => document.querySelector(sel).children.length, live);
        assert.ok(blocks > 2, `${label}: the lines were kept apart (${blocks} blocks)`);
        const shown = { parts: await describeParagraph(page, live), lines: await lineGeometry(page, live) };
        // The same text typeset whole in one paragraph of the same width.
        await page.evaluate(async (t) => {
            const sample = document.querySelector('#messages .message:last-child > p');
            const block = document.createElement('div');
            block.className = 'message';
            block.id = 'reference-block';
            const p = document.createElement('p');
            p.id = 'reference';
            p.style.width = getComputedStyle(sample).width;
            p.textContent = t;
            block.appendChild(p);
            document.getElementById('messages').prepend(block);
            await MathJax.typesetPromise([p]);
        }, text.slice(0, upTo));
        const whole = { parts: await describeParagraph(page, '#reference'), lines: await lineGeometry(page, '#reference') };
        await page.evaluate(() => { MathJax.typesetClear([document.getElementById('reference')]); document.getElementById('reference-block').remove(); });
        assert.deepEqual(shown, whole, label);
    };
    await compare(6000, 'streamed');
    await page.setViewportSize({ width: 1100, height: 868 });
    await compare(9000, 'after the width changed');
    await endReply(page);
    await page.waitForFunction(() => !exchangeInProgress);
});

// A content block as text runs and, for each formula, its display flag, scale and typeset markup.
const describeContent = (page, selector) => page.evaluate((sel) => {
    const out = [];
    const walk = (node) => {
        for (const child of node.childNodes) {
            if (child.nodeType === Node.TEXT_NODE) {
                if (typeof out.at(-1) === 'string') out[out.length - 1] += child.data; else out.push(child.data);
            } else if (child.localName === 'mjx-container') {
                out.push([child.getAttribute('display'), child.getAttribute('style'), child.innerHTML]);
            } else {
                out.push(`<${child.localName}>`);
                walk(child);
            }
        }
    };
    walk(document.querySelector(sel));
    return out;
}, selector);

// The content of `text` rendered and typeset anew, as a stored reply would be,
// in a block of its own at the end of the list (left there, as #reference-block).
async function referenceContent(page, text) {
    await page.evaluate(async (t) => {
        const block = createMessageBlock('assistant', [createContentBlock(formatContent(t))]);
        block.id = 'reference-block';
        document.getElementById('messages').appendChild(block);
        await MathJax.typesetPromise([block]);
    }, text);
    await scrollThrough(page);
    return describeContent(page, '#reference-block > div:nth-child(2)');
}

// Feeds `text` to the hand-fed reply in pieces of `size`, a frame apart.
async function feedInPieces(page, text, size) {
    for (let at = 0; at < text.length; at += size) {
        await feedReply(page, text.slice(at, at + size));
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    }
}

test('a finished reply shows what typesetting its rendering anew shows', async () => {
    const { page } = await freshPage();
    await askWithHandFedReply(page, 'mixed');
    // Formulas in a heading (another font), in bold, in a list, as display, an
    // escaped dollar, code, and enough plain text that only the end takes the
    // streamed formulas.
    const filler = Array.from({ length: 160 }, (_, i) => `Item ${i} is $z_{${i}}$ here.`).join(' ');
    const text = `# Title $h^2$\n\n${filler}\n\n## Part $z_{3}$\n\nSo **$b_1$** and $b_1$ cost \\$4.\n\n- one $l_1$\n- two $l_2$\n\n$$d=1$$\n\n` +
        '```\n$not$\n```\n\nEnd $e^{i\\pi}+1=0$ and $z_{3}$.';
    await feedInPieces(page, text, 40);
    await page.evaluate(() => MathJax.startup.promise);
    await endReply(page);
    await settle(page);
    const shown = await describeContent(page, '#messages .message:last-child > div:nth-child(2)');
    const expected = await referenceContent(page, text);
    assert.ok(shown.filter(Array.isArray).length >= 166, 'every formula typeset');
    assert.deepEqual(shown, expected);
    await page.evaluate(() => { MathJax.typesetClear([document.getElementById('reference-block')]); document.getElementById('reference-block').remove(); });
    const counts = await census(page);
    assert.equal(counts.containers, counts.records);
    assert.equal(counts.nested, 0);
});

// A reply of many screenfuls: long enough that the finished rendering goes in
// over several tasks.
const longReply = () => Array.from({ length: 700 }, (_, i) => `Step ${i} takes $w_{${i}}^{2}$ on.${i % 9 === 8 ? '\n\n' : ' '}`).join('');

test('a long finished reply goes in whole with the view held at its end', async () => {
    const { page } = await freshPage();
    await askWithHandFedReply(page, 'long end');
    const text = longReply();
    await feedInPieces(page, text, 2000);
    await page.evaluate(() => MathJax.startup.promise);
    // From the end of the stream until the exchange is over, every frame sees
    // the list at its bottom.
    await page.evaluate(() => {
        const box = document.getElementById('messages-box');
        window.offBottom = [];
        const look = () => {
            window.offBottom.push(box.scrollHeight - box.clientHeight - box.scrollTop);
            if (exchangeInProgress) requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
        window.feed.close();
    });
    await page.waitForFunction(() => !exchangeInProgress);
    const offBottom = await page.evaluate(() => window.offBottom);
    assert.ok(offBottom.length > 1, `frames seen: ${offBottom.length}`);
    assert.ok(offBottom.every((gap) => gap < 2), `distance from the bottom by frame: ${offBottom.map(Math.round)}`);
    await settle(page);
    const shown = await describeContent(page, '#messages .message:last-child > div:nth-child(2)');
    const expected = await referenceContent(page, text);
    assert.equal(shown.filter(Array.isArray).length, 700, 'every formula typeset');
    assert.deepEqual(shown, expected);
});

test('a conversation shown while a long reply goes in is shown alone', async () => {
    const { page } = await freshPage();
    await askWithHandFedReply(page, 'long end');
    const text = longReply();
    await feedInPieces(page, text, 4000);
    // The next task after the stream's end shows another conversation, as a
    // change of model does; the reply's earlier blocks must not follow it in.
    await page.evaluate(() => {
        window.feed.close();
        setTimeout(() => loadChatHistory('3', [{ content: 'other $q$', role: 'user' }, { content: 'answer $r$', role: 'assistant' }]), 0);
    });
    await page.waitForFunction(() => !exchangeInProgress);
    await settle(page);
    const texts = await page.evaluate(() => [...document.querySelectorAll('#messages > .message')].map((block) => block.textContent.replace(/\s+/g, ' ').trim()));
    assert.equal(texts.length, 2, texts.join(' | ').slice(0, 300));
    assert.ok(!texts.join(' ').includes('Step'), texts.join(' | ').slice(0, 300));
    const counts = await census(page);
    assert.equal(counts.containers, 2);
    assert.equal(counts.containers, counts.records);
});

// A message out of view in a short conversation holds formulas marked for the
// view; in a long one, a block far from the view is not typeset at all yet.
for (const { count, nth, waiting } of [
    { count: 40, nth: 35, waiting: 'a formula marked for the view' },
    { count: 300, nth: 250, waiting: 'a block not given to the typesetter' },
]) {
    test(`copying a message whose formulas are still out of view copies their rendered text (${waiting})`, async () => {
        const { page } = await freshPage();
        await page.evaluate((n) => {
            const list = [];
            for (let i = 0; i < n; i++) list.push({ content: `reply ${i} with $y_{${i}}^2$ in it`, role: 'assistant' });
            loadChatHistory('3', list);
            document.getElementById('messages-box').scrollTop = 0;
        }, count);
        await page.waitForFunction((n) => messages.children.length === n && ![...messages.childNodes].some((node) => node.nodeType === Node.COMMENT_NODE), count);
        await page.evaluate(() => MathJax.startup.promise);
        const target = `#messages .message:nth-child(${nth})`;
        const icon = page.locator(`${target} .copy-button`);
        assert.deepEqual(await page.evaluate((sel) => {
            const block = document.querySelector(sel);
            return { marked: block.querySelectorAll('mjx-lazy').length, waiting: window.blocksAwaitingView.has(block) };
        }, target), count === 40 ? { marked: 1, waiting: false } : { marked: 0, waiting: true }, 'not typeset yet');
        // The same text shown and typeset in view gives the reference.
        const expected = await page.evaluate(async (i) => {
            const block = createMessageBlock('assistant', [createContentBlock(formatContent(`reply ${i} with $y_{${i}}^2$ in it`))]);
            document.getElementById('messages').prepend(block);
            await MathJax.typesetPromise([block]);
            await new Promise((resolve) => setTimeout(resolve, 300));
            const text = block.querySelectorAll('div')[1].innerText;
            MathJax.typesetClear([block]);
            block.remove();
            return text;
        }, nth - 1);
        assert.ok(!expected.includes('$'), expected);
        // The click comes without scrolling: a pointer click would bring the message
        // into view, so the typesetter could take its formula first and move the
        // icon under the pointer.
        await icon.dispatchEvent('click');
        let copied = '';
        for (let i = 0; i < 50 && copied !== expected; i++) {
            await new Promise((resolve) => setTimeout(resolve, 100));
            copied = await page.evaluate(() => navigator.clipboard.readText());
        }
        assert.equal(copied, expected);
    });
}

// Commands whose TeX extension the typesetter could fetch on first use. Two
// passes meeting one of them at once (a formula scrolled into view while a new
// message is typeset) must both render it, and every later formula too.
const EXTENSION_COMMANDS = [
    ['html', '\\href{https://example.com/}{A}'],
    ['color', '\\textcolor{blue}{B}'],
    ['cancel', '\\cancel{C}'],
    ['mhchem', '\\ce{H2O}'],
    ['braket', '\\braket{D}'],
    ['bbox', '\\bbox[red]{E}'],
    ['boldsymbol', '\\boldsymbol{F}'],
    ['enclose', '\\enclose{circle}{G}'],
    ['unicode', '\\unicode{x263A}'],
];

test('commands of on-demand TeX extensions render when two passes meet them at once', async () => {
    const { page } = await freshPage();
    // Whatever is fetched from now on arrives late, so passes overlap.
    await page.route('**/input/tex/extensions/**', async (route) => {
        await new Promise((resolve) => setTimeout(resolve, 300));
        await route.continue();
    });
    const undefinedCommands = await page.evaluate(async (commands) => {
        // Paragraphs of a message block are typeset at once, in view or not.
        const make = (tex) => {
            const block = document.createElement('div');
            block.className = 'message';
            const paragraph = document.createElement('p');
            paragraph.textContent = `$${tex}$`;
            block.appendChild(paragraph);
            document.getElementById('messages').appendChild(block);
            return block;
        };
        const rounds = async () => {
            const blocks = commands.map(([, tex]) => [make(tex), make(tex)]);
            await Promise.all(blocks.flat().map((block) => MathJax.typesetPromise([block])));
            return blocks;
        };
        // The second round shows whether the extensions are still usable.
        const all = [...await rounds(), ...await rounds()];
        // An undefined command is shown as its own name, with its backslash.
        return all.flatMap((pair, i) => pair.map((block) => {
            const container = block.querySelector('mjx-container');
            if (!container) return `${commands[i % commands.length][0]}: not typeset`;
            return container.querySelector('.mjx-c5C') ? `${commands[i % commands.length][0]}: undefined` : null;
        })).filter(Boolean);
    }, EXTENSION_COMMANDS);
    assert.deepEqual(undefinedCommands, []);
});
