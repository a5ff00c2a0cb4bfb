// Redisplay of stored conversations per model family.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageFixture, waitForStore, openWithTypesetterHeld } from './harness/page-fixture.mjs';

let fixture;
let shared;
before(async () => {
    fixture = await startPageFixture();
    shared = await fixture.open();
    await waitForStore(shared.page);
});
after(async () => { await fixture.close(); });

const IMAGE = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';

// Shows a list and describes every block: header label, content blocks' HTML
// and text, images with their style, and whether a button row closes it.
async function display(page, code, list) {
    return page.evaluate(([c, l]) => {
        loadChatHistory(c, l);
        return [...document.getElementById('messages').children].map((block) => {
            const label = block.querySelector(':scope > div[style="margin-bottom: 10px"] span');
            return {
                label: label ? label.textContent : null,
                parts: [...block.children].filter((child) => (child.getAttribute('style') === 'padding:0 30px' && !child.classList.contains('btn-box'))
                    || child.tagName === 'IMG')
                    .map((child) => (child.tagName === 'IMG'
                        ? { img: child.getAttribute('src').slice(0, 22), cls: child.className, style: child.getAttribute('style') }
                        : { html: child.innerHTML, text: child.textContent })),
                buttons: !!block.querySelector(':scope > .btn-box .copy-button'),
                lastIsButtons: block.lastElementChild.classList.contains('btn-box'),
            };
        });
    }, [code, list]);
}

const chatPair = [{ content: 'question *one*', role: 'user' }, { content: 'reply **two**', role: 'assistant' }];
const googlePair = [{ parts: [{ text: 'g question' }], role: 'user' }, { parts: [{ text: 'g reply' }], role: 'model' }];
const drawPair = [{ content: 'draw a cat', role: 'user' }, { content: '<img src="' + IMAGE + '">', role: 'assistant' }];

// [code, list, expected labels; null list entry means "nothing is shown"]
const FAMILY_CASES = [
    ['3', chatPair, ['you:', 'ChatGPT:']],
    ['4', chatPair, ['you:', 'ChatGPT:']],
    ['4m', chatPair, ['you:', 'ChatGPT:']],
    ['suno', chatPair, ['you:', 'ChatGPT:']],
    ['qwen', chatPair, ['you:', 'ChatGPT:']],
    ['kimi', chatPair, ['you:', 'ChatGPT:']],
    ['DeepSeek', chatPair, ['you:', 'ChatGPT:']],
    ['spark', chatPair, ['you:', 'ChatGPT:']],
    ['llama', chatPair, ['you:', 'ChatGPT:']],
    ['glm', chatPair, ['you:', 'ChatGPT:']],
    ['claude', chatPair, ['you:', 'ChatGPT:']],
    ['yi', chatPair, ['you:', 'ChatGPT:']],
    ['google', googlePair, ['you:', 'ChatGPT:']],
    ['dalle', drawPair, ['you:', 'ChatGPT:']],
    ['sd', drawPair, ['you:', 'ChatGPT:']],
    ['cozeDrawing', drawPair, ['you:', 'ChatGPT:']],
    ['Google', googlePair, []],
    ['deepseek', chatPair, []],
    ['gpt', chatPair, []],
    ['', chatPair, []],
];

for (const [code, list, labels] of FAMILY_CASES) {
    test(`code ${JSON.stringify(code)} shows ${labels.length ? 'its family' : 'nothing'}`, async () => {
        await shared.page.evaluate(() => {
            document.getElementById('messages').innerHTML = '<div class="message">old</div>';
        });
        const blocks = await display(shared.page, code, list);
        assert.deepEqual(blocks.map((b) => b.label), labels);
        for (const block of blocks) {
            assert.equal(block.parts.length, 1);
            assert.ok(block.buttons && block.lastIsButtons);
        }
    });
}

test('the chat family formats every text, questions included, and shows image parts', async () => {
    const blocks = await display(shared.page, '4', [
        { content: [{ text: '这是什么内容', type: 'text' }, { image_url: { url: IMAGE }, type: 'image_url' }], role: 'user' },
        { content: 'a **bold** reply\nnext line', role: 'assistant' },
        { content: 'a &lt;b&gt; question', role: 'user' },
        { content: [{ text: 'one', type: 'text' }, { image_url: { url: IMAGE }, type: 'image_url' }, { text: 'two', type: 'text' }], role: 'user' },
    ]);
    assert.deepEqual(blocks[0], {
        label: 'you:',
        parts: [{ html: '<p>这是什么内容</p>\n', text: '这是什么内容\n' },
            { img: IMAGE.slice(0, 22), cls: 'img-fluid', style: 'margin-bottom: 20px' }],
        buttons: true, lastIsButtons: true,
    });
    assert.equal(blocks[1].parts[0].html, '<p>a <strong>bold</strong> reply<br>\nnext line</p>\n');
    assert.equal(blocks[2].parts[0].text, 'a <b> question\n', 'a stored reference shows as its character');
    assert.deepEqual(blocks[3].parts.map((p) => p.img || p.text), ['one\n', IMAGE.slice(0, 22), 'two\n']);
    const copied = await shared.page.evaluate(() => {
        const block = document.querySelector('#messages .message');
        return block.querySelectorAll('div')[1].innerText;
    });
    assert.equal(copied, '这是什么内容', 'the copy icon copies the stored text');
});

test('roles other than the two known ones', async () => {
    const chat = await display(shared.page, 'claude', [{ content: 'system note', role: 'system' }, { content: 'no role' }]);
    assert.deepEqual(chat.map((b) => [b.label, b.buttons, b.parts.length]), [[null, false, 1], [null, false, 1]]);
    const drawing = await display(shared.page, 'sd', [{ content: 'note', role: 'system' }]);
    assert.deepEqual(drawing.map((b) => [b.label, b.buttons, b.parts[0].html]), [[null, false, '<p>note</p>']]);
    const google = await display(shared.page, 'google', [{ parts: [{ text: 'x' }], role: 'system' }, { parts: [{ text: 'y' }] }]);
    assert.deepEqual(google.map((b) => [b.label, b.buttons]), [['you:', true], ['you:', true]]);
});

test('Google text: parts joined, every backslash-n a line break, in code and TeX too', async () => {
    const [block] = await display(shared.page, 'google', [{
        parts: [{ text: 'first\\nsecond ' }, { text: '$a \\neq b$\\n```\\nline1\\nline2\\n```' }],
        role: 'model',
    }]);
    assert.equal(block.label, 'ChatGPT:');
    const html = block.parts[0].html;
    assert.ok(html.startsWith('<p>first<br>\nsecond '), html);
    assert.ok(html.includes('\\(a \neq b\\)'), `the \\n of \\neq became a line break: ${html}`);
    assert.ok(html.includes('<code>line1\nline2\n</code>'), `inside code too: ${html}`);
    assert.ok(!html.includes('\\n'), html);
});

test('drawing models: a reply is markup, sanitised as the live reply; a question is text', async () => {
    const reply = '<p>done</p><img class="pc-img" src="' + IMAGE + '" onerror="window.hit=1"><script>window.hit=2</script>' +
        '<iframe src="http://127.0.0.1:9/"></iframe><a href="javascript:window.hit=3">x</a>';
    const list = [
        { content: '&lt;b&gt;bold?&lt;/b&gt; &amp;amp;', role: 'user' },
        { content: reply, role: 'assistant' },
        { content: '<i>file text</i>\ndraw it', role: 'user' },
        { content: '**not markdown** \\(x\\)', role: 'assistant' },
    ];
    const blocks = await display(shared.page, 'dalle', list);
    assert.equal(blocks[0].parts[0].text, '<b>bold?</b> &amp;');
    assert.equal(blocks[2].parts[0].text, '<i>file text</i>\ndraw it');
    const shown = await shared.page.evaluate((r) => {
        const paragraphs = [...document.querySelectorAll('#messages .message')].map((b) => b.querySelectorAll('div')[1].firstElementChild);
        return {
            tags: paragraphs.map((p) => p.tagName),
            counts: paragraphs.map((p) => p.parentElement.children.length),
            questionElements: paragraphs[0].children.length + paragraphs[2].children.length,
            replyHtml: paragraphs[1].innerHTML,
            sanitised: sanitizeServiceMarkup(r),
            image: paragraphs[1].querySelector('img.pc-img') !== null,
            plain: paragraphs[3].innerHTML,
            hit: window.hit,
        };
    }, reply);
    assert.deepEqual(shown.tags, ['P', 'P', 'P', 'P'], 'one paragraph per content block');
    assert.deepEqual(shown.counts, [1, 1, 1, 1]);
    assert.equal(shown.questionElements, 0, 'markup in a question stays text');
    assert.equal(shown.replyHtml, shown.sanitised, 'the same sanitising as the live reply');
    assert.ok(shown.image, 'the image is shown');
    assert.ok(!/script|iframe|onerror|javascript/.test(shown.replyHtml), shown.replyHtml);
    assert.ok(shown.plain.startsWith('**not markdown** ') && !shown.plain.includes('<strong>'), `no Markdown: ${shown.plain}`);
    assert.equal(shown.hit, undefined);
});

test('malformed messages and parts are skipped, the rest shown, formulas typeset', async () => {
    const { page, pageErrors } = await fixture.open();
    await waitForStore(page);
    await page.waitForFunction(() => window.MathJax && MathJax.startup && MathJax.startup.promise);
    const chatList = [
        null, 7, 'text', [],
        { role: 'user' },
        { content: null, role: 'user' },
        { content: 42, role: 'user' },
        { parts: [{ text: 'google shaped' }], role: 'model' },
        { content: [{ type: 'text' }, { type: 'image_url', image_url: {} }, { type: 'image_url' }, null, { type: 'audio', text: 'x' },
            { type: 'text', text: 'kept part' }], role: 'user' },
        { content: 'formula \\(x^2\\)', role: 'assistant' },
    ];
    const chat = await display(page, '3', chatList);
    assert.deepEqual(chat.map((b) => [b.label, b.parts.map((p) => p.text)]),
        [['you:', ['kept part\n']], ['ChatGPT:', ['formula \\(x^2\\)\n']]]);
    await page.waitForSelector('#messages mjx-container');

    const google = await display(page, 'google', [
        { content: 'chat shaped', role: 'user' }, { parts: 'no list', role: 'user' }, null,
        { parts: [{ text: 'a' }, null, { nope: 1 }, { text: 'b' }], role: 'model' },
    ]);
    assert.deepEqual(google.map((b) => [b.label, b.parts[0].text]), [['ChatGPT:', 'ab\n']]);

    const drawing = await display(page, 'cozeDrawing', [
        { parts: [{ text: 'google shaped' }], role: 'user' }, { content: ['x'], role: 'assistant' }, { content: 'ok', role: 'assistant' },
    ]);
    assert.deepEqual(drawing.map((b) => [b.label, b.parts[0].html]), [['ChatGPT:', '<p>ok</p>']]);

    const empty = await display(page, '3', []);
    assert.deepEqual(empty, []);
    assert.deepEqual(pageErrors, []);
});

test('the display hides the welcome logo and leaves the store and the current conversation alone', async () => {
    const { page } = await fixture.open();
    await waitForStore(page);
    const state = await page.evaluate(async () => {
        const logoBefore = getComputedStyle(logoBox).display;
        NowconversationId = 1234;
        loadChatHistory('google', []);
        const afterEmptyGoogle = getComputedStyle(logoBox).display;
        logoBox.style.display = '';
        loadChatHistory('3', []);
        const afterEmptyChat = getComputedStyle(logoBox).display;
        loadChatHistory('3', [{ content: 'q', role: 'user' }]);
        const afterChat = getComputedStyle(logoBox).display;
        loadChatHistory('nothing', []);
        return {
            logoBefore, afterEmptyGoogle, afterEmptyChat, afterChat,
            afterUnknown: getComputedStyle(logoBox).display,
            current: NowconversationId,
            stored: (await getConversationsByModelName('3')).length,
        };
    });
    assert.deepEqual(state, {
        logoBefore: 'block', afterEmptyGoogle: 'none', afterEmptyChat: 'block', afterChat: 'none',
        afterUnknown: 'none', current: 1234, stored: 0,
    });
});

test('the message area keeps its scroll offset, clamped to the new content', async () => {
    const { page } = await fixture.open({ width: 1400, height: 600 });
    await waitForStore(page);
    const offsets = await page.evaluate(() => {
        const long = Array.from({ length: 40 }, (_, i) => ({ content: `line ${i}\n\nmore`, role: i % 2 ? 'assistant' : 'user' }));
        const box = document.getElementById('messages-box');
        loadChatHistory('3', long);
        box.scrollTop = 300;
        const before = box.scrollTop;
        loadChatHistory('3', long.slice().reverse());
        const kept = box.scrollTop;
        loadChatHistory('3', long.slice(0, 2));
        return { before, kept, clamped: box.scrollTop, max: box.scrollHeight - box.clientHeight };
    });
    assert.equal(offsets.before, 300);
    assert.equal(offsets.kept, 300, 'not moved to the end');
    assert.equal(offsets.clamped, Math.max(0, offsets.max));
});

test('a redisplay before the typesetter has loaded raises no error and is typeset once it loads', async () => {
    const { context, page, errors, release } = await openWithTypesetterHeld(fixture.browser);
    const early = await page.evaluate(() => {
        loadChatHistory('google', [{ parts: [{ text: 'early \\(a+b\\)' }], role: 'model' }]);
        return { typesetter: typeof MathJax.typesetPromise, blocks: document.querySelectorAll('#messages .message').length };
    });
    assert.deepEqual(early, { typesetter: 'undefined', blocks: 1 });
    release();
    await page.waitForSelector('#messages mjx-container');
    await context.close();
    assert.deepEqual(errors, []);
});

// A conversation too long to come in one go: 300 messages, Markdown and code, no formulas.
const longConversation = (tag) => Array.from({ length: 300 }, (_, i) => (i % 2
    ? { content: `${tag} reply **${i}**\n\n\`\`\`js\nlet x = ${i};\n\`\`\`\n\n- one\n- two`, role: 'assistant' }
    : { content: `${tag} question ${i}?`, role: 'user' }));

// Waits until the message list holds `count` blocks and the display has no slice left to add.
const shownWhole = (page, count) => page.waitForFunction((n) => {
    const list = document.getElementById('messages');
    return list.children.length >= n && ![...list.childNodes].some((node) => node.nodeType === Node.COMMENT_NODE);
}, count);

test('a long conversation shown in slices ends as one built in one go, at the same scroll offset', async () => {
    const { page } = await fixture.open({ width: 1400, height: 700 });
    await waitForStore(page);
    for (const offset of [0, 2500, 1e9]) {
        const list = longConversation(`at ${offset}`);
        const state = await page.evaluate(([l, top]) => {
            // The offset the reader left the list at, on a conversation as long.
            loadChatHistory('3', l.map((m) => ({ ...m, content: m.content.replace('at', 'before') })));
            return new Promise((resolve) => {
                const wait = () => {
                    if ([...messages.childNodes].some((node) => node.nodeType === Node.COMMENT_NODE)) return setTimeout(wait, 20);
                    const box = document.getElementById('messages-box');
                    box.scrollTop = top;
                    const before = box.scrollTop;
                    loadChatHistory('3', l);
                    resolve({ before, firstSlice: messages.children.length });
                };
                wait();
            });
        }, [list, offset]);
        assert.ok(state.firstSlice < list.length, 'the first slice is not the whole conversation');
        await shownWhole(page, list.length);
        const result = await page.evaluate((l) => {
            // The reference: every block built at once by the family's parser, outside the page's list.
            const reference = document.createElement('div');
            parseGPTChatHistory(l, reference, null);
            const box = document.getElementById('messages-box');
            return {
                same: messages.innerHTML === reference.innerHTML,
                blocks: messages.children.length,
                order: [...messages.children].every((block, i) => block.textContent.includes(i % 2 ? `reply ${i}` : `question ${i}?`)),
                top: box.scrollTop,
                max: box.scrollHeight - box.clientHeight,
            };
        }, list);
        assert.deepEqual([result.same, result.blocks, result.order], [true, list.length, true], `offset ${offset}`);
        assert.ok(Math.abs(result.top - Math.min(state.before, result.max)) <= 1, `offset ${offset}: ${result.top} against ${state.before} of ${result.max}`);
    }
});

// Each slice is typeset as it goes in: every formula of the conversation
// ends typeset (or waiting in place to come into view), as in a conversation
// typeset in one go, wherever the reader was.
test('a long conversation with formulas shown in slices ends with every formula typeset', async () => {
    const { page } = await fixture.open({ width: 1400, height: 700 });
    await waitForStore(page);
    await page.waitForFunction(() => window.MathJax && MathJax.startup && MathJax.startup.document);
    for (const offset of [0, 1e9]) {
        const list = Array.from({ length: 300 }, (_, i) => (i % 2
            ? { content: `reply ${i}: $a_{${i}}^2$ and $$b_{${i}}$$`, role: 'assistant' }
            : { content: `question ${i}?`, role: 'user' }));
        await page.evaluate(([l, top]) => {
            loadChatHistory('3', l.slice(0, 60));
            document.getElementById('messages-box').scrollTop = top;
            loadChatHistory('3', l);
        }, [list, offset]);
        await shownWhole(page, list.length);
        // Blocks far from the view wait for it: what is in view is typeset, and
        // so is every block once the reader has scrolled through the list.
        const seen = await page.evaluate(async () => {
            const box = document.getElementById('messages-box');
            const untypesetIn = (blocks) => blocks.filter((block) => /\$|\\\(|\\\[/.test(block.textContent)).map((block) => block.textContent.slice(0, 40));
            const inView = () => [...messages.children].filter((block) => {
                const at = block.getBoundingClientRect();
                const view = box.getBoundingClientRect();
                return at.bottom > view.top && at.top < view.bottom;
            });
            const settled = async () => {
                for (let i = 0; i < 100 && untypesetIn(inView()).length; i++) {
                    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 20)));
                    await MathJax.startup.promise;
                }
            };
            await settled();
            const atStart = untypesetIn(inView());
            for (let top = 0; top <= box.scrollHeight; top += box.clientHeight / 2) {
                box.scrollTop = top;
                await settled();
            }
            return {
                atStart,
                containers: messages.querySelectorAll('mjx-container').length,
                untypeset: untypesetIn([...messages.children]),
            };
        });
        assert.deepEqual(seen, { atStart: [], containers: 300, untypeset: [] }, `offset ${offset}`);
    }
});

test('a conversation shown while the slices of another still come in holds only its own blocks', async () => {
    const { page } = await fixture.open();
    await waitForStore(page);
    const first = longConversation('first');
    const second = longConversation('second').slice(0, 120);
    const state = await page.evaluate(([a, b]) => new Promise((resolve) => {
        loadChatHistory('3', a);
        // One slice of the first has gone in, then the second is shown and, at
        // once, an exchange adds a block at the end.
        setTimeout(() => {
            const partial = messages.children.length;
            loadChatHistory('3', b);
            const own = createMessageBlock('user', [createTextContentBlock('asked meanwhile')]);
            messages.appendChild(own);
            setTimeout(() => resolve({ partial }), 0);
        }, 0);
    }), [first, second]);
    assert.ok(state.partial < first.length, 'the first was still coming in');
    await shownWhole(page, second.length + 1);
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 500)));
    const texts = await page.evaluate(() => [...messages.children].map((block) => block.textContent));
    assert.equal(texts.length, second.length + 1);
    assert.equal(texts.filter((t) => t.includes('first')).length, 0, 'no block of the first conversation');
    assert.ok(texts.slice(0, -1).every((t, i) => t.includes(i % 2 ? `second reply ${i}` : `second question ${i}?`)));
    assert.ok(texts.at(-1).includes('asked meanwhile'), 'the block added meanwhile stays last');

    // New chat during the slices ends them too.
    await page.evaluate((a) => { loadChatHistory('3', a); newChat(); }, first);
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 500)));
    assert.equal(await page.evaluate(() => messages.childNodes.length), 0);
});
