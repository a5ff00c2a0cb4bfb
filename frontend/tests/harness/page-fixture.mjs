// One static server and one Chromium per test file; a fresh profile per page.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { startStaticServer } from '../../tools/static-server.mjs';
import { launchBrowser, openPage, isSessionRejection, isExpectedRefusal } from './browser.mjs';
import { startChatService } from './chat-service.mjs';

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// The tree CTest names, or one assembled now for a run outside CTest.
function pageTree() {
    if (process.env.MARLIN_PAGE_TREE) return process.env.MARLIN_PAGE_TREE;
    const out = path.join(os.tmpdir(), `marlin-page-tree-${process.pid}`);
    execFileSync(process.execPath, [path.join(frontend, 'tools', 'assemble.mjs'), '--out', out], { stdio: 'inherit' });
    return out;
}

// The tree's settings script and its index, whose content policy names the
// build's chat service, pointed at `serviceBase` instead; `speechService`, when
// given, takes the place of the policy's speech service.
function pointedTree(root, serviceBase, speechService) {
    const read = (name) => fs.readFileSync(path.join(root, name), 'utf8');
    const settings = read('app/settings.js');
    const built = JSON.parse(settings.match(/"serviceBase":("[^"]*")/)[1]);
    const socket = (base) => base.replace(/^http/, 'ws');
    const sources = new Map([[`${built}/`, `${serviceBase}/`], [`${socket(built)}/`, `${socket(serviceBase)}/`]]);
    const connect = (directive) => directive.split(' ').map((source, index) => {
        if (index === 0 || source === "'self'") return source;
        return sources.get(source) ?? speechService ?? source;
    }).join(' ');
    let found = false;
    const index = read('index.html').replace(/(<meta http-equiv="Content-Security-Policy" content=")([^"]*)"/, (all, head, policy) => {
        found = true;
        return head + policy.split('; ').map((d) => (d.startsWith('connect-src ') ? connect(d) : d)).join('; ') + '"';
    });
    if (!found) throw new Error(`${root}/index.html holds no content policy`);
    return {
        '/app/settings.js': settings
            .replace(/"serviceBase":"[^"]*"/, `"serviceBase":${JSON.stringify(serviceBase)}`)
            .replace(/"socketBase":"[^"]*"/, `"socketBase":${JSON.stringify(socket(serviceBase))}`),
        '/index.html': index,
    };
}

// What the browser reports when the page's content policy refuses something.
export function isPolicyViolation(text, url = '') {
    return !isExpectedRefusal(text, url) && /Content Security Policy/.test(text);
}

// `serviceBase` points the page at a chat service the test started itself.
// Every refusal of the content policy in any of the fixture's pages fails the
// test file when the fixture closes, unless a test took it (takePolicyViolations).
export async function startPageFixture({ serviceBase = 'http://127.0.0.1:9', speechService, fakeMicrophoneFile } = {}) {
    const root = pageTree();
    const server = await startStaticServer(root, { overrides: pointedTree(root, serviceBase, speechService) });
    const browser = await launchBrowser({ pagePort: server.port, fakeMicrophoneFile });
    let violations = [];
    const newContext = browser.newContext.bind(browser);
    browser.newContext = async (...args) => {
        const context = await newContext(...args);
        context.on('console', (message) => {
            if (isPolicyViolation(message.text(), message.location().url)) violations.push(`${message.location().url}: ${message.text()}`);
        });
        return context;
    };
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
        takePolicyViolations() {
            const taken = violations;
            violations = [];
            return taken;
        },
        async close() {
            for (const context of contexts) await context.close().catch(() => {});
            await browser.close();
            await server.close();
            if (violations.length) throw new Error(`The content policy refused:\n${violations.join('\n')}`);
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
        try {
            await env.fixture?.close();
        } finally {
            await env.service?.close();
        }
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
