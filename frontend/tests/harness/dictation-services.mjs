#!/usr/bin/env node
// The services behind a dictation in the real window, for the desktop test:
// the chat service on the port given (0: any free one, told on stdout),
// the fake speech service behind its signed URL, and a scripted upstream for
// model "3" that records the question. Reports on stdout, one line each:
//   service <address>            (the chat service's: http://127.0.0.1:<port>)
//   ready
//   session                      (a dictation socket opened)
//   frame <status> <bytes> <ms>  (each audio frame, ms since the first frame)
//   question <json text>         (the question that reached the model)
// Once `--frames` audio frames with sound have arrived (10 by default), the recognised text
// `--text` is sent back; stops on SIGTERM.
//   node dictation-services.mjs --port N --text TEXT [--frames N]
import { startChatService } from './chat-service.mjs';
import { startFakeSpeechService } from './fake-speech-service.mjs';
import { startFakeUpstream, sseChatChunks } from './fake-upstream.mjs';

const args = Object.fromEntries(process.argv.slice(2).reduce((pairs, value, i, all) => {
    if (value.startsWith('--')) pairs.push([value.slice(2), all[i + 1]]);
    return pairs;
}, []));
const port = Number(args.port);
const text = args.text || '你好';
const framesBeforeText = Number(args.frames || 10);
const say = (line) => process.stdout.write(line + '\n');

const credentials = { apiKey: 'desk-key', apiSecret: 'desk-secret' };
const upstream = await startFakeUpstream({ defaultScript: { status: 200, steps: sseChatChunks(['收到']) } });
let loud = 0;
let firstAt = 0;
const speech = await startFakeSpeechService({
    ...credentials,
    respond: (frame, session) => {
        if (session.frames.length === 1) {
            say('session');
            loud = 0;
            return [];
        }
        const bytes = Buffer.from(frame.data.audio || '', 'base64');
        if (!firstAt) firstAt = Date.now();
        say(`frame ${frame.data.status} ${bytes.length} ${Date.now() - firstAt}`);
        let peak = 0;
        for (let i = 0; i + 1 < bytes.length; i += 2) peak = Math.max(peak, Math.abs(bytes.readInt16LE(i)));
        if (peak > 300) loud++;
        if (frame.data.status === 2) return [{ code: 0, data: { status: 2, result: { ws: [], pgs: 'apd' } } }];
        if (loud === framesBeforeText) {
            return [{ code: 0, message: 'success', data: { status: 1, result: { pgs: 'rpl', ws: [{ cw: [{ w: text }] }] } } }];
        }
        return [];
    },
});
const service = await startChatService({
    listen: { address: '127.0.0.1', port },
    models: { 3: { provider: 'openai', base_url: `${upstream.baseUrl}/v1`, api_key: 'sk-desk', model: 'fake-model' } },
    dictation: { scheme: 'ws', host: speech.host, path: '/v2/iat', app_id: 'desk-app', api_key: credentials.apiKey, api_secret: credentials.apiSecret },
});
const seen = new Set();
const timer = setInterval(() => {
    for (const request of upstream.received) {
        if (seen.has(request)) continue;
        seen.add(request);
        const messages = JSON.parse(request.body).messages || [];
        const last = messages.at(-1);
        say(`question ${JSON.stringify(last ? last.content : null)}`);
    }
}, 100);
say(`service ${service.baseUrl}`);
say('ready');

async function shutdown() {
    clearInterval(timer);
    await service.close();
    await speech.close();
    await upstream.close();
    process.exit(0);
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
