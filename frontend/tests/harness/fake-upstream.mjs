// A scripted upstream model API on loopback, standing in for the hosted
// models behind the chat service. Each request to the chat-completions or
// generateContent paths is answered by the next script in the queue (or the
// default script): a list of steps { delay, data } written as they come, so
// tests control chunking, timing, broken UTF-8 and failures.
import http from 'node:http';

export function sseChatChunks(texts) {
    return texts.map((text) => `data: ${JSON.stringify({ choices: [{ delta: { content: text } }] })}\n\n`).concat('data: [DONE]\n\n');
}

export function sseGeminiChunks(texts) {
    return texts.map((text) => `data: ${JSON.stringify({ candidates: [{ content: { parts: [{ text }], role: 'model' } }] })}\r\n\r\n`);
}

export async function startFakeUpstream({ defaultScript } = {}) {
    const queue = [];
    const received = [];
    const server = http.createServer((request, response) => {
        const chunks = [];
        request.on('data', (chunk) => chunks.push(chunk));
        request.on('end', async () => {
            const body = Buffer.concat(chunks).toString('utf8');
            const entry = { method: request.method, url: request.url, headers: request.headers, body, lastWriteAt: 0 };
            received.push(entry);
            const script = queue.shift() || defaultScript || { status: 200, steps: sseChatChunks(['ok']) };
            let closed = false;
            response.on('close', () => { closed = true; });
            response.writeHead(script.status || 200, { 'Content-Type': script.contentType || 'text/event-stream' });
            for (const step of script.steps || []) {
                const { delay = 0, data } = typeof step === 'string' || Buffer.isBuffer(step) ? { data: step } : step;
                if (delay) await new Promise((resolve) => setTimeout(resolve, delay));
                if (closed) break;
                response.write(data);
                entry.lastWriteAt = Date.now(); // benchmarks time the page from the last piece
            }
            if (script.hang) return; // leave the answer open; the test decides when it ends
            response.end();
        });
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return {
        baseUrl: `http://127.0.0.1:${server.address().port}`,
        received,
        enqueue(script) { queue.push(script); },
        close: () => new Promise((resolve) => {
            server.closeAllConnections();
            server.close(resolve);
        }),
    };
}
