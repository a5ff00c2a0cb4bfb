// The service session in Chromium against the real chat service, with a scripted stand-in for
// the host's window.host: a fake key store and id source that can fail on demand.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageFixture } from './harness/page-fixture.mjs';
import { startChatService } from './harness/chat-service.mjs';
import { PAGE_ORIGIN } from './harness/browser.mjs';

const NOTICE = '<p id="notice-line">今日公告</p><img src="x" onerror="window.noticeRan = true">';
let service;
let fixture;
before(async () => {
    service = await startChatService({ access: { mode: 'keys', keys: ['good-key'] }, info: { notice: NOTICE, app_version: '2.0.5' } });
    fixture = await startPageFixture({ serviceBase: service.baseUrl });
});
after(async () => {
    await fixture?.close();
    await service?.close();
});

// The bridge's contract: promises resolved with results, rejected with error texts. The fake's
// store and its record of calls live in the profile, so they outlast reloads.
function fakeHost(config) {
    const read = (k, d) => JSON.parse(localStorage.getItem(k) || JSON.stringify(d));
    const record = (name) => localStorage.setItem('fake:calls', JSON.stringify([...read('fake:calls', []), name]));
    const failing = (name) => (config.fail || []).includes(name.split(':')[0]);
    const answer = (name, value) => {
        record(name);
        return failing(name) ? Promise.reject(name + ' failed in the fake') : Promise.resolve(value);
    };
    window.host = {
        main: { App: { Greet: (n) => answer('Greet', 'Hello ' + n + ", It's show time!") } },
        controllers: {
            SessionsController: { GetUUID: () => answer('GetUUID', config.uuid || '0b7c2c6e-6f8e-4a43-9d3e-4a5b6c7d8e9f') },
            KeyStoreController: {
                SaveKey(key) {
                    if (!failing('SaveKey')) localStorage.setItem('fake:key', key);
                    return answer('SaveKey:' + key, null);
                },
                LoadKey() {
                    const delay = config.loadDelay || 0;
                    return new Promise((r) => setTimeout(r, delay)).then(() => answer('LoadKey', localStorage.getItem('fake:key') || ''));
                },
                ForgetKey() {
                    if (!failing('ForgetKey')) localStorage.removeItem('fake:key');
                    return answer('ForgetKey', null);
                },
            },
        },
    };
}

// A fresh profile; `storage` is written before the page's first start, `host` configures the fake
// (null: no host at all, as in a browser).
async function open({ host = {}, storage = {}, route } = {}) {
    const context = await fixture.browser.newContext({ viewport: { width: 1400, height: 868 } });
    await context.addInitScript((s) => {
        if (sessionStorage.getItem('fake:seeded')) return;
        sessionStorage.setItem('fake:seeded', '1');
        for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    }, storage);
    if (host) await context.addInitScript(fakeHost, host);
    const page = await context.newPage();
    const consoleLines = [];
    page.on('console', (m) => consoleLines.push({ type: m.type(), text: m.text() }));
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    const infoHeaders = [];
    page.on('request', (r) => {
        if (r.url() === service.baseUrl + '/getInfo') infoHeaders.push(r.headers()['x-request-id']);
    });
    if (route) await route(page);
    await page.goto(PAGE_ORIGIN + '/');
    const calls = () => page.evaluate(() => JSON.parse(localStorage.getItem('fake:calls') || '[]'));
    return { context, page, consoleLines, pageErrors, infoHeaders, calls };
}

// The notice opens at every start and covers the page until closed.
async function closeNotice(page) {
    await page.waitForSelector('#announcementModal.show');
    await page.click('#announcementModal .btn-close');
    await page.waitForSelector('.modal-backdrop', { state: 'detached' });
}
const boxes = (page) => page.$$eval('.token', (list) => list.map((b) => ({ value: b.value, placeholder: b.placeholder, disabled: b.disabled })));
const messageBox = (page) => page.waitForSelector('.layui-layer-content').then((e) => e.textContent());
const STORED = { value: '', placeholder: '当前密钥以保存，无需输入', disabled: true };
const ENABLED = { value: '', placeholder: '请输入GPT密钥', disabled: false };

test('client id: asked once per profile, "null" until it arrives, the stored id afterwards', async () => {
    const s = await open();
    await s.page.waitForFunction(() => UUID === '0b7c2c6e-6f8e-4a43-9d3e-4a5b6c7d8e9f');
    assert.equal(await s.page.evaluate(() => localStorage.getItem('UUID')), '0b7c2c6e-6f8e-4a43-9d3e-4a5b6c7d8e9f');
    await s.page.waitForFunction(() => document.getElementById('currentAppVersion').textContent === '2.0.5');
    assert.deepEqual(s.infoHeaders, ['null']);
    await s.page.reload();
    await s.page.waitForFunction(() => document.getElementById('currentAppVersion').textContent === '2.0.5');
    assert.deepEqual(s.infoHeaders, ['null', '0b7c2c6e-6f8e-4a43-9d3e-4a5b6c7d8e9f']);
    assert.deepEqual((await s.calls()).filter((c) => c === 'GetUUID'), ['GetUUID']);
    await s.context.close();

    // An empty stored id counts as none; a failing id source leaves a console error and no id.
    const empty = await open({ storage: { UUID: '' }, host: { uuid: '11111111-2222-4333-8444-555555555555' } });
    await empty.page.waitForFunction(() => UUID === '11111111-2222-4333-8444-555555555555');
    await empty.context.close();
    const failing = await open({ host: { fail: ['GetUUID'] } });
    await failing.page.waitForFunction(() => typeof startServiceSession === 'function');
    await failing.page.waitForTimeout(300);
    assert.equal(await failing.page.evaluate(() => UUID), null);
    assert.ok(failing.consoleLines.some((l) => l.type === 'error' && /host/.test(l.text) && /GetUUID failed/.test(l.text)));
    await failing.context.close();
});

test('stored key: the legacy local-storage key is handed over, then restored from the key store', async () => {
    const s = await open({ storage: { token: 'old-key' } });
    assert.deepEqual(await boxes(s.page), [STORED, STORED]);
    assert.equal(await s.page.evaluate(() => token), 'old-key');
    await s.page.waitForFunction(() => localStorage.getItem('token') === null);
    assert.deepEqual(await s.calls(), ['GetUUID', 'SaveKey:old-key']);
    await s.page.reload();
    await s.page.waitForFunction(() => token === 'old-key');
    assert.deepEqual(await boxes(s.page), [STORED, STORED]);
    assert.ok((await s.calls()).includes('LoadKey'));
    await s.context.close();

    // A failed handover keeps the key in use and in local storage for the next start.
    const f = await open({ storage: { token: 'old-key' }, host: { fail: ['SaveKey'] } });
    await f.page.waitForTimeout(300);
    assert.equal(await f.page.evaluate(() => [token, localStorage.getItem('token')].join()), 'old-key,old-key');
    assert.deepEqual(await boxes(f.page), [STORED, STORED]);
    await f.context.close();

    // A key typed before a slow LoadKey answers wins; without a host the boxes stay enabled. The answer
    // comes late enough for a page that starts slowly on a busy machine to be typed into first.
    const slow = await open({ storage: { 'fake:key': 'kept' }, host: { loadDelay: 15000 } });
    await closeNotice(slow.page);
    await slow.page.fill('.token >> visible=true', 'typed');
    await slow.page.waitForFunction(() => JSON.parse(localStorage.getItem('fake:calls')).includes('LoadKey'));
    assert.equal(await slow.page.evaluate(() => token), 'typed');
    await slow.context.close();
    const none = await open({ host: null });
    await none.page.waitForTimeout(300);
    assert.deepEqual(await boxes(none.page), [ENABLED, ENABLED]);
    assert.deepEqual(none.pageErrors, []);
    await none.context.close();
});

test('save: the service decides, the key store keeps an accepted key, failures say so', async () => {
    const s = await open();
    const bodies = [];
    s.page.on('request', (r) => { if (r.url().endsWith('/chat/setTokenCookie')) bodies.push(r.postData()); });
    await closeNotice(s.page);
    await s.page.click('.saveToken >> visible=true');
    assert.equal(await messageBox(s.page), '请输入密钥');  // the service's message for an empty key
    assert.deepEqual(bodies, ['{"token":""}']);
    await s.page.click('.layui-layer-btn0');
    await s.page.waitForSelector('.layui-layer-content', { state: 'detached' });
    await s.page.fill('.token >> visible=true', 'good-key');
    await s.page.click('.saveToken >> visible=true');
    assert.equal(await messageBox(s.page), '密钥保存成功');
    assert.ok((await s.calls()).includes('SaveKey:good-key'));
    assert.deepEqual(await boxes(s.page).then((b) => b.map((x) => x.disabled)), [false, false]);
    await s.context.close();

    // An HTML reply, and a failing key store, both give the failure text.
    const html = await open({
        route: (page) => page.route(service.baseUrl + '/chat/setTokenCookie', (r) => r.fulfill({
            status: 502, headers: { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'text/html' }, body: '<html>bad gateway</html>' })),
    });
    await closeNotice(html.page);
    await html.page.click('.saveToken >> visible=true');
    assert.equal(await messageBox(html.page), '密钥保存失败');
    await html.context.close();
    const broken = await open({ host: { fail: ['SaveKey'] } });
    await closeNotice(broken.page);
    await broken.page.fill('.token >> visible=true', 'good-key');
    await broken.page.click('.saveToken >> visible=true');
    assert.equal(await messageBox(broken.page), '密钥保存失败');
    await broken.context.close();
});

test('cancel: an accepted cancellation forgets the key and reloads into empty, enabled boxes', async () => {
    const s = await open({ storage: { 'fake:key': 'kept-key' } });
    await s.page.waitForFunction(() => token === 'kept-key');
    await closeNotice(s.page);
    const reloaded = s.page.waitForEvent('load');
    await s.page.click('.cancelSave >> visible=true');
    await reloaded;
    await s.page.waitForFunction(() => typeof startServiceSession === 'function' && document.readyState === 'complete');
    await s.page.waitForTimeout(300);
    assert.deepEqual(await boxes(s.page), [ENABLED, ENABLED]);
    assert.equal(await s.page.evaluate(() => [token, localStorage.getItem('fake:key')].join()), ',');
    assert.ok((await s.calls()).includes('ForgetKey'));
    await s.context.close();

    // The message before the reload, seen with the reload held back by a failing ForgetKey.
    const f = await open({ host: { fail: ['ForgetKey'] } });
    await closeNotice(f.page);
    await f.page.click('.cancelSave >> visible=true');
    assert.equal(await messageBox(f.page), '密钥取消保存失败');
    await f.context.close();
    // A refused cancellation shows the service's message as text, never as markup.
    const refused = await open({
        route: (page) => page.route(service.baseUrl + '/chat/delTokenCookie', (r) => r.fulfill({
            headers: { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'application/json' },
            body: JSON.stringify({ code: 0, message: '<b>不行</b>' }) })),
    });
    await closeNotice(refused.page);
    await refused.page.click('.cancelSave >> visible=true');
    assert.equal(await messageBox(refused.page), '<b>不行</b>');
    await refused.context.close();
});

test('service info: notice (sanitised), counters, version and update line; the modal at every start', async () => {
    const s = await open();
    await s.page.waitForFunction(() => document.getElementById('currentAppVersion').textContent === '2.0.5');
    // The notice's own paragraph is shown; service markup keeps no id of its own.
    assert.equal(await s.page.textContent('#modal-value > p'), '今日公告');
    assert.equal(await s.page.evaluate(() => document.querySelector('#modal-value [id]')), null);
    assert.equal(await s.page.evaluate(() => window.noticeRan === undefined && !document.querySelector('#modal-value [onerror]')), true);
    assert.equal(await s.page.textContent('#version'), '');
    assert.equal(await s.page.textContent('#gpt3_num'), '0');
    await s.page.waitForSelector('#announcementModal.show');
    await s.page.keyboard.press('Escape');
    await s.page.waitForTimeout(500);
    assert.equal(await s.page.isVisible('#announcementModal'), true);
    await s.context.close();

    const cases = [
        [{ app_version: '2.0.6', gpt3: 1, gpt4: 2, state: null }, '有新版本，请前往官网下载更新', '1', ''],
        [{ app_version: 205, gpt3: 1, gpt4: 2, state: 'x' }, '有新版本，请前往官网下载更新', '1', 'x'],
        [{ gpt4: 2, state: 'y' }, '有新版本，请前往官网下载更新', 'undefined', 'y'],
        [{ app_version: '2.0.5', gpt4: 2 }, '', 'undefined', 'undefined'],
    ];
    for (const [info, line, gpt3, notice] of cases) {
        const c = await open({
            route: (page) => page.route(service.baseUrl + '/getInfo', (r) => r.fulfill({
                headers: { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'application/json' }, body: JSON.stringify(info) })),
        });
        await c.page.waitForFunction(() => document.getElementById('currentAppVersion').textContent === '2.0.5');
        assert.deepEqual([await c.page.textContent('#version'), await c.page.textContent('#gpt3_num'), await c.page.textContent('#modal-value')],
            [line, gpt3, notice], JSON.stringify(info));
        await c.context.close();
    }

    // The service down: the modal opens, its body and the counters stay empty.
    const down = await open({ route: (page) => page.route(service.baseUrl + '/getInfo', (r) => r.abort()) });
    await down.page.waitForSelector('#announcementModal.show');
    await down.page.waitForTimeout(300);
    assert.deepEqual([await down.page.textContent('#modal-value'), await down.page.textContent('#currentAppVersion')], ['', '']);
    await down.context.close();
});

test('online users: both counts follow userNum; other messages leave them; the socket is the service\'s', async () => {
    // The real service's socket over ws:// on plain-HTTP loopback.
    const real = await open();
    await real.page.waitForFunction(() => document.getElementById('userNum').textContent !== '');
    assert.match(await real.page.textContent('#userNum'), /^\d+$/);
    assert.equal(await real.page.textContent('#userNum2'), await real.page.textContent('#userNum'));
    await real.context.close();

    let socket;
    const s = await open({
        route: (page) => page.routeWebSocket(service.baseUrl.replace(/^http/, 'ws') + '/wss', (ws) => { socket = ws; }),
    });
    await s.page.waitForFunction(() => ws.readyState === 1);
    const counts = () => s.page.evaluate(() => ['userNum', 'userNum2'].map((id) => document.getElementById(id).textContent).join('|'));
    const steps = [['{"userNum":3}', '3|3'], ['{"other":1}', '3|3'], ['not json', '3|3'], ['{"userNum":5}', '5|5'],
        ['{"userNum":8}', '8|8'], ['{"userNum":null}', '|']];
    for (const [message, want] of steps) {
        socket.send(message);
        await s.page.waitForTimeout(100);
        assert.equal(await counts(), want, message);
    }
    assert.equal(s.pageErrors.length, 1);  // the message that is not JSON
    assert.ok(s.consoleLines.some((l) => l.text === '{"other":1}'));
    await s.context.close();
});

test('the host\'s bridge scripts in a browser: "Unsupported Platform", no window.host, and the session still starts', async () => {
    const bridge = new URL('../../host/bridge/', import.meta.url);
    const fs = await import('node:fs');
    const transport = fs.readFileSync(new URL('transport.js', bridge), 'utf8');
    const namespace = fs.readFileSync(new URL('namespace.js', bridge), 'utf8');
    const s = await open({
        host: null,
        route: (page) => page.route(PAGE_ORIGIN + '/', async (r) => {
            const stored = await (await fetch(`http://127.0.0.1:${fixture.server.port}/`)).text();
            const html = stored.replace('<head>', `<head><script>${transport}</script><script>${namespace}</script>`);
            await r.fulfill({ contentType: 'text/html; charset=utf-8', body: html });
        }),
    });
    await s.page.waitForFunction(() => document.readyState === 'complete');
    assert.ok(s.consoleLines.some((l) => l.text === 'Unsupported Platform'));
    assert.deepEqual(await s.page.evaluate(() => [typeof window.host, typeof window.marlinTransport, 'marlinMethodTable' in window]),
        ['undefined', 'undefined', false]);
    await s.page.waitForSelector('#announcementModal.show');
    assert.deepEqual(await boxes(s.page), [ENABLED, ENABLED]);
    // Nothing of the missing host surfaces as an exception.
    assert.deepEqual(s.pageErrors.filter((e) => !/Failed to fetch/.test(e)), []);
    await s.context.close();
});
