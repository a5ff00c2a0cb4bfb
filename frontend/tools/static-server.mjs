// Serves a page tree on loopback (page tests, and ./run without a desktop), answering GET only.
// `overrides` maps URL paths to replacement bodies (the tests point the
// page's settings script at their own chat service this way).
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';

const TYPES = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.json': 'application/json',
    '.svg': 'image/svg+xml',
    '.png': 'image/png',
    '.gif': 'image/gif',
    '.woff': 'font/woff',
    '.woff2': 'font/woff2',
    '.wav': 'audio/wav',
};

export async function startStaticServer(root, { overrides = {}, port = 0 } = {}) {
    const resolvedRoot = path.resolve(root);
    const requests = [];
    const server = http.createServer((request, response) => {
        const url = new URL(request.url, 'http://placeholder');
        let pathname = decodeURIComponent(url.pathname);
        requests.push(pathname);
        if (request.method !== 'GET') {
            response.writeHead(405).end();
            return;
        }
        if (pathname.endsWith('/')) pathname += 'index.html';
        if (Object.hasOwn(overrides, pathname)) {
            const body = overrides[pathname];
            response.writeHead(200, { 'Content-Type': TYPES[path.extname(pathname)] || 'application/octet-stream' });
            response.end(body);
            return;
        }
        const file = path.resolve(resolvedRoot, '.' + pathname);
        if (!file.startsWith(resolvedRoot + path.sep)) {
            response.writeHead(404).end();
            return;
        }
        fs.readFile(file, (error, data) => {
            if (error) {
                response.writeHead(404).end();
                return;
            }
            response.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
            response.end(data);
        });
    });
    await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', resolve);
    });
    return {
        port: server.address().port,
        requests,
        close: () => new Promise((resolve) => {
            server.closeAllConnections();
            server.close(resolve);
        }),
    };
}
