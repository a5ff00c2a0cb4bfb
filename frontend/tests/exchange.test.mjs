// The prompt exchange against the real chat service (offline provider), and
// against scripted answers where a case needs exact bytes or timing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageFixture, useServiceAndPage, waitForStore } from './harness/page-fixture.mjs';
import { startChatService } from './harness/chat-service.mjs';
import { dismissNotice } from './harness/browser.mjs';
import { startFakeUpstream, sseChatChunks } from './harness/fake-upstream.mjs';

const env = useServiceAndPage();

const SEND_URL = () => `${env.service.baseUrl}/chat/sendChat`;

// A fresh page whose sendChat requests are recorded.
async function freshPage(options) {
    const opened = await env.fixture.open(options);
    await waitForStore(opened.page);
    opened.requests = [];
    opened.page.on('request', (request) => {
        if (request.url() === SEND_URL() && request.method() === 'POST') opened.requests.push(request);
    });
    return opened;
}

// Answers sendChat with the given script instead of the service:
// { status, body } at once, or { hold: true } to keep the answer back until released.
async function scriptReplies(page, scripts) {
    const releases = [];
    await page.route(SEND_URL(), async (route) => {
        if (route.request().method() !== 'POST') return route.continue();
        const script = scripts.shift();
        if (script.hold) {
            await new Promise((resolve) => releases.push(resolve));
            return route.abort().catch(() => {});
        }
        await route.fulfill({
            status: script.status || 200,
            headers: { 'Access-Control-Allow-Origin': 'http://marlin.localhost', 'Content-Type': 'text/plain' },
            body: script.body,
        });
    });
    return { release: () => releases.forEach((resolve) => resolve()) };
}

async function ask(page, text) {
    await page.fill('#autoresizingTextarea', text);
    await page.click('#sendButton');
}

const waitIdle = (page) => page.waitForFunction(() => !exchangeInProgress);
const storedAll = (page) => page.evaluate(async () => {
    await readConversation(-1); // let pending writes finish
    const all = [];
    for (const code of ['3', '4', 'google', 'dalle', 'claude', 'mystery']) all.push(...await getConversationsByModelName(code));
    return all;
});
const controls = (page) => page.evaluate(() => ({
    send: document.getElementById('sendButton').disabled,
    mic: document.getElementById('yyButton').disabled,
    cleanInert: document.getElementById('clean').hasAttribute('inert'),
    stop: getComputedStyle(document.getElementById('stop')).display !== 'none',
}));

test('the main road: a question streams a reply, is stored, and the next one continues it', async () => {
    const { page, requests } = await freshPage();
    await ask(page, 'What is 1+1?');
    const during = await controls(page);
    assert.deepEqual(during, { send: true, mic: true, cleanInert: true, stop: true });
    assert.equal(await page.locator('#logo-box').isVisible(), false);
    await waitIdle(page);
    assert.deepEqual(await controls(page), { send: false, mic: false, cleanInert: false, stop: false });

    const blocks = await page.evaluate(() => [...document.querySelectorAll('#messages > .message')].map((b) => ({
        label: b.querySelector('span') ? b.querySelector('span').textContent : null,
        parts: b.children.length,
        text: b.querySelectorAll('div')[1] ? b.querySelectorAll('div')[1].innerText : '',
        hasButtons: !!b.querySelector('.btn-box'),
    })));
    assert.equal(blocks.length, 2);
    assert.equal(blocks[0].label, 'you:');
    assert.equal(blocks[0].text, 'What is 1+1?');
    assert.equal(blocks[1].label, 'ChatGPT:');
    assert.equal(blocks[1].parts, 3);
    assert.ok(blocks[1].text.includes('What is 1+1?'), blocks[1].text);
    assert.equal(await page.inputValue('#autoresizingTextarea'), '');

    const [request] = requests;
    const headers = await request.allHeaders();
    assert.equal(headers['content-type'], 'application/x-www-form-urlencoded');
    // No host gives an id in a browser, so none has arrived: the header carries "null".
    assert.equal(headers['x-request-id'], 'null');
    const body = request.postData();
    assert.deepEqual(Object.keys(JSON.parse(body)), ['q', 'imgBase', 'model', 'token', 'fileContent', 'chatMsg']);
    assert.deepEqual(JSON.parse(body), { q: 'What is 1+1?', imgBase: '', model: '3', token: '', fileContent: '', chatMsg: '""' });

    const [record] = await storedAll(page);
    assert.equal(record.modelName, '3');
    assert.deepEqual(record.content.map((m) => Object.keys(m)), [['content', 'role'], ['content', 'role']]);
    assert.equal(record.content[0].content, 'What is 1+1?');
    assert.ok(record.content[1].content.includes('What is 1+1?'));
    assert.equal(await page.evaluate(() => NowconversationId), record.conversationId);

    await page.evaluate(() => { token = 'key-1'; UUID = '0f8fad5b-d9cb-469f-a165-70867728950e'; });
    await ask(page, 'And 2+2?');
    await waitIdle(page);
    const second = JSON.parse(requests[1].postData());
    assert.equal(second.token, 'key-1');
    assert.equal((await requests[1].allHeaders())['x-request-id'], '0f8fad5b-d9cb-469f-a165-70867728950e');
    assert.equal(second.chatMsg, JSON.stringify(record.content), 'the earlier messages, in their stored key order');
    const after = await storedAll(page);
    assert.equal(after.length, 1);
    assert.equal(after[0].content.length, 4);
});

test('the send button and Ctrl+Enter test for an empty box; blanks are sent', async () => {
    const { page, requests } = await freshPage();
    await page.click('#sendButton');
    await page.focus('#autoresizingTextarea');
    await page.keyboard.press('Control+Enter');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#messages .message').length), 0);
    assert.equal(requests.length, 0);
    await page.fill('#autoresizingTextarea', '  \n ');
    await page.locator('h3.text-center').click({ force: true }); // focus elsewhere: the shortcut works page-wide
    await page.keyboard.press('Control+Enter');
    await waitIdle(page);
    assert.equal(requests.length, 1);
    assert.equal(JSON.parse(requests[0].postData()).q, '  \n ');
});

test('Ctrl+Enter while a reply streams does nothing and keeps the typed text', async () => {
    const { page, requests } = await freshPage();
    const script = await scriptReplies(page, [{ hold: true }]);
    const firstSent = page.waitForRequest((request) => request.url() === SEND_URL() && request.method() === 'POST');
    await ask(page, 'first');
    await firstSent; // the reply is awaited from here on, and the box has been emptied
    await page.fill('#autoresizingTextarea', 'second question');
    await page.keyboard.press('Control+Enter');
    await page.click('#sendButton', { force: true }).catch(() => {});
    assert.equal(requests.length, 1);
    assert.equal(await page.inputValue('#autoresizingTextarea'), 'second question');
    script.release();
    await waitIdle(page);
});

test('< and > are escaped in what is sent and stored, while the question shows as typed', async () => {
    const { page, requests } = await freshPage();
    await ask(page, 'is <b>x</b> &lt; y & z?');
    await waitIdle(page);
    const shown = await page.evaluate(() => {
        const paragraph = document.querySelector('#messages .message p');
        return { text: paragraph.textContent, elements: paragraph.children.length };
    });
    assert.deepEqual(shown, { text: 'is <b>x</b> < y & z?', elements: 0 });
    const sent = JSON.parse(requests[0].postData()).q;
    assert.equal(sent, 'is &lt;b&gt;x&lt;/b&gt; &lt; y & z?');
    const [record] = await storedAll(page);
    assert.equal(record.content[0].content, sent);
    assert.equal(await page.evaluate(() => userInput), sent);
});

const IMAGE = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';

// model, attachments, whether a conversation exists already → the stored question
const SHAPES = [
    { name: 'image question opening a conversation of "4"', model: '4', image: IMAGE, file: 'FILE TEXT', existing: false,
        question: { content: [{ text: '这是什么内容', type: 'text' }, { image_url: { url: IMAGE }, type: 'image_url' }], role: 'user' } },
    { name: 'image question in an existing conversation', model: '4', image: IMAGE, file: '', existing: true,
        question: { content: [{ text: 'look', type: 'text' }, { image_url: { url: IMAGE }, type: 'image_url' }], role: 'user' } },
    { name: 'file text ahead of the question', model: 'claude', image: '', file: 'FILE TEXT', existing: false,
        question: { content: 'FILE TEXT\nlook', role: 'user' } },
    { name: 'google stores the question alone', model: 'google', image: '', file: 'FILE TEXT', existing: false,
        question: { parts: [{ text: 'look' }], role: 'user' } },
];
for (const shape of SHAPES) {
    test(`stored shape: ${shape.name}`, async () => {
        const { page, requests } = await freshPage();
        await scriptReplies(page, [{ body: 'first' }, { body: 'the reply' }]);
        await page.evaluate((code) => { currentSelection = { value: code, title: code }; }, shape.model);
        if (shape.existing) {
            await ask(page, 'opening');
            await waitIdle(page);
        }
        await page.evaluate(([image, file]) => {
            document.getElementById('imgBase').value = image;
            document.getElementById('fileContent').value = file;
            document.getElementById('uploadButton').classList.add('text-bg-primary');
        }, [shape.image, shape.file]);
        await ask(page, 'look');
        await waitIdle(page);
        const sent = JSON.parse(requests.at(-1).postData());
        assert.equal(sent.q, 'look');
        assert.equal(sent.imgBase, shape.image);
        assert.equal(sent.fileContent, shape.file);
        const [record] = await storedAll(page);
        assert.deepEqual(record.content.at(-2), shape.question);
        assert.equal(JSON.stringify(record.content.at(-2)), JSON.stringify(shape.question), 'key order');
        const attachments = await page.evaluate(() => [document.getElementById('imgBase').value,
            document.getElementById('fileContent').value, document.getElementById('uploadButton').className]);
        assert.deepEqual(attachments, ['', '', 'btn'], 'dropped once the response arrived');
        const question = await page.evaluate(() => {
            const block = [...document.querySelectorAll('#messages .message')].at(-2);
            return { text: block.querySelector('p').textContent, images: block.querySelectorAll('img.img-fluid').length };
        });
        assert.equal(question.text, shape.file ? `${shape.file}\nlook` : 'look');
        assert.equal(question.images, shape.image ? 1 : 0);
    });
}

test('google: backslash-n stays in the store and shows as line breaks', async () => {
    const { page } = await freshPage();
    await scriptReplies(page, [{ body: 'line one\\nline two' }]);
    await page.evaluate(() => { currentSelection = { value: 'google', title: 'Google Gemini' }; });
    await ask(page, 'hi');
    await waitIdle(page);
    const [record] = await storedAll(page);
    assert.deepEqual(record.content[1], { parts: [{ text: 'line one\\nline two' }], role: 'model' });
    const html = await page.evaluate(() => [...document.querySelectorAll('#messages .message')].at(-1).querySelectorAll('div')[1].innerHTML);
    assert.ok(html.includes('line one<br>\nline two'), html);
});

test('a drawing reply is shown as sanitised markup and stored as received', async () => {
    const { page } = await freshPage();
    const markup = `<p>画好了</p><img class="pc-img" src="${IMAGE}" onerror="window.hit=1"><script>window.hit=2</script>`;
    await scriptReplies(page, [{ body: markup }]);
    await page.evaluate(() => { currentSelection = { value: 'dalle', title: 'Dall.e' }; });
    await ask(page, 'a cat');
    await waitIdle(page);
    const shown = await page.evaluate(() => {
        const content = [...document.querySelectorAll('#messages .message')].at(-1).querySelectorAll('div')[1];
        return { img: !!content.querySelector('img.pc-img'), onerror: content.querySelector('img').hasAttribute('onerror'),
            script: !!content.querySelector('script'), text: content.textContent, hit: window.hit };
    });
    assert.deepEqual(shown, { img: true, onerror: false, script: false, text: '画好了', hit: undefined });
    const [record] = await storedAll(page);
    assert.equal(record.content[1].content, markup);
});

test('stop before any text: header, empty content, buttons; nothing stored; attachments kept', async () => {
    const { page } = await freshPage();
    await scriptReplies(page, [{ hold: true }]);
    await page.evaluate(() => { document.getElementById('fileContent').value = 'kept'; });
    await ask(page, 'wait');
    await page.click('#stop');
    assert.deepEqual(await controls(page), { send: false, mic: false, cleanInert: false, stop: false });
    await page.waitForFunction(() => [...document.querySelectorAll('#messages .message')].at(-1).querySelector('.btn-box'));
    const block = await page.evaluate(() => {
        const b = [...document.querySelectorAll('#messages .message')].at(-1);
        return { children: b.children.length, label: b.querySelector('span').textContent, content: b.querySelectorAll('div')[1].innerHTML };
    });
    assert.deepEqual(block, { children: 3, label: 'ChatGPT:', content: '' });
    assert.equal(await page.inputValue('#fileContent'), 'kept');
    assert.equal(await page.inputValue('#autoresizingTextarea'), '');
    assert.deepEqual(await storedAll(page), []);
});

test('stop after some text keeps the text, which the copy icon copies', async () => {
    const { page } = await freshPage();
    // A reply that sends its first piece and then waits.
    await page.evaluate(() => {
        window.fetch = (url, init) => Promise.resolve(new Response(new ReadableStream({
            start(controller) {
                controller.enqueue(new TextEncoder().encode('partial **text**'));
                init.signal.addEventListener('abort', () => controller.error(new DOMException('aborted', 'AbortError')));
            },
        })));
    });
    await ask(page, 'a long question');
    await page.waitForFunction(() => [...document.querySelectorAll('#messages .message')].at(-1).textContent === 'partial **text**');
    await page.click('#stop');
    await page.waitForFunction(() => [...document.querySelectorAll('#messages .message')].at(-1).querySelector('.btn-box'));
    const text = await page.evaluate(() => [...document.querySelectorAll('#messages .message')].at(-1).querySelectorAll('div')[1].innerText);
    assert.equal(text, 'partial **text**', 'shown as text, not rendered');
    await page.click('#messages .message:last-child .copy-button');
    await page.waitForFunction(async (expected) => (await navigator.clipboard.readText()) === expected, text);
    assert.deepEqual(await storedAll(page), []);
});

test('an error status with a body is shown, stored and rendered as the reply', async () => {
    const { page } = await freshPage();
    await scriptReplies(page, [{ status: 502, body: '**上游服务出错**' }]);
    await ask(page, 'hello');
    await waitIdle(page);
    const html = await page.evaluate(() => [...document.querySelectorAll('#messages .message')].at(-1).querySelectorAll('div')[1].innerHTML);
    assert.ok(html.includes('<strong>上游服务出错</strong>'));
    const [record] = await storedAll(page);
    assert.equal(record.content[1].content, '**上游服务出错**');
});

test('bytes: a BOM at the start is dropped, bad bytes become U+FFFD, a cut character at the end is dropped', async () => {
    const { page } = await freshPage();
    const euro = Buffer.from('€');
    const body = Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from('a'), Buffer.from([0xff]), Buffer.from('b'), euro.subarray(0, 2)]);
    await scriptReplies(page, [{ body }]);
    await ask(page, 'bytes');
    await waitIdle(page);
    const [record] = await storedAll(page);
    assert.equal(record.content[1].content, 'a\ufffdb');
});

test('a missing conversation record: no earlier messages, and the new record becomes current', async () => {
    const { page, requests } = await freshPage();
    await page.evaluate(() => { NowconversationId = '1234567'; });
    await ask(page, 'orphan');
    await waitIdle(page);
    assert.equal(JSON.parse(requests[0].postData()).chatMsg, '""');
    const [record] = await storedAll(page);
    assert.equal(await page.evaluate(() => NowconversationId), record.conversationId);
});

test('a code outside the known ones is sent and rendered as chat, and nothing is stored', async () => {
    const { page, requests } = await freshPage();
    await scriptReplies(page, [{ body: '# title' }]);
    await page.evaluate(() => { currentSelection = { value: 'mystery', title: 'x' }; });
    await ask(page, 'who');
    await waitIdle(page);
    assert.equal(JSON.parse(requests[0].postData()).model, 'mystery');
    const html = await page.evaluate(() => [...document.querySelectorAll('#messages .message')].at(-1).querySelectorAll('div')[1].innerHTML);
    assert.ok(html.includes('<h1>title</h1>'));
    assert.deepEqual(await storedAll(page), []);
    assert.equal(await page.evaluate(() => NowconversationId), null);
});

// failure → what the reply block ends with, whether the box keeps its text, whether a request went out
const FAILURES = [
    { name: 'the store refuses the read', setup: () => { NowconversationId = 'abc'; },
        ends: '出错了: Invalid conversationId type. It should be a number.', keeps: true, requests: 0 },
    { name: 'the request fails', setup: () => { marlinSettings = { serviceBase: 'http://127.0.0.1:9' }; },
        ends: '出错了: TypeError: Failed to fetch', keeps: false, requests: 0, refusedBy: 'http://127.0.0.1:9/' },
];
for (const failure of FAILURES) {
    test(`failure: ${failure.name}`, async () => {
        const { page, requests } = await freshPage();
        await page.evaluate(() => { document.getElementById('imgBase').value = 'data:image/png;base64,AA=='; });
        await page.evaluate(failure.setup);
        await ask(page, 'will fail');
        await waitIdle(page);
        const block = await page.evaluate(() => [...[...document.querySelectorAll('#messages .message')].at(-1).children].map((c) => c.textContent));
        assert.deepEqual(block, ['Loading...', failure.ends]);
        assert.equal(await page.inputValue('#autoresizingTextarea'), failure.keeps ? 'will fail' : '');
        assert.equal(await page.inputValue('#imgBase'), 'data:image/png;base64,AA==', 'attachments kept');
        assert.equal(requests.length, failure.requests);
        assert.deepEqual(await controls(page), { send: false, mic: false, cleanInert: false, stop: false });
        // A service the content policy does not name is refused before any connection.
        const refused = env.fixture.takePolicyViolations();
        if (failure.refusedBy) assert.ok(refused.length > 0 && refused.every((v) => v.includes(failure.refusedBy)), refused.join('\n'));
        else assert.deepEqual(refused, []);
    });
}

test('the input box grows with its content up to its cap and keeps its height after sending', async () => {
    const { page } = await freshPage();
    const heights = await page.evaluate(() => {
        const box = document.getElementById('autoresizingTextarea');
        const type = (text) => { box.value = text; box.dispatchEvent(new Event('input')); };
        type('one');
        const one = box.getBoundingClientRect().height;
        type('1\n2\n3');
        const three = box.getBoundingClientRect().height;
        type('line\n'.repeat(30));
        return { one, three, capped: box.getBoundingClientRect().height, styleHeight: box.style.height, overflow: box.style.overflowY };
    });
    assert.ok(heights.three > heights.one);
    assert.equal(heights.capped, 6.5 * 16);
    assert.equal(heights.styleHeight, '200px');
    assert.equal(heights.overflow, 'scroll');
    await scriptReplies(page, [{ body: 'ok' }]);
    await page.click('#sendButton');
    await waitIdle(page);
    assert.equal(await page.inputValue('#autoresizingTextarea'), '');
    assert.equal(await page.evaluate(() => document.getElementById('autoresizingTextarea').style.height), '200px');
});

// Holds the page's next fetch until window.releaseFetch() is called.
const holdNextFetch = (page) => page.evaluate(() => new Promise((resolve) => {
    const realFetch = window.fetch;
    window.fetch = (...args) => new Promise((done) => {
        window.fetch = realFetch;
        window.releaseFetch = () => done(realFetch(...args));
        resolve();
    });
}));

test('switching the model while a first reply streams stores it under the model it was sent with, not current', async () => {
    const { page } = await freshPage();
    await scriptReplies(page, [{ body: 'late reply' }]);
    const held = holdNextFetch(page);
    await ask(page, 'started on 3.5');
    await held;
    await page.click('#dropdownMenuButton');
    await page.click('.dropdown-item[data-value="claude"]');
    await page.waitForFunction(() => currentSelection.value === 'claude' && document.getElementById('messages').childElementCount === 0);
    await page.evaluate(() => window.releaseFetch());
    await waitIdle(page);
    const stored = await storedAll(page);
    assert.deepEqual(stored.map((r) => [r.modelName, r.content[0].content, r.content[1].content]), [['3', 'started on 3.5', 'late reply']]);
    assert.equal(await page.evaluate(() => NowconversationId), null, 'the record does not become current');
    assert.equal(await page.evaluate(() => document.getElementById('messages').childElementCount), 0, 'the new view is left alone');
});

test('New chat from the narrow layout while a reply streams: stored as sent, the new chat stays empty', async () => {
    const { page } = await freshPage({ width: 800, height: 868 });
    await scriptReplies(page, [{ body: 'the reply' }]);
    const held = holdNextFetch(page);
    await ask(page, 'question');
    await held;
    await page.click('.navbar-toggler');
    await page.waitForSelector('#offcanvasSidebar.show');
    await page.click('#clean2');
    await page.waitForSelector('#offcanvasSidebar.show', { state: 'detached' });
    assert.equal(await page.evaluate(() => document.getElementById('messages').childElementCount), 0);
    assert.equal(await page.evaluate(() => document.getElementById('sendButton').disabled), true, 'New chat never enables sending');
    await page.evaluate(() => window.releaseFetch());
    await waitIdle(page);
    const stored = await storedAll(page);
    assert.deepEqual(stored.map((r) => r.content.map((m) => m.content)), [['question', 'the reply']]);
    assert.equal(await page.evaluate(() => NowconversationId), null);
});

test('through a scripted upstream: pieces stream in as they come, an upstream failure becomes the reply', async () => {
    const upstream = await startFakeUpstream();
    const proxied = await startChatService({ models: { 3: { provider: 'openai', base_url: `${upstream.baseUrl}/v1`, api_key: 'sk-test', model: 'fake-model' } } });
    // A tree of its own, served from loopback like the others: the policy and the
    // settings name this service, and the page may reach loopback addresses.
    const fixture = await startPageFixture({ serviceBase: proxied.baseUrl });
    const context = await fixture.browser.newContext();
    try {
        const page = await context.newPage();
        await page.goto('http://marlin.localhost/');
        await dismissNotice(page);
        await waitForStore(page);
        const steps = sseChatChunks(['你', '好，', '世界']).map((data, index) => ({ delay: index === 1 ? 1500 : 30, data }));
        upstream.enqueue({ steps });
        await ask(page, 'hello upstream');
        await page.waitForFunction(() => [...document.querySelectorAll('#messages .message')].at(-1).textContent === '你');
        await waitIdle(page);
        const forwarded = JSON.parse(upstream.received[0].body);
        assert.equal(forwarded.model, 'fake-model');
        assert.deepEqual(forwarded.messages.at(-1), { role: 'user', content: 'hello upstream' });

        upstream.enqueue({ status: 500, contentType: 'application/json', steps: ['{"error":"boom"}'] });
        await ask(page, 'second');
        await waitIdle(page);
        const stored = await storedAll(page);
        assert.equal(stored.length, 1);
        assert.equal(stored[0].content[1].content, '你好，世界');
        assert.ok(stored[0].content[3].content.startsWith('上游服务出错'), stored[0].content[3].content);
        const earlier = JSON.parse(upstream.received[1].body).messages.map((m) => m.content);
        assert.deepEqual(earlier, ['hello upstream', '你好，世界', 'second'], 'the conversation goes to the upstream');
    } finally {
        await context.close();
        await fixture.close();
        await proxied.close();
        await upstream.close();
    }
});
