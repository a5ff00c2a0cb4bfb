// Start-up restore, the model menu, New chat and the history drawer, over a
// real IndexedDB in a fresh profile per case.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageFixture, waitForStore } from './harness/page-fixture.mjs';
import { dismissNotice, isSessionRejection } from './harness/browser.mjs';

let fixture;
before(async () => { fixture = await startPageFixture(); });
after(async () => { await fixture.close(); });

const IMAGE = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
const chat = (question, reply) => [{ content: question, role: 'user' }, { content: reply, role: 'assistant' }];
const google = (question, reply) => [{ parts: [{ text: question }], role: 'user' }, { parts: [{ text: reply }], role: 'model' }];

async function freshPage(options) {
    const opened = await fixture.open(options);
    await waitForStore(opened.page);
    await waitForLine(opened.consoleLines, 'No conversation found with modelName: 3');
    return opened;
}

async function waitForLine(lines, text) {
    for (let i = 0; i < 200 && !lines.some((l) => l.text === text); i++) {
        await new Promise((resolve) => setTimeout(resolve, 25));
    }
    assert.ok(lines.some((l) => l.text === text), `console line ${JSON.stringify(text)} in\n${lines.map((l) => l.text).join('\n')}`);
}

// Adds conversations [content, code] in order; returns their conversationIds
// once the writes are done (a read-only transaction waits for them).
async function seed(page, conversations) {
    return page.evaluate(async (list) => {
        const ids = list.map(([content, code]) => addConversation(content, code));
        await readConversation(-1);
        return ids;
    }, conversations);
}

async function remember(page, code, title) {
    await page.evaluate(([c, t]) => {
        localStorage.clear();
        if (c !== null) localStorage.setItem('thisSelectedModelValue', c);
        if (t !== null) localStorage.setItem('thisSelectedModelTitle', t);
    }, [code, title]);
}

async function restart(page) {
    await page.reload();
    await dismissNotice(page);
    await waitForStore(page);
}

// What the page shows and holds.
function look(page) {
    return page.evaluate(() => ({
        button: document.getElementById('dropdownMenuButton').textContent.trim(),
        arrow: document.querySelector('#dropdownMenuButton svg') !== null,
        current: NowconversationId,
        model: currentSelection.value,
        logo: getComputedStyle(logoBox).display,
        shown: [...document.querySelectorAll('#messages .message')].map((b) => b.querySelectorAll('div')[1].textContent.trim()),
    }));
}

const waitForCurrent = (page, id) => page.waitForFunction((v) => NowconversationId === v, id);

async function choose(page, code) {
    await page.click('#dropdownMenuButton');
    await page.waitForSelector('.dropdown-menu.show');
    await page.click(`.dropdown-item[data-value="${code}"]`);
}

// Opens the history drawer and waits until its list has been rebuilt.
async function openDrawer(page) {
    await page.evaluate(() => {
        document.getElementById('chatMsgBox').innerHTML = '<span id="stale-marker"></span>';
    });
    await page.click('#getChatMsgBtn');
    await page.waitForSelector('#stale-marker', { state: 'detached' });
    await page.waitForSelector('#offcanvasNavbar.show:not(.showing)');
}

const drawerEntries = (page) => page.evaluate(() => [...document.querySelectorAll('#chatMsgBox > *')].map((p) => p.textContent));

test('first start in a new profile', async () => {
    const { page, pageErrors } = await freshPage();
    assert.deepEqual(await look(page), {
        button: 'ChatGPT 3.5', arrow: true, current: null, model: '3', logo: 'block', shown: [],
    });
    await seed(page, [[chat('other model', 'r'), '4']]);
    await openDrawer(page);
    assert.deepEqual(await drawerEntries(page), []);
    assert.deepEqual(pageErrors, []);
});

test('"google" remembered: the conversation created later is shown, even if the earlier was continued', async () => {
    const { page } = await freshPage();
    const [earlier, later] = await seed(page, [[google('earlier', 'e'), 'google'], [google('later', 'l'), 'google'], [chat('x', 'y'), '3']]);
    await page.evaluate((id) => updateConversation([{ parts: [{ text: 'more' }], role: 'user' }, { parts: [{ text: 'm' }], role: 'model' }], id), earlier);
    await remember(page, 'google', 'Google Gemini');
    await restart(page);
    await waitForCurrent(page, later);
    assert.deepEqual(await look(page), {
        button: 'Google Gemini', arrow: false, current: later, model: 'google', logo: 'none', shown: ['later', 'l'],
    });
});

// [case, stored code, stored title, button text, arrow, model]
const REMEMBERED_CASES = [
    ['a code without a title leaves the button empty', 'claude', null, '', false, 'claude'],
    ['an empty code counts as none', '', 'Kimi', 'ChatGPT 3.5', true, '3'],
    ['no title, no code', null, 'Kimi', 'ChatGPT 3.5', true, '3'],
    ['a title with markup is text', 'kimi', '<b>Kimi</b>', '<b>Kimi</b>', false, 'kimi'],
];

for (const [name, code, title, button, arrow, model] of REMEMBERED_CASES) {
    test(`remembered choice: ${name}`, async () => {
        const { page, consoleLines } = await freshPage();
        await remember(page, code, title);
        consoleLines.length = 0;
        await restart(page);
        await waitForLine(consoleLines, `No conversation found with modelName: ${model}`);
        const seen = await look(page);
        assert.deepEqual([seen.button, seen.arrow, seen.model, seen.current, seen.logo], [button, arrow, model, null, 'block']);
        assert.equal(await page.evaluate(() => document.querySelectorAll('#dropdownMenuButton *').length), arrow ? 2 : 0);
    });
}

// Sets both attachments the way the attach buttons leave them.
async function attach(page) {
    await page.evaluate((image) => {
        const transfer = new DataTransfer();
        transfer.items.add(new File(['x'], 'x.png', { type: 'image/png' }));
        document.getElementById('file').files = transfer.files;
        const second = new DataTransfer();
        second.items.add(new File(['file text'], 'f.txt', { type: 'text/plain' }));
        document.getElementById('file2').files = second.files;
        document.getElementById('imgBase').value = image;
        document.getElementById('fileContent').value = 'file text';
        document.getElementById('uploadButton').classList.add('text-bg-primary');
        document.getElementById('uploadFileButton').classList.add('text-bg-primary');
    }, IMAGE);
}

function attachments(page) {
    return page.evaluate(() => ({
        image: document.getElementById('imgBase').value.length > 0,
        file: document.getElementById('fileContent').value,
        pickers: [document.getElementById('file').files.length, document.getElementById('file2').files.length],
        marked: ['uploadButton', 'uploadFileButton'].map((id) => document.getElementById(id).classList.contains('text-bg-primary')),
        imageButton: document.getElementById('uploadButton').style.display,
    }));
}

const ATTACHED = { image: true, file: 'file text', pickers: [1, 1], marked: [true, true] };
const DROPPED = { image: false, file: '', pickers: [0, 0], marked: [false, false] };

test('choosing "4" keeps the attachments; "claude" afterwards drops them and hides the image button', async () => {
    const { page } = await freshPage();
    const [four] = await seed(page, [[chat('four', 'r4'), '4']]);
    await attach(page);
    await choose(page, '4');
    await waitForCurrent(page, four);
    assert.deepEqual(await attachments(page), { ...ATTACHED, imageButton: 'inline-block' });
    assert.deepEqual((await look(page)).shown, ['four', 'r4']);
    assert.deepEqual(await page.evaluate(() => [currentSelection, localStorage.getItem('thisSelectedModelValue'),
        localStorage.getItem('thisSelectedModelTitle')]), [{ value: '4', title: 'ChatGPT 4.0' }, '4', 'ChatGPT 4.0']);

    await choose(page, 'claude');
    await waitForCurrent(page, null);
    assert.deepEqual(await attachments(page), { ...DROPPED, imageButton: 'none' });
    assert.deepEqual(await look(page), {
        button: 'claude-3-5', arrow: false, current: null, model: 'claude', logo: 'none', shown: [],
    });
});

test('choosing a model with nothing stored empties the list and drops the attachments, "4" included', async () => {
    const { page } = await freshPage();
    const [three] = await seed(page, [[chat('three', 'r3'), '3']]);
    await choose(page, '3');
    await waitForCurrent(page, three);
    await attach(page);
    await choose(page, '4');
    await waitForCurrent(page, null);
    assert.deepEqual(await attachments(page), { ...DROPPED, imageButton: 'inline-block' });
    assert.deepEqual((await look(page)).shown, []);
    assert.equal((await look(page)).logo, 'none', 'the welcome logo stays hidden');
});

test('re-choosing the current model after opening an older conversation returns to the latest', async () => {
    const { page } = await freshPage();
    const [older, latest] = await seed(page, [[chat('older', 'o'), '3'], [chat('latest', 'l'), '3']]);
    await restart(page);
    await waitForCurrent(page, latest);
    await openDrawer(page);
    assert.deepEqual(await drawerEntries(page), ['older', 'latest']);
    await page.click(`.chatMsgItem[data-conversation-id="${older}"]`);
    await waitForCurrent(page, String(older));
    await page.waitForSelector('#offcanvasNavbar.show', { state: 'detached' });
    assert.deepEqual((await look(page)).shown, ['older', 'o']);
    await choose(page, '3');
    await waitForCurrent(page, latest);
    assert.deepEqual((await look(page)).shown, ['latest', 'l']);
});

test('history titles: 20 code units whole, more cut with "...", plain text, first question per family', async () => {
    const { page } = await freshPage();
    const imageQuestion = [{ content: [{ text: '这是什么内容', type: 'text' }, { image_url: { url: IMAGE }, type: 'image_url' }], role: 'user' },
        { content: 'an image', role: 'assistant' }];
    const ids = await seed(page, [
        [chat('abcdefghijklmnopqrst', 'r'), '3'],
        [chat('abcdefghijklmnopqrstu', 'r'), '3'],
        [chat('aaaaaaaaaaaaaaaaaaa\u{1F600}', 'r'), '3'],
        [chat('', 'empty question'), '3'],
        [[], '3'],
        [chat('report contents here\nwhat does it say?', 'r'), '3'],
        [chat('&lt;b&gt;x&lt;/b&gt;', 'r'), '3'],
        [chat('<img src=x onerror="window.hit=1">', 'r'), '3'],
        [chat('in 4m', 'r'), '4m'],
        [imageQuestion, '4'],
        [chat('plain four', 'r'), '4'],
        [google('gemini question', 'r'), 'google'],
        [[{ parts: [], role: 'user' }], 'google'],
    ]);
    const titles = async () => page.evaluate(() => [...document.querySelectorAll('#chatMsgBox > p.chatMsgItem')].map((entry) => {
        const icon = entry.lastElementChild;
        return {
            title: entry.textContent.split('').map((c) => (c.charCodeAt(0) > 0x7e ? '\\u' + c.charCodeAt(0).toString(16) : c)).join(''),
            id: Number(entry.getAttribute('data-conversation-id')),
            icon: [icon.tagName, icon.className, icon.style.float, Number(icon.getAttribute('data-conversation-id'))],
            elements: entry.children.length,
        };
    }));
    await openDrawer(page);
    const three = await titles();
    assert.deepEqual(three.map((t) => t.title), [
        'abcdefghijklmnopqrst',
        'abcdefghijklmnopqrst...',
        'aaaaaaaaaaaaaaaaaaa\\ud83d...',
        'report contents here...',
        '&lt;b&gt;x&lt;/b&gt;',
        '<img src=x onerror="...',
    ]);
    assert.deepEqual(three.map((t) => t.id), [ids[0], ids[1], ids[2], ids[5], ids[6], ids[7]]);
    for (const entry of three) {
        assert.deepEqual(entry.icon, ['I', 'bi bi-trash3', 'right', entry.id]);
        assert.equal(entry.elements, 1, 'the title is text, the icon the only element');
    }
    assert.equal(await page.evaluate(() => window.hit), undefined);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#offcanvasNavbar.show', { state: 'detached' });

    for (const [code, expected] of [['4m', ['in 4m']], ['4', ['这是什么内容', 'plain four']], ['google', ['gemini question']]]) {
        await choose(page, code);
        await openDrawer(page);
        assert.deepEqual((await titles()).map((t) => t.title.replace(/\\u([0-9a-f]{4})/g, (_, h) => String.fromCharCode(parseInt(h, 16)))), expected, code);
        await page.keyboard.press('Escape');
        await page.waitForSelector('#offcanvasNavbar.show', { state: 'detached' });
    }
});

test('deleting a not-shown, the shown and the only conversation, without confirmation', async () => {
    const { page } = await freshPage();
    const dialogs = [];
    page.on('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.dismiss(); });
    const [a, b, c] = await seed(page, [[chat('A', 'a'), 'claude'], [chat('B', 'b'), 'claude'], [chat('C', 'c'), 'claude']]);
    await choose(page, 'claude');
    await waitForCurrent(page, c);
    await openDrawer(page);
    await page.click(`.chatMsgItem[data-conversation-id="${a}"]`);
    await waitForCurrent(page, String(a));
    await page.waitForSelector('#offcanvasNavbar.show', { state: 'detached' });

    await openDrawer(page);
    const remove = async (id) => {
        await page.click(`.chatMsgItem[data-conversation-id="${id}"] .bi-trash3`);
        await page.waitForSelector(`.chatMsgItem[data-conversation-id="${id}"]`, { state: 'detached' });
    };
    // B is not shown: the latest (C) replaces the display of A.
    await remove(b);
    await waitForCurrent(page, c);
    assert.deepEqual((await look(page)).shown, ['C', 'c']);
    assert.deepEqual(await drawerEntries(page), ['A', 'C']);
    // C is shown: the latest left is A.
    await remove(c);
    await waitForCurrent(page, a);
    assert.deepEqual((await look(page)).shown, ['A', 'a']);
    // A is the only one: nothing is left, the drawer stays open and empty.
    await remove(a);
    await waitForCurrent(page, null);
    const state = await page.evaluate(async () => ({
        open: document.getElementById('offcanvasNavbar').classList.contains('show'),
        entries: document.getElementById('chatMsgBox').children.length,
        stored: (await getConversationsByModelName('claude')).length,
    }));
    assert.deepEqual(state, { open: true, entries: 0, stored: 0 });
    assert.deepEqual((await look(page)).shown, []);
    assert.deepEqual(dialogs, []);
});

test('New chat keeps the typed text, the model and the hidden logo, and drops the rest', async () => {
    const { page } = await freshPage();
    const [id] = await seed(page, [[chat('q', 'r'), '4']]);
    await choose(page, '4');
    await waitForCurrent(page, id);
    await page.fill('#autoresizingTextarea', 'typed, not sent');
    await attach(page);
    await page.click('#clean');
    await waitForCurrent(page, null);
    assert.deepEqual(await attachments(page), { ...DROPPED, imageButton: 'inline-block' });
    const seen = await look(page);
    assert.deepEqual([seen.shown, seen.logo, seen.model, seen.button], [[], 'none', '4', 'ChatGPT 4.0']);
    assert.equal(await page.inputValue('#autoresizingTextarea'), 'typed, not sent');
    assert.equal(await page.evaluate(async () => (await getConversationsByModelName('4')).length), 1, 'the store is left alone');
});

test('during an exchange "clean" does nothing; "clean2" closes the menu and empties the list, sending stays disabled', async () => {
    const { page } = await freshPage();
    const [id] = await seed(page, [[chat('q', 'r'), '3']]);
    await restart(page);
    await waitForCurrent(page, id);
    await page.fill('#autoresizingTextarea', 'next question');
    // As the exchange leaves the page while a reply streams.
    await page.evaluate(() => {
        exchangeInProgress = true;
        document.getElementById('clean').setAttribute('inert', '');
        document.getElementById('sendButton').disabled = true;
        document.getElementById('yyButton').disabled = true;
    });
    await page.click('#clean', { force: true });
    await page.evaluate(() => document.getElementById('clean').click());
    assert.deepEqual(await page.evaluate(() => [NowconversationId, document.querySelectorAll('#messages .message').length]), [id, 2]);

    await page.setViewportSize({ width: 800, height: 868 });
    await page.click('.navbar-toggler');
    await page.waitForSelector('#offcanvasSidebar.show:not(.showing)');
    await page.click('#clean2');
    await page.waitForSelector('#offcanvasSidebar.show', { state: 'detached' });
    const after = await page.evaluate(() => ({
        current: NowconversationId,
        blocks: document.getElementById('messages').children.length,
        send: document.getElementById('sendButton').disabled,
        inert: document.getElementById('clean').hasAttribute('inert'),
        text: document.getElementById('autoresizingTextarea').value,
    }));
    assert.deepEqual(after, { current: null, blocks: 0, send: true, inert: true, text: 'next question' });
});

test('the store not opening: no restore, a choice changes only the menu side, the drawer stays empty', async () => {
    const context = await fixture.browser.newContext();
    await context.addInitScript(() => {
        indexedDB.open('conversationDB', 2);
        localStorage.setItem('thisSelectedModelValue', 'google');
        localStorage.setItem('thisSelectedModelTitle', 'Google Gemini');
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => {
        if (!isSessionRejection(error)) errors.push(error);
    });
    const lines = [];
    page.on('console', (message) => lines.push({ text: message.text() }));
    await page.goto('http://marlin.localhost/');
    await dismissNotice(page);
    await waitForLine(lines, 'Database error: VersionError');
    const start = await look(page);
    assert.deepEqual([start.button, start.arrow, start.model, start.current], ['ChatGPT 3.5', true, '3', null]);

    await page.evaluate(() => {
        messages.appendChild(createMessageBlock('user', [createTextContentBlock('kept')]));
        NowconversationId = 77;
    });
    await choose(page, 'claude');
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    const chosen = await look(page);
    assert.deepEqual([chosen.button, chosen.model, chosen.current, chosen.shown], ['claude-3-5', 'claude', 77, ['kept']]);
    assert.equal(await page.evaluate(() => localStorage.getItem('thisSelectedModelValue')), 'claude');

    await page.click('#getChatMsgBtn');
    await page.waitForSelector('#offcanvasNavbar.show:not(.showing)');
    assert.equal(await page.evaluate(() => document.getElementById('chatMsgBox').children.length), 0);
    await context.close();
    assert.deepEqual(errors, []);
});

test('the restore shows and makes current a conversation before the typesetter has loaded', async () => {
    const { page, context, pageErrors } = await freshPage();
    const [id] = await seed(page, [[chat('formula \\(a+b\\)', 'r'), '3']]);
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await context.route('**/public/MathJax/tex-mml-chtml.js', async (route) => {
        await held;
        await route.continue();
    });
    await page.reload({ waitUntil: 'domcontentloaded' });
    await waitForCurrent(page, id);
    assert.equal(await page.evaluate(() => typeof MathJax.typesetPromise), 'undefined', 'the typesetter had not loaded');
    release();
    await page.waitForSelector('#messages mjx-container');
    assert.deepEqual(pageErrors, []);
});

// Holds the first call of a page-wide store function until released.
async function holdFirstCall(page, name) {
    await page.evaluate((fn) => {
        const original = window[fn];
        let held = false;
        let release;
        const gate = new Promise((resolve) => { release = resolve; });
        window.releaseHeld = async () => {
            release();
            await window.heldAnswer;
        };
        window[fn] = function (...args) {
            const answer = original.apply(this, args);
            if (held) return answer;
            held = true;
            window.heldAnswer = gate.then(() => answer);
            return window.heldAnswer;
        };
    }, name);
}

test('two model choices whose lookups overlap end on the model chosen last', async () => {
    const { page } = await freshPage();
    const [, claude] = await seed(page, [[google('gemini', 'g'), 'google'], [chat('claude', 'c'), 'claude']]);
    await holdFirstCall(page, 'hasConversationWithModelName');
    await choose(page, 'google');
    await choose(page, 'claude');
    await waitForCurrent(page, claude);
    await page.evaluate(() => window.releaseHeld());
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    const seen = await look(page);
    assert.deepEqual([seen.current, seen.shown, seen.button, seen.model], [claude, ['claude', 'c'], 'claude-3-5', 'claude']);
});

test('an open whose read is overtaken by a model choice is not applied', async () => {
    const { page } = await freshPage();
    const [older, latest, gemini] = await seed(page, [[chat('older', 'o'), '3'], [chat('latest', 'l'), '3'], [google('gemini', 'g'), 'google']]);
    await restart(page);
    await waitForCurrent(page, latest);
    await holdFirstCall(page, 'readConversation');
    await openDrawer(page);
    await page.click(`.chatMsgItem[data-conversation-id="${older}"]`);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#offcanvasNavbar.show', { state: 'detached' });
    await choose(page, 'google');
    await waitForCurrent(page, gemini);
    await page.evaluate(() => window.releaseHeld());
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    const seen = await look(page);
    assert.deepEqual([seen.current, seen.shown], [gemini, ['gemini', 'g']]);
});

// Each step of a cursor is a round trip to the store (in the desktop window, to
// another process): the drawer's first screenful comes from one read, and
// the walk after it neither skips nor repeats an entry, however the count
// falls against that first read.
test('the drawer\'s first entries take one read of the store; the walk after it lists each entry once', async () => {
    const { page } = await freshPage();
    await choose(page, 'claude');
    let seeded = 0;
    for (const count of [0, 1, 19, 20, 21, 45]) {
        const conversations = [];
        for (; seeded < count; seeded++) {
            conversations.push([chat(`claude ${seeded}`, 'r'), 'claude'], [chat(`other ${seeded}`, 'r'), '3']);
        }
        await seed(page, conversations);
        const seen = await page.evaluate(async (total) => {
            const box = document.getElementById('chatMsgBox');
            box.innerHTML = '';
            let steps = 0;
            const step = IDBCursor.prototype.continue;
            IDBCursor.prototype.continue = function (...args) {
                steps += 1;
                return step.apply(this, args);
            };
            const first = [];
            const watch = new MutationObserver(() => {
                const shown = box.querySelectorAll('.chatMsgItem').length;
                if (shown && !first.length) first.push(shown, steps);
            });
            watch.observe(box, { childList: true });
            try {
                showHistoryList();
                for (let i = 0; i < 400 && box.querySelectorAll('.chatMsgItem').length < total; i++) {
                    await new Promise((resolve) => setTimeout(resolve, 10));
                }
                await new Promise((resolve) => setTimeout(resolve, 200));
            } finally {
                watch.disconnect();
                IDBCursor.prototype.continue = step;
            }
            return { first, titles: [...box.querySelectorAll('.chatMsgItem')].map((entry) => entry.textContent) };
        }, count);
        const expected = Array.from({ length: count }, (_, i) => `claude ${i}`);
        assert.deepEqual(seen.titles, expected, `${count} stored`);
        if (count > 0) {
            assert.deepEqual(seen.first, [Math.min(count, 20), 0], `${count} stored: [entries, cursor steps] when the first entries showed`);
        }
    }
});

test('a drawer of many conversations: first entries before the rest, oldest first, no entry twice', async () => {
    const { page } = await freshPage();
    // 450 of "claude" between 225 of two other codes; every ninth opens with an empty question.
    const conversations = [];
    for (let i = 0; i < 450; i++) {
        conversations.push([chat(i % 9 === 4 ? '' : `claude question number ${i} of many`, 'r'), 'claude']);
        if (i % 2) conversations.push([chat(`other ${i}`, 'r'), i % 4 === 1 ? '3' : 'google']);
    }
    const ids = await seed(page, conversations);
    const expected = [];
    conversations.forEach(([content, code], k) => {
        const text = content[0].content;
        if (code === 'claude' && text !== '') expected.push([String(ids[k]), text.slice(0, 20) + '...']);
    });
    await choose(page, 'claude');
    await page.evaluate(() => {
        // Entries in the drawer each time it changes.
        window.drawerSteps = [];
        new MutationObserver(() => { window.drawerSteps.push(document.querySelectorAll('#chatMsgBox > .chatMsgItem').length); })
            .observe(document.getElementById('chatMsgBox'), { childList: true });
    });
    // Opened twice: the second opening's list replaces the first, whose walk may not be over.
    await page.click('#getChatMsgBtn');
    await page.evaluate(() => showHistoryList());
    const entries = () => page.evaluate(() => [...document.querySelectorAll('#chatMsgBox > .chatMsgItem')]
        .map((entry) => [entry.getAttribute('data-conversation-id'), entry.textContent]));
    await page.waitForFunction((n) => document.querySelectorAll('#chatMsgBox > .chatMsgItem').length >= n, expected.length);
    // Nothing more arrives later.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 500)));
    assert.deepEqual(await entries(), expected);
    const steps = await page.evaluate(() => window.drawerSteps.filter((n) => n > 0));
    assert.ok(steps[0] < expected.length, `the first entries came before the rest (counts seen: ${steps.slice(0, 5).join(', ')}...)`);

    // Opening and deleting work on entries that arrived last.
    const last = expected.at(-1)[0];
    const secondLast = expected.at(-2)[0];
    await page.click(`.chatMsgItem[data-conversation-id="${secondLast}"]`);
    await waitForCurrent(page, secondLast);
    await page.waitForSelector('#offcanvasNavbar.show', { state: 'detached' });
    await openDrawer(page);
    await page.waitForFunction((n) => document.querySelectorAll('#chatMsgBox > .chatMsgItem').length >= n, expected.length);
    await page.click(`.chatMsgItem[data-conversation-id="${last}"] .bi-trash3`);
    await page.waitForSelector(`.chatMsgItem[data-conversation-id="${last}"]`, { state: 'detached' });
    await waitForCurrent(page, Number(secondLast));
    assert.deepEqual(await entries(), expected.slice(0, -1));
});
