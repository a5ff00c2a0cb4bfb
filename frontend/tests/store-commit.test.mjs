// Store writes are reported when their transaction commits, not when their
// request succeeds: with the origin's storage quota cut down, the commit fails
// after the request has already succeeded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startPageFixture, waitForStore } from './harness/page-fixture.mjs';
import { PAGE_ORIGIN } from './harness/browser.mjs';

let fixture;
before(async () => { fixture = await startPageFixture(); });
after(async () => { await fixture.close(); });

const exchange = (question, reply) => [{ content: question, role: 'user' }, { content: reply, role: 'assistant' }];
const settle = (page) => page.evaluate(() => readConversation(-1));
const storeLines = (lines) => lines.filter((l) => /conversation/i.test(l.text) && !/^Database/.test(l.text))
    .map((l) => `${l.type}: ${l.text}`);

async function waitForLine(lines, text) {
    for (let i = 0; i < 200 && !lines.some((l) => l.text === text); i++) await new Promise((resolve) => setTimeout(resolve, 25));
}

test('a write refused at commit logs its error and no success; a write with room logs its success', async () => {
    const { page, context, consoleLines } = await fixture.open();
    await waitForStore(page);
    // The store reads the quota once, so it is cut before the first write:
    // room for a small record, none for a big one.
    const { usage } = await page.evaluate(() => navigator.storage.estimate());
    const cdp = await context.newCDPSession(page);
    await cdp.send('Storage.overrideQuotaForOrigin', { origin: PAGE_ORIGIN, quotaSize: usage + 128 * 1024 });
    consoleLines.length = 0;
    const existing = await page.evaluate((pair) => addConversation(pair, '3'), exchange('small', 'record'));
    await page.evaluate(({ pair, id }) => updateConversation(pair, id), { pair: exchange('small', 'again'), id: existing });
    await waitForLine(consoleLines, 'Conversation updated successfully');
    await settle(page);
    assert.deepEqual(storeLines(consoleLines), ['log: Conversation added successfully', 'log: Conversation updated successfully']);
    consoleLines.length = 0;

    // Random text, since the store compresses what it keeps.
    const big = crypto.randomBytes(384 * 1024).toString('base64');
    // Each request itself succeeds; only the commit runs out of room.
    await page.evaluate(({ pair, id }) => {
        const results = [];
        for (const name of ['add', 'put']) {
            const original = IDBObjectStore.prototype[name];
            IDBObjectStore.prototype[name] = function (...args) {
                const request = original.apply(this, args);
                request.addEventListener('success', () => results.push(name + ' request succeeded'));
                return request;
            };
        }
        window.requestResults = results;
        addConversation(pair, '3');
        updateConversation(pair, id);
    }, { pair: exchange('big', big), id: existing });
    await waitForLine(consoleLines, 'Error updating conversation: QuotaExceededError');
    await settle(page);
    assert.deepEqual(await page.evaluate(() => window.requestResults.slice().sort()), ['add request succeeded', 'put request succeeded']);
    assert.deepEqual(storeLines(consoleLines), [
        'error: Error adding conversation: QuotaExceededError',
        'error: Error updating conversation: QuotaExceededError',
    ]);
    const stored = await page.evaluate(async (id) => ({
        records: (await getConversationsByModelName('3')).length,
        messages: (await readConversation(id)).content.length,
    }), existing);
    assert.deepEqual(stored, { records: 1, messages: 4 });
});

test('an update of a missing conversation logs that and no success', async () => {
    const { page, consoleLines } = await fixture.open();
    await waitForStore(page);
    consoleLines.length = 0;
    await page.evaluate((pair) => updateConversation(pair, 424242), exchange('q', 'a'));
    await settle(page);
    assert.deepEqual(storeLines(consoleLines), ['log: No conversation found with conversationId: 424242']);
});
