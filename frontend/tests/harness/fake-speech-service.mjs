// A streaming dictation service on loopback, speaking the JSON-frame protocol
// the dictation client uses: the first frame carries `common`, `business` and
// `data`; audio frames carry Base64 PCM with `status` 0 (first), 1 (more) or
// 2 (last). It checks the URL's signature the way the real service would and
// answers each audio frame with the next scripted recognition result.
// `respond(frame, session)`, when given, replaces that answer: it returns the
// replies (objects or texts) to send for the frame, and the test can also push
// replies, close or cut a session itself through `session.send`, `session.socket`.
import crypto from 'node:crypto';
import { WebSocketServer } from 'ws';

export function expectedAuthorization({ host, path, date, apiKey, apiSecret }) {
    const origin = `host: ${host}\ndate: ${date}\nGET ${path} HTTP/1.1`;
    const signature = crypto.createHmac('sha256', apiSecret).update(origin).digest('base64');
    const header = `api_key="${apiKey}", algorithm="hmac-sha256", headers="host date request-line", signature="${signature}"`;
    return Buffer.from(header).toString('base64');
}

export async function startFakeSpeechService({ apiKey, apiSecret, path = '/v2/iat', words = ['你好'], respond } = {}) {
    const sessions = [];
    const waiters = [];
    const settle = () => {
        for (const waiter of waiters.slice()) {
            if (waiter.ready()) {
                waiters.splice(waiters.indexOf(waiter), 1);
                waiter.resolve();
            }
        }
    };
    // Resolves once `ready()` holds, checked at each frame, connection and close.
    const waitUntil = (ready, limit = 15000) => new Promise((resolve, reject) => {
        if (ready()) return resolve();
        const timer = setTimeout(() => reject(new Error('fake speech service: waited in vain')), limit);
        waiters.push({ ready, resolve: () => { clearTimeout(timer); resolve(); } });
    });
    const wss = new WebSocketServer({
        host: '127.0.0.1',
        port: 0,
        verifyClient: ({ req }, done) => {
            const url = new URL(req.url, 'ws://placeholder');
            const params = Object.fromEntries(url.searchParams);
            const host = params.host;
            const ok = url.pathname === path && params.date && host &&
                (!apiSecret || params.authorization === expectedAuthorization({ host, path, date: params.date, apiKey, apiSecret }));
            done(Boolean(ok), 401);
        },
    });
    await new Promise((resolve) => wss.once('listening', resolve));
    wss.on('connection', (socket) => {
        const session = {
            frames: [], texts: [], audioBytes: 0, closed: false, socket,
            send: (reply) => socket.send(typeof reply === 'string' ? reply : JSON.stringify(reply)),
        };
        sessions.push(session);
        let sequence = 0;
        socket.on('message', (raw) => {
            session.texts.push(String(raw));
            const frame = JSON.parse(String(raw));
            session.frames.push(frame);
            const audio = frame.data && frame.data.audio ? Buffer.from(frame.data.audio, 'base64') : Buffer.alloc(0);
            session.audioBytes += audio.length;
            settle();
            if (respond) {
                for (const reply of respond(frame, session) || []) session.send(reply);
                return;
            }
            const last = frame.data && frame.data.status === 2;
            const word = words[Math.min(sequence, words.length - 1)];
            sequence += 1;
            socket.send(JSON.stringify({
                code: 0,
                message: 'success',
                sid: `fake-${sessions.length}`,
                data: { status: last ? 2 : 1, result: { sn: sequence, ls: last, ws: [{ cw: [{ w: word }] }] } },
            }));
            if (last) socket.close();
        });
        socket.on('close', () => {
            session.closed = true;
            settle();
        });
        settle();
    });
    const { port } = wss.address();
    return {
        host: `127.0.0.1:${port}`,
        url: `ws://127.0.0.1:${port}${path}`,
        sessions,
        waitUntil,
        close: () => new Promise((resolve) => {
            for (const client of wss.clients) client.terminate();
            wss.close(resolve);
        }),
    };
}
