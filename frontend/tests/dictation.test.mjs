// The dictation client in Chromium: the real chat service signs the URL, the
// fake speech service checks it and answers as each case scripts, and the fake
// microphone speaks. Replies are pushed from here, so each state is seen.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startPageFixture, waitForStore } from './harness/page-fixture.mjs';
import { dismissNotice } from './harness/browser.mjs';
import { startChatService } from './harness/chat-service.mjs';
import { startFakeSpeechService } from './harness/fake-speech-service.mjs';
import { makeSpokenWav } from './harness/fake-microphone.mjs';

const credentials = { apiKey: 'dictation-key', apiSecret: 'dictation-secret' };
const FINAL = { code: 0, message: 'success', data: { status: 2, result: { ws: [], pgs: 'apd' } } };
const MIC_ICON = '<i class="bi bi-mic"></i>';

// What the fake service answers to each frame; by default only the last audio
// frame gets the final reply.
let respond;
const finalOnLast = (frame) => (frame.data && frame.data.status === 2 ? [FINAL] : []);

let speech;
let service;
let fixture;
before(async () => {
    speech = await startFakeSpeechService({ ...credentials, respond: (frame, session) => respond(frame, session) });
    service = await startChatService({
        dictation: { scheme: 'ws', host: speech.host, path: '/v2/iat', app_id: 'app-7', api_key: credentials.apiKey, api_secret: credentials.apiSecret },
    });
    fixture = await startPageFixture({ serviceBase: service.baseUrl, speechService: `ws://${speech.host}`, fakeMicrophoneFile: makeSpokenWav('testing dictation one two three four five') });
});
after(async () => {
    await fixture?.close();
    await service?.close();
    await speech?.close();
});
beforeEach(() => {
    respond = finalOnLast;
});

const reply = (status, word, pgs) => ({
    code: 0, message: 'success', sid: 'iat-1',
    data: { status, result: { sn: 1, ls: status === 2, ...(pgs ? { pgs } : {}), ws: [{ bg: 0, cw: [{ sc: 0, w: word }] }] } },
});

async function freshPage() {
    const opened = await fixture.open();
    await waitForStore(opened.page);
    opened.sendBodies = [];
    opened.page.on('request', (request) => {
        if (request.url().endsWith('/chat/sendChat') && request.method() === 'POST') opened.sendBodies.push(JSON.parse(request.postData()));
    });
    return opened;
}

const label = (page) => page.$eval('#yyButton', (b) => ({ html: b.innerHTML, primary: b.classList.contains('btn-primary') }));
const waitLabel = (page, text) => page.waitForFunction((t) => document.getElementById('yyButton').textContent === t, text);
// The session is under way: the countdown shows, at whatever second a starved page first draws it.
const waitRecognizing = (page) => page.waitForFunction(() => /^识别中（\d+s）$/.test(document.getElementById('yyButton').textContent));
const waitMicIcon = (page) => page.waitForFunction((html) => document.getElementById('yyButton').innerHTML === html, MIC_ICON);
const boxValue = (page) => page.inputValue('#autoresizingTextarea');

// Clicks the button and waits for the new session's first audio frames.
async function startSession(page, { audioFrames = 1 } = {}) {
    const count = speech.sessions.length;
    await page.click('#yyButton');
    await speech.waitUntil(() => speech.sessions.length > count);
    const session = speech.sessions[count];
    await speech.waitUntil(() => session.frames.length > audioFrames);
    return session;
}

// Pushes a reply and waits until the page has handled it (its status on the console).
async function push(page, consoleLines, session, message) {
    const seen = consoleLines.length;
    session.send(message);
    await page.waitForFunction(() => true);
    const deadline = Date.now() + 5000;
    while (!consoleLines.slice(seen).some((l) => l.type === 'log') && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
}

test('the first frame, then audio frames of 1280 bytes with status 1; a second click sends the text and ends with status 2', async () => {
    const { page, consoleLines, sendBodies } = await freshPage();
    // Keeps a copy of every batch the recorder worker posts to the page.
    await page.addInitScript(() => {
        const Plain = window.Worker;
        window.recordedBatches = [];
        window.Worker = class extends Plain {
            constructor(...args) {
                super(...args);
                this.addEventListener('message', (event) => {
                    window.recordedBatches.push({ bytes: Array.from(new Uint8Array(event.data.frameBuffer)), last: event.data.isLastFrame });
                });
            }
        };
    });
    await page.reload();
    await dismissNotice(page);
    await waitForStore(page);
    assert.deepEqual(await label(page), { html: MIC_ICON, primary: false });
    const session = await startSession(page, { audioFrames: 12 });
    await waitRecognizing(page);
    assert.equal((await label(page)).primary, true);
    assert.equal(session.texts[0],
        '{"common":{"app_id":"app-7"},"business":{"language":"zh_cn","domain":"iat","accent":"mandarin","vad_eos":5000,"dwa":"wpgs"},' +
        '"data":{"status":0,"format":"audio/L16;rate=16000","encoding":"raw"}}');
    await push(page, consoleLines, session, reply(1, '你好', 'rpl'));
    assert.equal(await boxValue(page), '你好');

    await page.click('#yyButton');
    await speech.waitUntil(() => session.closed);
    await waitMicIcon(page);
    assert.equal((await label(page)).primary, false);
    // The text went to the exchange at the click.
    assert.equal(sendBodies.length, 1);
    assert.equal(sendBodies[0].q, '你好');

    const audio = session.texts.slice(1);
    for (const text of audio) {
        assert.match(text, /^\{"data":\{"status":[12],"format":"audio\/L16;rate=16000","encoding":"raw","audio":"[A-Za-z0-9+/]*={0,2}"\}\}$/);
    }
    const frames = session.frames.slice(1).map((f) => ({ status: f.data.status, bytes: Buffer.from(f.data.audio, 'base64') }));
    assert.deepEqual(frames.map((f) => f.status), [...Array(frames.length - 1).fill(1), 2]);
    // The frames are the recorder's batches, in order, cut at every 1280 bytes.
    // The socket's close stops the recorder once more: its empty last batch finds no socket.
    await page.waitForFunction(() => window.recordedBatches.filter((b) => b.last).length === 2);
    const recorded = await page.evaluate(() => window.recordedBatches);
    assert.equal(recorded.at(-1).bytes.length, 0);
    const batches = recorded.slice(0, recorded.findIndex((b) => b.last) + 1).map((b) => Buffer.from(b.bytes));
    assert.equal(batches.length, recorded.length - 1);
    const expected = [];
    for (const batch of batches) {
        if (batch.length === 0) expected.push(0);
        for (let offset = 0; offset < batch.length; offset += 1280) expected.push(Math.min(1280, batch.length - offset));
    }
    assert.deepEqual(frames.map((f) => f.bytes.length), expected);
    assert.ok(Buffer.concat(frames.map((f) => f.bytes)).equals(Buffer.concat(batches)));
    assert.ok(batches.slice(0, -1).every((b) => b.length >= 2560), 'a batch holds 1280 samples or more');
    // The spoken words are in the stream.
    const pcm = Buffer.concat(frames.map((f) => f.bytes));
    let peak = 0;
    for (let i = 0; i < pcm.length; i += 2) peak = Math.max(peak, Math.abs(pcm.readInt16LE(i)));
    assert.ok(peak > 300, `peak ${peak}`);
});

test('"apd" commits, "rpl" replaces after the last commit, a piece without pgs appends to the committed text', async () => {
    const { page, consoleLines } = await freshPage();
    await page.fill('#autoresizingTextarea', 'typed before dictation');
    const session = await startSession(page);
    const steps = [
        // An empty first result still replaces what was typed.
        [reply(0, '', 'rpl'), ''],
        // "rpl" with no "apd" before it replaces all of the session's text.
        [reply(1, '今', 'rpl'), '今'],
        [reply(1, '今天', 'rpl'), '今天'],
        [reply(1, '天气', 'apd'), '今天天气'],
        [reply(1, '天气好', 'rpl'), '今天天气好'],
        // Without pgs the piece joins the committed text; the pending text shows.
        [reply(1, '！', undefined), '今天天气好'],
        [reply(1, '吗', 'apd'), '今天天气好吗'],
        // The final reply leaves the box alone.
        [reply(2, '不', 'rpl'), '今天天气好吗'],
    ];
    for (const [message, expected] of steps) {
        await push(page, consoleLines, session, message);
        assert.equal(await boxValue(page), expected, JSON.stringify(message.data.result));
    }
    await speech.waitUntil(() => session.closed);
    await waitMicIcon(page);
    assert.equal(await boxValue(page), '今天天气好吗');
    const statuses = consoleLines.filter((l) => l.type === 'log').map((l) => l.text);
    assert.deepEqual(statuses.slice(-steps.length), ['0', '1', '1', '1', '1', '1', '1', '2']);

    // A new session starts from nothing: its pieces do not join the old ones.
    const second = await startSession(page);
    await push(page, consoleLines, second, reply(1, '新', 'apd'));
    assert.equal(await boxValue(page), '新');
    await page.click('#yyButton');
    await speech.waitUntil(() => second.closed);
});

test('recognised text is plain text in the box, markup included; a broken reply changes nothing', async () => {
    const { page, consoleLines, pageErrors } = await freshPage();
    const session = await startSession(page);
    const markup = '<img src=x onerror="window.injected=1">&amp;';
    await push(page, consoleLines, session, reply(1, markup, 'rpl'));
    assert.equal(await boxValue(page), markup);
    session.send('not json {');
    await page.waitForFunction(() => true);
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(await boxValue(page), markup);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.equal(await page.$$eval('#yyButton img, #autoresizingTextarea img', (nodes) => nodes.length), 0);
    assert.equal(pageErrors.length, 1);
    // The session goes on after the broken reply.
    await push(page, consoleLines, session, reply(1, 'ok', 'apd'));
    assert.equal(await boxValue(page), markup + 'ok');
    await page.click('#yyButton');
    await speech.waitUntil(() => session.closed);
});

test('a second click sends whatever the box holds, the empty text included', async () => {
    const { page, sendBodies } = await freshPage();
    const session = await startSession(page);
    await waitRecognizing(page);
    await page.fill('#autoresizingTextarea', '');
    await page.click('#yyButton');
    await page.waitForFunction(() => document.getElementById('yyButton').textContent === '关闭连接中' ||
        document.getElementById('yyButton').innerHTML.startsWith('<i'));
    await speech.waitUntil(() => session.closed);
    assert.equal(sendBodies.length, 1);
    assert.equal(sendBodies[0].q, '');
});

test('the countdown runs from 60 s to 1 s, never 0, then ends the session without sending', async () => {
    const { page, consoleLines, sendBodies } = await freshPage();
    await page.clock.install();
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 60000));
    respond = (frame) => {
        if (frame.data.status === 1) return [reply(1, '六十秒', 'rpl')];
        return finalOnLast(frame);
    };
    const session = await startSession(page);
    await waitLabel(page, '识别中（60s）');
    const labels = [await page.textContent('#yyButton')];
    for (let second = 1; second < 60; second++) {
        await page.clock.runFor(1000);
        labels.push(await page.textContent('#yyButton'));
    }
    assert.deepEqual(labels, Array.from({ length: 60 }, (_, i) => `识别中（${60 - i}s）`));
    assert.equal(session.closed, false);
    await page.clock.runFor(1000);
    await speech.waitUntil(() => session.closed);
    await waitMicIcon(page);
    assert.equal(session.frames.at(-1).data.status, 2);
    assert.equal(await boxValue(page), '六十秒');
    assert.equal(sendBodies.length, 0);
    assert.ok(!consoleLines.some((l) => l.text.includes('识别中（0s）')));
});

test('a reply with code other than 0 and no data closes the session and goes to the console', async () => {
    const { page, consoleLines, sendBodies } = await freshPage();
    await page.fill('#autoresizingTextarea', 'kept');
    const session = await startSession(page);
    const refusal = '{"code":10165,"message":"invalid handle","sid":"iat-9"}';
    session.send(refusal);
    await speech.waitUntil(() => session.closed);
    await waitMicIcon(page);
    assert.ok(consoleLines.some((l) => l.type === 'error' && l.text === refusal), JSON.stringify(consoleLines));
    assert.equal(await boxValue(page), 'kept');
    assert.equal(sendBodies.length, 0);
});

test('a socket error stops the recorder and returns the button to the microphone', async () => {
    const { page, consoleLines, sendBodies } = await freshPage();
    const session = await startSession(page);
    await waitRecognizing(page);
    // A frame with a reserved opcode: the browser fails the connection.
    session.socket._socket.write(Buffer.from([0x83, 0x00]));
    await waitMicIcon(page);
    assert.ok(consoleLines.some((l) => l.type === 'error'), JSON.stringify(consoleLines));
    const frames = session.frames.length;
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.equal(session.frames.length, frames);
    assert.equal(sendBodies.length, 0);
    // A click afterwards starts a new session.
    const next = await startSession(page);
    await page.click('#yyButton');
    await speech.waitUntil(() => next.closed);
});

// In a later session the recorder's worker is already there: a stop while the
// microphone is pending must not bring a last frame ahead of the recording.
test('a click while the recorder is still starting, in a first or a later session: the text is sent, one empty last frame with status 2 once the recorder runs', async () => {
    for (const earlier of [false, true]) {
        const { page, sendBodies } = await freshPage();
        if (earlier) {
            const first = await startSession(page);
            await page.click('#yyButton');
            await speech.waitUntil(() => first.closed);
            await waitMicIcon(page);
        }
        await page.evaluate(() => {
            const devices = navigator.mediaDevices;
            const plain = devices.getUserMedia.bind(devices);
            window.releaseMicrophone = null;
            window.microphoneGranted = false;
            devices.getUserMedia = (constraints) => new Promise((resolve) => {
                window.releaseMicrophone = () => resolve(plain(constraints).then((stream) => {
                    window.microphoneGranted = true;
                    return stream;
                }));
            });
            // Each frame the page sends, and whether the microphone was there yet.
            window.sentFrames = [];
            const send = WebSocket.prototype.send;
            WebSocket.prototype.send = function (data) {
                window.sentFrames.push({ data, granted: window.microphoneGranted });
                return send.call(this, data);
            };
        });
        const count = speech.sessions.length;
        await page.click('#yyButton');
        await speech.waitUntil(() => speech.sessions.length > count && speech.sessions[count].frames.length === 1);
        const session = speech.sessions[count];
        assert.equal(await page.textContent('#yyButton'), '建立连接中');
        await page.fill('#autoresizingTextarea', 'said while connecting');
        await page.click('#yyButton');
        assert.equal(sendBodies.length, earlier ? 2 : 1);
        assert.equal(sendBodies.at(-1).q, 'said while connecting');
        await page.evaluate(() => window.releaseMicrophone());
        await speech.waitUntil(() => session.closed);
        await waitMicIcon(page);
        const last = '{"data":{"status":2,"format":"audio/L16;rate=16000","encoding":"raw","audio":""}}';
        assert.deepEqual(session.texts.slice(1), [last], `earlier session: ${earlier}`);
        const sent = await page.evaluate(() => window.sentFrames);
        assert.deepEqual(sent.slice(1), [{ data: last, granted: true }], `earlier session: ${earlier}`);
    }
});

test('a recorder that starts after its session ended is stopped; a click during the URL request starts no second session', async () => {
    const { page } = await freshPage();
    await page.evaluate(() => {
        const devices = navigator.mediaDevices;
        const plain = devices.getUserMedia.bind(devices);
        devices.getUserMedia = (constraints) => new Promise((resolve) => {
            window.releaseMicrophone = () => plain(constraints).then((stream) => {
                window.grantedStream = stream;
                resolve(stream);
            });
        });
    });
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let urlRequests = 0;
    await page.route('**/chat/assembleAuthUrl', async (route) => {
        urlRequests++;
        await held;
        await route.continue();
    });
    const count = speech.sessions.length;
    await page.click('#yyButton');
    await page.click('#yyButton');
    await page.click('#yyButton');
    release();
    await speech.waitUntil(() => speech.sessions.length > count && speech.sessions[count].frames.length === 1);
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(urlRequests, 1);
    assert.equal(speech.sessions.length, count + 1);

    // The service ends the session before the microphone is ready.
    speech.sessions[count].socket.close();
    await waitMicIcon(page);
    await page.evaluate(() => window.releaseMicrophone());
    await page.waitForFunction(() => window.grantedStream && window.grantedStream.getAudioTracks()[0].readyState === 'ended');
    await new Promise((resolve) => setTimeout(resolve, 1200));
    assert.deepEqual(await label(page), { html: MIC_ICON, primary: false });
});

test('a failed URL request or a missing WebSocket leaves the button as it was', async () => {
    const { page, consoleLines } = await freshPage();
    let status = 503;
    await page.route('**/chat/assembleAuthUrl', (route) => (status
        ? route.fulfill({ status, headers: { 'Access-Control-Allow-Origin': '*' }, body: 'down' })
        : route.continue()));
    await page.click('#yyButton');
    await page.waitForFunction(() => true);
    const deadline = Date.now() + 5000;
    while (!consoleLines.some((l) => l.text.startsWith('There has been a problem with your fetch operation:')) && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const line = consoleLines.find((l) => l.text.startsWith('There has been a problem with your fetch operation:'));
    assert.ok(line, JSON.stringify(consoleLines));
    assert.match(line.text, /Network response was not ok Service Unavailable/);
    assert.deepEqual(await label(page), { html: MIC_ICON, primary: false });

    status = 0;
    const alerts = [];
    page.on('dialog', (dialog) => {
        alerts.push(dialog.message());
        dialog.accept();
    });
    await page.evaluate(() => {
        window.WebSocket = undefined;
        window.MozWebSocket = undefined;
    });
    await page.click('#yyButton');
    await page.waitForFunction(() => true);
    const until = Date.now() + 5000;
    while (alerts.length === 0 && Date.now() < until) await new Promise((resolve) => setTimeout(resolve, 20));
    assert.deepEqual(alerts, ['浏览器不支持WebSocket']);
    assert.deepEqual(await label(page), { html: MIC_ICON, primary: false });
    // The client added no page-wide name of its own.
    const names = await page.evaluate(() => ['btnStatus', 'btnControl', 'recorder', 'iatWS', 'resultText', 'resultTextTemp', 'countdownInterval']
        .filter((name) => name in window));
    assert.deepEqual(names, []);
});
