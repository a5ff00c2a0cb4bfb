// Image and file attachments against the real chat service (offline provider,
// pdftotext for PDF uploads), and against scripted replies where a case needs
// a reply the service never gives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServiceAndPage, waitForStore } from './harness/page-fixture.mjs';
import { makePdf } from './harness/pdf-writer.mjs';
import http from 'node:http';

const env = useServiceAndPage();

const UPLOAD_URL = () => `${env.service.baseUrl}/chat/uploadFile`;
const CORS = { 'Access-Control-Allow-Origin': 'http://marlin.localhost' };

// A fresh page whose alerts are answered and recorded, as are its uploads.
async function freshPage() {
    const opened = await env.fixture.open();
    await waitForStore(opened.page);
    opened.alerts = [];
    opened.page.on('dialog', (dialog) => {
        opened.alerts.push(dialog.message());
        dialog.accept().catch(() => {});
    });
    opened.uploads = [];
    opened.page.on('request', (request) => {
        if (request.url() === UPLOAD_URL()) opened.uploads.push(request);
    });
    return opened;
}

const attachments = (page) => page.evaluate(() => ({
    image: document.getElementById('imgBase').value,
    file: document.getElementById('fileContent').value,
    imageLit: document.getElementById('uploadButton').classList.contains('text-bg-primary'),
    fileLit: document.getElementById('uploadFileButton').classList.contains('text-bg-primary'),
}));

async function pickFile(page, name, mimeType, buffer) {
    const answered = page.waitForResponse((r) => r.url() === UPLOAD_URL()).catch(() => null);
    await page.setInputFiles('#file2', { name, mimeType, buffer: Buffer.from(buffer) });
    return answered;
}

const waitAlerts = (opened, count) => waitUntil(() => opened.alerts.length >= count);
async function waitUntil(check) {
    for (let i = 0; i < 200 && !check(); i++) await new Promise((resolve) => setTimeout(resolve, 25));
    assert.ok(check(), 'condition not reached');
}

// A loopback server that keeps the raw requests sent to it and accepts every upload.
async function startRecorder() {
    const received = [];
    const server = http.createServer((request, response) => {
        const chunks = [];
        request.on('data', (chunk) => chunks.push(chunk));
        request.on('end', () => {
            received.push({ method: request.method, headers: request.headers, body: Buffer.concat(chunks) });
            response.writeHead(200, { ...CORS, 'Content-Type': 'application/json' });
            response.end(JSON.stringify({ code: 1, message: 'ok', data: 'recorded' }));
        });
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return { url: `http://127.0.0.1:${server.address().port}/chat/uploadFile`, received, close: () => server.close() };
}

// The parts of a multipart body, read by hand: [{ headers, data }].
function multipartParts({ headers, body }) {
    const boundary = /boundary=(.+)$/.exec(headers['content-type'])[1];
    return body.toString('latin1').split(`--${boundary}`).slice(1, -1).map((chunk) => {
        const split = chunk.indexOf('\r\n\r\n');
        return { headers: chunk.slice(2, split), data: Buffer.from(chunk.slice(split + 4, -2), 'latin1') };
    });
}

test('a text file and a PDF are uploaded as one multipart field and their text is attached', async () => {
    const opened = await freshPage();
    const { page } = opened;
    const text = '第一行 notes\nsecond line <b>kept as text</b>\n';
    await pickFile(page, 'notes.txt', 'text/plain', Buffer.from(text, 'utf8'));
    await page.waitForFunction(() => document.getElementById('fileContent').value !== '');
    assert.deepEqual(await attachments(page), { image: '', file: text, imageLit: false, fileLit: true });

    assert.deepEqual(opened.alerts, []);

    // A later upload replaces the earlier text.
    await pickFile(page, 'report.pdf', 'application/pdf', makePdf(['Quarterly report (draft)', 'Total 42 units']));
    await page.waitForFunction(() => document.getElementById('fileContent').value.includes('Quarterly'));
    const pdf = await attachments(page);
    assert.deepEqual(pdf.file.split('\n').filter((line) => line.trim() !== ''),
        ['Quarterly report (draft)', 'Total 42 units']);
    assert.equal(pdf.fileLit, true);
    assert.deepEqual(opened.alerts, []);
});

test('the upload is one multipart field kimiFile with the file name and type, and no header of the page', async () => {
    const opened = await freshPage();
    const { page } = opened;
    const recorder = await startRecorder();
    try {
        await page.evaluate(() => { token = 'secret-key'; UUID = 'client-1'; });
        await page.route(UPLOAD_URL(), (route) => route.continue({ url: recorder.url }));
        const bytes = Buffer.from('名字 and bytes\r\n--not-a-boundary\n', 'utf8');
        await page.setInputFiles('#file2', { name: '报告 1.txt', mimeType: 'text/plain', buffer: bytes });
        await page.waitForFunction(() => document.getElementById('fileContent').value === 'recorded');
        assert.equal(recorder.received.length, 1);
        const [upload] = recorder.received;
        assert.equal(upload.method, 'POST');
        assert.equal(upload.headers['x-request-id'], undefined);
        assert.equal(upload.headers.cookie, undefined);
        assert.match(upload.headers['content-type'], /^multipart\/form-data; boundary=/);
        const parts = multipartParts(upload);
        assert.equal(parts.length, 1);
        assert.equal(parts[0].headers, 'Content-Disposition: form-data; name="kimiFile"; filename="报告 1.txt"\r\nContent-Type: text/plain'
            .replace('报告', Buffer.from('报告', 'utf8').toString('latin1')));
        assert.deepEqual(parts[0].data, bytes);
        assert.ok(!upload.body.includes('secret-key'));
    } finally {
        recorder.close();
    }
});

test('a refused upload shows the service message and keeps the earlier attachment', async () => {
    const opened = await freshPage();
    const { page } = opened;
    await pickFile(page, 'a.txt', 'text/plain', 'kept attachment');
    await page.waitForFunction(() => document.getElementById('fileContent').value !== '');
    const cases = [
        ['binary.bin', 'application/octet-stream', Buffer.from([0x89, 0x00, 0xff, 0x10]), '不支持该文件类型，请上传 UTF-8 文本文件或 PDF 文件'],
        ['empty.txt', 'text/plain', Buffer.alloc(0), '文件是空的'],
        ['broken.pdf', 'application/pdf', Buffer.from('%PDF-1.4\nnot really a pdf'), '无法读取该 PDF 文件'],
    ];
    for (const [name, type, bytes, message] of cases) {
        const before = opened.alerts.length;
        const response = await pickFile(page, name, type, bytes);
        assert.ok(response.status() >= 400, `${name}: ${response.status()}`);
        await waitAlerts(opened, before + 1);
        assert.equal(opened.alerts[before], message, name);
        assert.deepEqual(await attachments(page), { image: '', file: 'kept attachment', imageLit: false, fileLit: true }, name);
    }
});

test('replies that are no service reply, and failed requests, show the upload failure', async () => {
    const opened = await freshPage();
    const { page, consoleLines } = opened;
    await pickFile(page, 'a.txt', 'text/plain', 'earlier text');
    await page.waitForFunction(() => document.getElementById('fileContent').value !== '');
    const scripts = [
        { status: 502, contentType: 'text/html', body: '<html><body><h1>502 Bad Gateway</h1></body></html>' },
        { status: 200, contentType: 'text/html', body: '<!DOCTYPE html><p>maintenance</p>' },
        { status: 200, contentType: 'application/json', body: 'null' },
        { abort: true },
    ];
    await page.route(UPLOAD_URL(), (route) => {
        const script = scripts.shift();
        if (script.abort) return route.abort('connectionrefused');
        return route.fulfill({ status: script.status, headers: { ...CORS, 'Content-Type': script.contentType }, body: script.body });
    });
    for (let i = 1; i <= 4; i++) {
        await page.setInputFiles('#file2', { name: `f${i}.txt`, mimeType: 'text/plain', buffer: Buffer.from(`file ${i}`) });
        await waitAlerts(opened, i);
        assert.equal(opened.alerts[i - 1], '文件上传失败');
    }
    assert.equal(consoleLines.filter((l) => l.type === 'error' && l.text.startsWith('File upload failed: ')).length, 4);
    assert.deepEqual(await attachments(page), { image: '', file: 'earlier text', imageLit: false, fileLit: true });
});

test('the service verdict decides: code above 0 is a success whatever the status, and without data attaches nothing', async () => {
    const opened = await freshPage();
    const { page } = opened;
    const scripts = [
        { status: 500, body: { code: 1, message: 'ok', data: 'text from a 500' } },
        { status: 200, body: { code: 0, message: '拒绝了' } },
        { status: 200, body: { message: '没有代码' } },
        { status: 200, body: { code: 1, message: 'ok' } },
    ];
    await page.route(UPLOAD_URL(), (route) => {
        const script = scripts.shift();
        return route.fulfill({ status: script.status, headers: { ...CORS, 'Content-Type': 'application/json' }, body: JSON.stringify(script.body) });
    });
    const pick = (i) => page.setInputFiles('#file2', { name: `f${i}.txt`, mimeType: 'text/plain', buffer: Buffer.from(`f${i}`) });
    await pick(1);
    await page.waitForFunction(() => document.getElementById('fileContent').value !== '');
    assert.deepEqual(await attachments(page), { image: '', file: 'text from a 500', imageLit: false, fileLit: true });
    await pick(2);
    await waitAlerts(opened, 1);
    await pick(3);
    await waitAlerts(opened, 2);
    assert.deepEqual(opened.alerts, ['拒绝了', '没有代码']);
    assert.deepEqual(await attachments(page), { image: '', file: 'text from a 500', imageLit: false, fileLit: true });
    await pick(4);
    await page.waitForFunction(() => document.getElementById('fileContent').value === '');
    assert.deepEqual(await attachments(page), { image: '', file: '', imageLit: false, fileLit: false });
});

test('only the reply to the latest file pick is attached', async () => {
    const opened = await freshPage();
    const { page, consoleLines } = opened;
    let releaseFirst;
    const firstHeld = new Promise((resolve) => { releaseFirst = resolve; });
    let count = 0;
    await page.route(UPLOAD_URL(), async (route) => {
        if (++count === 1) {
            await firstHeld;
        }
        await route.continue();
    });
    await page.setInputFiles('#file2', { name: 'old.txt', mimeType: 'text/plain', buffer: Buffer.from('old pick') });
    await waitUntil(() => count === 1);
    await pickFile(page, 'new.txt', 'text/plain', 'new pick');
    await page.waitForFunction(() => document.getElementById('fileContent').value === 'new pick');
    releaseFirst();
    await waitUntil(() => consoleLines.some((l) => l.text === 'Upload reply for an earlier pick dropped'));
    assert.equal((await attachments(page)).file, 'new pick');
});

test('an image, or any file picked as the image, is attached as a data URL without a request', async () => {
    const opened = await freshPage();
    const { page } = opened;
    // A 1x1 PNG; the data URL is written out by hand.
    const png = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000' +
        '1f15c4890000000d4944415478da63f8cfc0f01f0005000201ff9a8d5e0a0000000049454e44ae426082', 'hex');
    const picks = [
        ['dot.png', 'image/png', png, 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP4z8DwHwAFAAIB/5qNXgoAAAAASUVORK5CYII='],
        ['notes.txt', 'text/plain', Buffer.from('hello'), 'data:text/plain;base64,aGVsbG8='],
    ];
    const requests = [];
    page.on('request', (request) => { if (request.url().startsWith(env.service.baseUrl)) requests.push(request.url()); });
    for (const [name, mimeType, buffer, dataUrl] of picks) {
        await page.setInputFiles('#file', { name, mimeType, buffer });
        await page.waitForFunction((want) => document.getElementById('imgBase').value === want, dataUrl);
        assert.deepEqual(await attachments(page), { image: dataUrl, file: '', imageLit: true, fileLit: false });
    }
    assert.deepEqual(requests, []);
});

test('a cancelled pick changes nothing', async () => {
    const opened = await freshPage();
    const { page } = opened;
    await page.setInputFiles('#file', { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('img') });
    await pickFile(page, 'b.txt', 'text/plain', 'file');
    await page.waitForFunction(() => document.getElementById('fileContent').value === 'file' &&
        document.getElementById('imgBase').value !== '');
    const before = await attachments(page);
    const uploads = opened.uploads.length;
    for (const picker of ['#file', '#file2']) await page.setInputFiles(picker, []);
    await page.waitForTimeout(300);
    assert.deepEqual(await attachments(page), before);
    assert.equal(opened.uploads.length, uploads);
    assert.deepEqual(opened.alerts, []);
});

test('both attachments travel with the next prompt only, and the question shows the file text first', async () => {
    const opened = await freshPage();
    const { page } = opened;
    const sent = [];
    page.on('request', (request) => {
        if (request.url() === `${env.service.baseUrl}/chat/sendChat`) sent.push(JSON.parse(request.postData()));
    });
    await page.click('#dropdownMenuButton');
    await page.click('a.dropdown-item[data-value="4"]');
    await page.locator('#uploadButton').waitFor({ state: 'visible' });
    await page.setInputFiles('#file', { name: 'x.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') });
    await pickFile(page, 'doc.txt', 'text/plain', 'ATTACHED FILE TEXT');
    await page.waitForFunction(() => document.getElementById('fileContent').value !== '' &&
        document.getElementById('imgBase').value !== '');

    await page.fill('#autoresizingTextarea', 'What is in it?');
    await page.click('#sendButton');
    await page.waitForFunction(() => !exchangeInProgress);
    assert.equal(sent.length, 1);
    assert.equal(sent[0].imgBase, 'data:text/plain;base64,aGVsbG8=');
    assert.equal(sent[0].fileContent, 'ATTACHED FILE TEXT');
    assert.equal(sent[0].model, '4');
    const question = await page.locator('#messages .message').first().locator('p').first().textContent();
    assert.equal(question, 'ATTACHED FILE TEXT\nWhat is in it?');
    assert.deepEqual(await attachments(page), { image: '', file: '', imageLit: false, fileLit: false });
    assert.deepEqual(await page.evaluate(() => [document.getElementById('file').files.length, document.getElementById('file2').files.length]), [0, 0]);

    await page.fill('#autoresizingTextarea', 'And now?');
    await page.click('#sendButton');
    await page.waitForFunction(() => !exchangeInProgress);
    assert.equal(sent.length, 2);
    assert.equal(sent[1].imgBase, '');
    assert.equal(sent[1].fileContent, '');
});
