// The pieces later page tests stand on: the chat service's signed dictation
// URL accepted by the fake speech service, and the fake microphone's sound.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageFixture } from './harness/page-fixture.mjs';
import { startChatService } from './harness/chat-service.mjs';
import { startFakeSpeechService } from './harness/fake-speech-service.mjs';
import { makeSpokenWav } from './harness/fake-microphone.mjs';

const cleanups = [];
// Every cleanup runs, so a failing one leaves no service behind to hold the process open.
after(async () => {
    const failures = [];
    for (const cleanup of cleanups.reverse()) await cleanup().catch((error) => failures.push(error));
    if (failures.length) throw failures[0];
});

test('a dictation URL signed by the chat service opens a session with the fake speech service', async () => {
    const credentials = { apiKey: 'key-for-tests', apiSecret: 'secret-for-tests' };
    const speech = await startFakeSpeechService({ ...credentials, words: ['你好', '世界'] });
    cleanups.push(() => speech.close());
    const service = await startChatService({
        dictation: { scheme: 'ws', host: speech.host, path: '/v2/iat', app_id: 'app-1', api_key: credentials.apiKey, api_secret: credentials.apiSecret },
    });
    cleanups.push(() => service.close());
    const fixture = await startPageFixture({ serviceBase: service.baseUrl, speechService: `ws://${speech.host}` });
    cleanups.push(() => fixture.close());
    const { page } = await fixture.open();
    const outcome = await page.evaluate(async () => {
        const reply = await (await fetch(assembleAuthUrl)).json();
        const socket = new WebSocket(reply.callUrl);
        const results = [];
        await new Promise((resolve, reject) => {
            socket.onerror = () => reject(new Error('socket refused'));
            socket.onopen = () => {
                const audio = btoa(String.fromCharCode(...new Uint8Array(1280)));
                socket.send(JSON.stringify({ common: { app_id: reply.id }, business: { language: 'zh_cn' }, data: { status: 0, format: 'audio/L16;rate=16000', encoding: 'raw', audio } }));
                socket.send(JSON.stringify({ data: { status: 2, format: 'audio/L16;rate=16000', encoding: 'raw', audio: '' } }));
            };
            socket.onmessage = (event) => results.push(JSON.parse(event.data));
            socket.onclose = resolve;
        });
        return { id: reply.id, words: results.map((r) => r.data.result.ws[0].cw[0].w), last: results.at(-1).data.status };
    });
    assert.deepEqual(outcome, { id: 'app-1', words: ['你好', '世界'], last: 2 });
    assert.equal(speech.sessions.length, 1);
    assert.equal(speech.sessions[0].audioBytes, 1280);
});

test('a URL with a wrong signature is refused by the fake speech service', async () => {
    const speech = await startFakeSpeechService({ apiKey: 'k', apiSecret: 'right' });
    cleanups.push(() => speech.close());
    const service = await startChatService({ dictation: { scheme: 'ws', host: speech.host, app_id: 'app-1', api_key: 'k', api_secret: 'wrong' } });
    cleanups.push(() => service.close());
    const reply = await (await fetch(`${service.baseUrl}/chat/assembleAuthUrl`)).json();
    const { default: WebSocket } = await import('ws');
    const refused = await new Promise((resolve) => {
        const socket = new WebSocket(reply.callUrl);
        socket.on('open', () => resolve(false));
        socket.on('error', () => resolve(true));
    });
    assert.equal(refused, true);
});

test('the fake microphone plays spoken text into the page', async () => {
    const fixture = await startPageFixture({ fakeMicrophoneFile: makeSpokenWav('hello marlin') });
    cleanups.push(() => fixture.close());
    const { page } = await fixture.open();
    const loudest = await page.evaluate(async () => {
        const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
        const context = new AudioContext();
        const analyser = context.createAnalyser();
        context.createMediaStreamSource(stream).connect(analyser);
        const samples = new Float32Array(analyser.fftSize);
        let peak = 0;
        for (let i = 0; i < 40 && peak < 0.01; i++) {
            await new Promise((resolve) => setTimeout(resolve, 50));
            analyser.getFloatTimeDomainData(samples);
            for (const sample of samples) peak = Math.max(peak, Math.abs(sample));
        }
        stream.getTracks().forEach((track) => track.stop());
        return peak;
    });
    assert.ok(loudest >= 0.01, `peak ${loudest}`);
});
