// The page's content policy: what the assembler writes from the settings, and
// what the browser then refuses in the real page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { startPageFixture, waitForStore } from './harness/page-fixture.mjs';

const assembler = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'tools', 'assemble.mjs');

let fixture;
before(async () => { fixture = await startPageFixture(); });
after(async () => { await fixture?.close(); });

function assemble(settings) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'marlin-policy-'));
    const file = path.join(folder, 'settings.json');
    fs.writeFileSync(file, JSON.stringify(settings));
    const run = spawnSync(process.execPath, [assembler, '--out', path.join(folder, 'tree'), '--settings', file], { encoding: 'utf8' });
    const index = run.status === 0 ? fs.readFileSync(path.join(folder, 'tree', 'index.html'), 'utf8') : '';
    fs.rmSync(folder, { recursive: true, force: true });
    return { status: run.status, stderr: run.stderr, index };
}

function policyOf(index) {
    const found = index.match(/<meta http-equiv="Content-Security-Policy" content="([^"]*)">/);
    return found && found[1];
}

test('the policy is made from the settings', () => {
    const cases = [
        {
            settings: { serviceBase: 'https://chat.example.test/api/', speechService: 'wss://speech.example.test', statistics: null },
            policy: "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; " +
                "img-src 'self' https: data: blob:; media-src 'self' blob:; " +
                "connect-src 'self' https://chat.example.test/api/ wss://chat.example.test/api/ wss://speech.example.test; " +
                "worker-src 'self'; frame-src 'none'; child-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'",
        },
        {
            settings: {
                serviceBase: 'http://127.0.0.1:8790', speechService: 'ws://127.0.0.1:*',
                statistics: { scriptUrl: 'https://stats.example.test/count.js?site=7', queueName: '_q' },
            },
            policy: "default-src 'none'; script-src 'self' https://stats.example.test; style-src 'self' 'unsafe-inline'; " +
                "font-src 'self'; img-src 'self' https: data: blob:; media-src 'self' blob:; " +
                "connect-src 'self' http://127.0.0.1:8790/ ws://127.0.0.1:8790/ ws://127.0.0.1:*; " +
                "worker-src 'self'; frame-src 'none'; child-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'",
        },
    ];
    for (const { settings, policy } of cases) {
        const built = assemble(settings);
        assert.equal(built.status, 0, built.stderr);
        assert.equal(policyOf(built.index), policy, JSON.stringify(settings));
        // Ahead of everything the policy governs: the first element after the character set.
        assert.match(built.index, /<head>\s*<meta charset="UTF-8">\s*<meta http-equiv="Content-Security-Policy"/);
    }
    // A speech service that could widen the policy beyond one socket address is refused.
    for (const speechService of ['ws://a.test/path', "ws://a.test 'unsafe-eval'", 'ws://a.test;script-src *', 'https://a.test', '*', 42]) {
        const built = assemble({ speechService });
        assert.notEqual(built.status, 0, String(speechService));
        assert.match(built.stderr, /speechService/);
    }
});

// Run as a script file of the page's own origin, which the policy allows: the
// browser's tooling evaluates its own code past the policy.
const PROBE = `(async () => {
    window.ran = [];
    const tried = {};
    const holder = document.createElement('div');
    document.body.appendChild(holder);
    const inline = document.createElement('script');
    inline.textContent = 'window.ran.push("inline script")';
    holder.appendChild(inline);
    holder.insertAdjacentHTML('beforeend', '<img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" onload="window.ran.push(1)">' +
        '<a id="script-link" href="javascript:window.ran.push(2)">x</a>');
    holder.querySelector('#script-link').click();
    for (const [name, attempt] of [['eval', () => eval('1 + 1')], ['Function', () => new Function('return 1')()]]) {
        try {
            attempt();
            tried[name] = 'ran';
        } catch (error) {
            tried[name] = error.name;
        }
    }
    setTimeout('window.ran.push(3)', 0);
    const frame = document.createElement('iframe');
    frame.src = '/index.html';
    holder.appendChild(frame);
    const object = document.createElement('object');
    object.data = '/index.html';
    holder.appendChild(object);
    try {
        await fetch('http://localhost:1/');
        tried.fetch = 'sent';
    } catch (error) {
        tried.fetch = error.name;
    }
    await new Promise((resolve) => setTimeout(resolve, 500));
    let framed;
    try {
        framed = frame.contentDocument ? frame.contentDocument.querySelectorAll('script').length : 'no document';
    } catch (error) {
        framed = 'no document';
    }
    window.probed = { ran: window.ran, tried, framed, location: location.href };
})();`;

test('the page runs no inline script, handler, javascript: address, eval or frame', async () => {
    const { page, context, pageErrors } = await fixture.open();
    await waitForStore(page);
    await context.route('http://marlin.localhost/policy-probe.js', (route) => route.fulfill({ contentType: 'text/javascript', body: PROBE }));
    await page.evaluate(() => {
        const script = document.createElement('script');
        script.src = '/policy-probe.js';
        document.body.appendChild(script);
    });
    await page.waitForFunction(() => window.probed);
    assert.deepEqual(await page.evaluate(() => window.probed), {
        ran: [], tried: { eval: 'EvalError', Function: 'EvalError', fetch: 'TypeError' }, framed: 'no document', location: 'http://marlin.localhost/',
    });
    assert.deepEqual(pageErrors.map(String), []);
    // Each refusal was the policy's, reported by the browser.
    const refused = fixture.takePolicyViolations().join('\n');
    for (const what of ['inline script', 'inline event handler', 'JavaScript URL', 'unsafe-eval', 'frame-src', 'object-src', 'connect-src']) {
        assert.match(refused, new RegExp(what));
    }
});
