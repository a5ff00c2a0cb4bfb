// Reading a message aloud against the real chat service (espeak-ng speech):
// what is sent, and that the sound really plays in the audio element.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageFixture, waitForStore } from './harness/page-fixture.mjs';
import { startChatService } from './harness/chat-service.mjs';

const GOOD_KEY = 'good-key-1';
let service;
let fixture;
before(async () => {
    service = await startChatService({ access: { mode: 'keys', keys: [GOOD_KEY] } });
    fixture = await startPageFixture({ serviceBase: service.baseUrl });
});
after(async () => {
    await fixture?.close();
    await service?.close();
});

const TTS_URL = () => `${service.baseUrl}/chat/tts`;
const SEND_URL = () => `${service.baseUrl}/chat/sendChat`;
const CORS = { 'Access-Control-Allow-Origin': 'http://marlin.localhost' };

// Seconds of sound in a PCM WAV file, read from its own header. A data chunk
// of unknown size (a streamed file) runs to the end of the file.
function wavSeconds(bytes) {
    assert.equal(bytes.toString('latin1', 0, 4), 'RIFF');
    assert.equal(bytes.toString('latin1', 8, 12), 'WAVE');
    let byteRate = 0;
    for (let at = 12; at + 8 <= bytes.length;) {
        const id = bytes.toString('latin1', at, at + 4);
        const size = bytes.readUInt32LE(at + 4);
        if (id === 'fmt ') byteRate = bytes.readUInt32LE(at + 16);
        if (id === 'data') {
            const left = bytes.length - at - 8;
            const dataBytes = size === 0 || size === 0xffffffff || size > left ? left : size;
            assert.ok(byteRate > 0, 'fmt chunk before data');
            return dataBytes / byteRate;
        }
        at += 8 + size + (size % 2);
    }
    throw new Error('no data chunk');
}

// The same speech asked for outside the browser: espeak-ng says the same text
// the same way, so this is the length the page's sound must have.
async function soundSecondsOf(request) {
    const response = await fetch(TTS_URL(), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: request.postData() });
    assert.equal(response.status, 200);
    return wavSeconds(Buffer.from(await response.arrayBuffer()));
}

// A fresh page with a key, whose alerts, speech requests and replies are recorded.
async function freshPage(key = GOOD_KEY) {
    const opened = await fixture.open();
    await waitForStore(opened.page);
    await opened.page.evaluate((k) => { token = k; }, key);
    opened.alerts = [];
    opened.page.on('dialog', (dialog) => {
        opened.alerts.push(dialog.message());
        dialog.accept().catch(() => {});
    });
    opened.speech = [];
    opened.page.on('request', (request) => {
        if (request.url() === TTS_URL()) opened.speech.push({ request });
    });
    return opened;
}

// Shows an exchange whose reply is the given Markdown, through the page's own send.
async function showReply(page, question, replyMarkdown) {
    await page.route(SEND_URL(), (route) => route.fulfill({ status: 200, headers: { ...CORS, 'Content-Type': 'text/plain' }, body: replyMarkdown }));
    await page.fill('#autoresizingTextarea', question);
    await page.click('#sendButton');
    await page.waitForFunction(() => !exchangeInProgress);
    await page.unroute(SEND_URL());
}

const readButton = (page, n) => page.locator('#messages .message .read-button').nth(n);

// The audio element once it plays the source set after `after` (or any source).
function waitPlaying(page, previousSource = '') {
    return page.waitForFunction((previous) => {
        const audio = document.getElementById('audio-output');
        return audio.src !== '' && audio.src !== previous && !audio.paused && audio.currentTime > 0 &&
            audio.readyState >= 3 ? { src: audio.src, duration: audio.duration } : null;
    }, previousSource).then((handle) => handle.jsonValue());
}

// The page records `playing` events of the audio element from the start.
async function recordPlaying(page) {
    await page.evaluate(() => {
        window.playingSources = [];
        // A stall on a loaded machine fires `playing` again for the same sound.
        document.getElementById('audio-output').addEventListener('playing', (event) => {
            if (window.playingSources[window.playingSources.length - 1] !== event.target.src) window.playingSources.push(event.target.src);
        });
    });
}

async function waitUntil(check) {
    for (let i = 0; i < 400 && !(await check()); i++) await new Promise((resolve) => setTimeout(resolve, 25));
    assert.ok(await check(), 'condition not reached');
}

test('a reply is read from its first paragraph after a heading and a code block, and the sound plays whole', async () => {
    const opened = await freshPage();
    const { page } = opened;
    await recordPlaying(page);
    await showReply(page, 'Tell me & <more>',
        '# A heading\n\n```js\nconsole.log(1)\n```\n\nThe **first** paragraph, read aloud.\n\nThe second paragraph is not.');
    await readButton(page, 1).click();
    const played = await waitPlaying(page);
    assert.equal(opened.speech.length, 1);
    const { request } = opened.speech[0];
    assert.equal(request.method(), 'POST');
    assert.equal(request.postData(), JSON.stringify({ text: 'The first paragraph, read aloud.', token: GOOD_KEY }));
    const headers = request.headers();
    assert.equal(headers['content-type'], 'application/json');
    assert.equal(headers['x-request-id'], undefined);
    assert.ok(played.src.startsWith('blob:http://marlin.localhost/'));
    const seconds = await soundSecondsOf(request);
    assert.ok(seconds > 0.5, `sound of ${seconds} s`);
    assert.ok(Math.abs(played.duration - seconds) < 0.05, `element ${played.duration} s, file ${seconds} s`);
    assert.deepEqual(await page.evaluate(() => window.playingSources), [played.src]);

    // The question's own first paragraph, as shown.
    await readButton(page, 0).click();
    await waitUntil(() => opened.speech.length === 2);
    assert.equal(opened.speech[1].request.postData(), JSON.stringify({ text: 'Tell me & <more>', token: GOOD_KEY }));
    assert.deepEqual(opened.alerts, []);
});

test('a block without a paragraph sends nothing, and a click beside the icon does nothing', async () => {
    const opened = await freshPage();
    const { page } = opened;
    await showReply(page, 'q', '## Only a heading\n\n```\nand code\n```');
    assert.equal(await page.locator('#messages .message').nth(1).locator('p').count(), 0);
    await readButton(page, 1).click();
    await page.locator('#messages .message').nth(1).locator('.btn-box').click({ position: { x: 200, y: 5 } });
    await page.waitForTimeout(500);
    assert.equal(opened.speech.length, 0);
    assert.deepEqual(opened.alerts, []);
});

test('a refused or missing key shows the speech failure and nothing plays', async () => {
    for (const key of ['wrong-key', '']) {
        const opened = await freshPage(key);
        const { page } = opened;
        await recordPlaying(page);
        await showReply(page, 'q', 'Some reply text.');
        await readButton(page, 1).click();
        await waitUntil(() => opened.alerts.length === 1);
        assert.deepEqual(opened.alerts, ['填写正确的密钥后使用'], key);
        assert.equal(opened.speech[0].request.postData(), JSON.stringify({ text: 'Some reply text.', token: key }));
        assert.equal((await opened.speech[0].request.response()).status(), 401);
        await page.waitForTimeout(300);
        assert.deepEqual(await page.evaluate(() => [document.getElementById('audio-output').src, window.playingSources]), ['', []], key);
    }
});

test('a second read-aloud replaces the sound playing and releases the first', async () => {
    const opened = await freshPage();
    const { page } = opened;
    await recordPlaying(page);
    await showReply(page, 'first question', 'This is a fairly long first reply, so that it is still being read aloud when the second one is asked for.');
    await showReply(page, 'second question', 'Second reply.');
    await readButton(page, 1).click();
    const first = await waitPlaying(page);
    await readButton(page, 3).click();
    const second = await waitPlaying(page, first.src);
    const seconds = await soundSecondsOf(opened.speech[1].request);
    assert.ok(Math.abs(second.duration - seconds) < 0.05, `element ${second.duration} s, file ${seconds} s`);
    assert.ok(await soundSecondsOf(opened.speech[0].request) > seconds);
    assert.deepEqual(await page.evaluate(() => window.playingSources), [first.src, second.src]);
    // Read through a media element: the content policy lets media, not fetch, take blob addresses.
    const readable = (url) => page.evaluate((address) => new Promise((resolve) => {
        const probe = new Audio();
        probe.onloadedmetadata = () => resolve(true);
        probe.onerror = () => resolve(false);
        probe.src = address;
    }), url);
    assert.equal(await readable(first.src), false, 'the first sound is let go');
    assert.equal(await readable(second.src), true, 'the sound playing stays readable');
    // The second sound plays to its end.
    await page.waitForFunction(() => document.getElementById('audio-output').ended, null, { timeout: 10000 });
});

test('a failed speech request keeps the sound playing; an unplayable sound fails on the console only', async () => {
    const opened = await freshPage();
    const { page, consoleLines } = opened;
    await showReply(page, 'q', 'A reply that is long enough to keep playing while the next request fails on its way.');
    await readButton(page, 1).click();
    const playing = await waitPlaying(page);
    await page.route(TTS_URL(), (route) => route.abort('connectionreset'));
    await readButton(page, 0).click();
    await waitUntil(() => opened.alerts.length === 1);
    assert.deepEqual(opened.alerts, ['填写正确的密钥后使用']);
    assert.deepEqual(await page.evaluate(() => { const a = document.getElementById('audio-output'); return [a.src, a.paused]; }), [playing.src, false]);

    await page.unroute(TTS_URL());
    await page.route(TTS_URL(), (route) => route.fulfill({ status: 200, headers: { ...CORS, 'Content-Type': 'audio/wav' }, body: 'not a sound at all' }));
    await readButton(page, 1).click();
    await page.waitForFunction((old) => document.getElementById('audio-output').src !== old, playing.src);
    await waitUntil(() => consoleLines.some((l) => l.type === 'error' && l.text.startsWith('The sound could not be played: ')));
    assert.equal(opened.alerts.length, 1);
});
