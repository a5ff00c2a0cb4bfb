// One static server and one Chromium per test file; a fresh profile per page.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { startStaticServer } from '../../tools/static-server.mjs';
import { launchBrowser, openPage, isSessionRejection } from './browser.mjs';
import { startChatService } from './chat-service.mjs';

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// The tree CTest names, or one assembled now for a run outside CTest.
function pageTree() {
    if (process.env.MARLIN_PAGE_TREE) return process.env.MARLIN_PAGE_TREE;
    const out = path.join(os.tmpdir(), `marlin-page-tree-${process.pid}`);
    execFileSync(process.execPath, [path.join(frontend, 'tools', 'assemble.mjs'), '--out', out], { stdio: 'inherit' });
    return out;
}

// `serviceBase` points the page at a chat service the test started itself.
export async function startPageFixture({ serviceBase = 'http://127.0.0.1:9', fakeMicrophoneFile } = {}) {
    const root = pageTree();
    const settings = fs.readFileSync(path.join(root, 'app', 'settings.js'), 'utf8')
        .replace(/"serviceBase":"[^"]*"/, `"serviceBase":${JSON.stringify(serviceBase)}`)
        .replace(/"socketBase":"[^"]*"/, `"socketBase":${JSON.stringify(serviceBase.replace(/^http/, 'ws'))}`);
    const server = await startStaticServer(root, { overrides: { '/app/settings.js': settings } });
    const browser = await launchBrowser({ pagePort: server.port, fakeMicrophoneFile });
    const contexts = [];
    return {
        root,
        server,
        browser,
        async open(options = {}) {
            const opened = await openPage(browser, options);
            contexts.push(opened.context);
            return opened;
        },
        async close() {
            for (const context of contexts) await context.close().catch(() => {});
            await browser.close();
            await server.close();
        },
    };
}

// The real chat service and a page fixture pointed at it, started before the
// file's tests and stopped after them; both are on the returned object by then.
export function useServiceAndPage() {
    const env = { service: undefined, fixture: undefined };
    before(async () => {
        env.service = await startChatService();
        env.fixture = await startPageFixture({ serviceBase: env.service.baseUrl });
    });
    after(async () => {
        await env.fixture?.close();
        await env.service?.close();
    });
    return env;
}

// Waits until the store has opened (the page logs it) so store calls are safe.
export async function waitForStore(page) {
    await page.waitForFunction(() => typeof db !== 'undefined' && db !== undefined);
}

// A fresh page whose typesetter script is held back until release() is
// called, for what the page does before MathJax has loaded.
export async function openWithTypesetterHeld(browser) {
    const context = await browser.newContext();
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await context.route('**/public/MathJax/tex-mml-chtml.js', async (route) => {
        await held;
        await route.continue();
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => {
        if (!isSessionRejection(error)) errors.push(error);
    });
    await page.goto('http://marlin.localhost/', { waitUntil: 'domcontentloaded' });
    return { context, page, errors, release };
}
