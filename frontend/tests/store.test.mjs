// The conversation store over a real IndexedDB, a fresh profile per case.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageFixture, waitForStore } from './harness/page-fixture.mjs';

let fixture;
before(async () => { fixture = await startPageFixture(); });
after(async () => { await fixture.close(); });

async function freshStore() {
    const opened = await fixture.open();
    await waitForStore(opened.page);
    return opened;
}

test('a new profile opens the store, gives id 1 first and finds nothing for any code', async () => {
    const { page, consoleLines } = await freshStore();
    assert.ok(consoleLines.some((l) => l.type === 'log' && l.text === 'Database opened successfully'));
    const found = await page.evaluate(() => hasConversationWithModelName('claude'));
    assert.deepEqual(found, { isHave: false, data: '' });
    assert.ok(consoleLines.some((l) => l.text === 'No conversation found with modelName: claude'));
    const record = await page.evaluate(async () => {
        const conversationId = addConversation([{ content: 'q', role: 'user' }, { content: 'a', role: 'assistant' }], '3');
        return { returned: conversationId, stored: await readConversation(conversationId) };
    });
    assert.equal(record.stored.id, 1);
    assert.equal(record.stored.conversationId, record.returned);
    assert.deepEqual(Object.keys(record.stored).sort(), ['content', 'conversationId', 'id', 'modelName']);
    const layout = await page.evaluate(() => {
        const store = db.transaction(['conversations']).objectStore('conversations');
        return {
            version: db.version,
            keyPath: store.keyPath,
            autoIncrement: store.autoIncrement,
            indexes: [...store.indexNames].map((name) => {
                const index = store.index(name);
                return [name, index.keyPath, index.unique, index.multiEntry];
            }),
        };
    });
    assert.deepEqual(layout, {
        version: 1, keyPath: 'id', autoIncrement: true,
        indexes: [['content', 'content', false, false], ['conversationId', 'conversationId', true, false],
            ['modelName', 'modelName', false, false]],
    });
    assert.ok(consoleLines.some((l) => l.text === 'Conversation added successfully'));
});

test('latest is the last created, listing oldest first, ids never reused', async () => {
    const { page } = await freshStore();
    const result = await page.evaluate(async (pairs) => {
        const ids = pairs.map(([q, a]) => addConversation([{ content: q, role: 'user' }, { content: a, role: 'assistant' }], 'claude'));
        updateConversation([{ content: 'A2', role: 'user' }, { content: 'A2 reply', role: 'assistant' }], ids[0]);
        const latest = await hasConversationWithModelName('claude');
        const listing = await getConversationsByModelName('claude');
        await deleteConversation(ids[2]);
        const afterDelete = await hasConversationWithModelName('claude');
        const next = addConversation([{ content: 'D', role: 'user' }, { content: 'd', role: 'assistant' }], 'claude');
        const nextRecord = await readConversation(next);
        return {
            latest: latest.data.content[0].content,
            listing: listing.map((r) => [r.content[0].content, r.content.length]),
            afterDelete: afterDelete.data.content[0].content,
            deletedId: listing[2].id,
            nextId: nextRecord.id,
        };
    }, [['A', 'a'], ['B', 'b'], ['C', 'c']]);
    assert.equal(result.latest, 'C', 'appending to A does not make it the latest');
    assert.deepEqual(result.listing, [['A', 4], ['B', 2], ['C', 2]]);
    assert.equal(result.afterDelete, 'B');
    assert.ok(result.nextId > result.deletedId);
});

test('codes never mix, compared exactly', async () => {
    const { page } = await freshStore();
    const listings = await page.evaluate(async () => {
        for (const code of ['3', '4', '4m', '4M', '4m', '3']) {
            addConversation([{ content: code, role: 'user' }, { content: 'r', role: 'assistant' }], code);
        }
        const codes = {};
        for (const code of ['3', '4', '4m', '4M', 'google']) {
            codes[code] = (await getConversationsByModelName(code)).map((r) => r.modelName);
        }
        return codes;
    });
    assert.deepEqual(listings, { 3: ['3', '3'], 4: ['4'], '4m': ['4m', '4m'], '4M': ['4M'], google: [] });
});

test('conversation ids arrive as numbers or decimal text; other values are refused', async () => {
    const { page, consoleLines } = await freshStore();
    const result = await page.evaluate(async () => {
        const id = addConversation([{ content: 'q', role: 'user' }, { content: 'a', role: 'assistant' }], '3');
        const asText = await readConversation(String(id));
        const asNumber = await readConversation(id);
        const unknown = await readConversation(id + 12345);
        let refusal;
        try {
            await readConversation('abc');
        } catch (error) {
            refusal = error;
        }
        updateConversation([{ content: 'q2', role: 'user' }, { content: 'a2', role: 'assistant' }], String(id));
        updateConversation([{ content: 'x', role: 'user' }], 'abc');
        updateConversation([{ content: 'x', role: 'user' }], 99);
        const afterUpdate = await readConversation(id);
        return { same: asText.id === asNumber.id, unknown: unknown === undefined, refusal, length: afterUpdate.content.length };
    });
    assert.deepEqual(result, { same: true, unknown: true, refusal: 'Invalid conversationId type. It should be a number.', length: 4 });
    const errors = consoleLines.filter((l) => l.type === 'error').map((l) => l.text);
    assert.deepEqual(errors, ['Invalid conversationId type. It should be a number.', 'Invalid conversationId type. It should be a number.']);
    assert.ok(consoleLines.some((l) => l.type === 'log' && l.text === 'No conversation found with conversationId: 99'));
    assert.ok(consoleLines.some((l) => l.text === 'Conversation updated successfully'));
});

test('deleting a conversation that no record has logs the empty lookup and fulfils', async () => {
    const { page, consoleLines } = await freshStore();
    const outcomes = await page.evaluate(async () => {
        const first = await deleteConversation(424242);
        const second = await deleteConversation('not a number');
        return [first, second];
    });
    assert.deepEqual(outcomes, [null, null].map(() => undefined));
    const texts = consoleLines.map((l) => `${l.type}:${l.text}`);
    const lookup = texts.indexOf('log:undefined');
    assert.ok(lookup >= 0);
    assert.equal(texts[lookup + 1], 'log:Conversation not found');
    assert.ok(texts.some((t) => t.startsWith('error:') && t.includes('DataError')), 'a non-number is refused by the index');
});

test('appends started one after the other apply in order and the next read sees them', async () => {
    const { page } = await freshStore();
    const content = await page.evaluate(async () => {
        const id = addConversation([{ content: '1', role: 'user' }, { content: '2', role: 'assistant' }], 'google');
        updateConversation([{ content: '3', role: 'user' }, { content: '4', role: 'assistant' }], id);
        updateConversation([{ content: '5', role: 'user' }, { content: '6', role: 'assistant' }], id);
        return (await readConversation(id)).content.map((m) => m.content);
    });
    assert.deepEqual(content, ['1', '2', '3', '4', '5', '6']);
});

test('the content index holds no entry', async () => {
    const { page } = await freshStore();
    const counts = await page.evaluate(async () => {
        for (let i = 0; i < 3; i++) addConversation([{ content: 'q' + i, role: 'user' }, { content: 'a', role: 'assistant' }], '3');
        await readConversation(-1);
        const store = db.transaction(['conversations']).objectStore('conversations');
        const count = (source) => new Promise((resolve) => { source.count().onsuccess = (e) => resolve(e.target.result); });
        return [await count(store), await count(store.index('content'))];
    });
    assert.deepEqual(counts, [3, 0]);
});

test('two adds in one millisecond keep both exchanges with unique, increasing ids', async () => {
    const { page, consoleLines } = await freshStore();
    const result = await page.evaluate(async () => {
        const realNow = Date.now;
        const frozen = realNow();
        Date.now = () => frozen;
        const first = addConversation([{ content: 'first', role: 'user' }, { content: 'a', role: 'assistant' }], '3');
        const second = addConversation([{ content: 'second', role: 'user' }, { content: 'b', role: 'assistant' }], '3');
        Date.now = realNow;
        const listing = await getConversationsByModelName('3');
        return { first, second, frozen, listing: listing.map((r) => [r.conversationId, r.content[0].content]) };
    });
    assert.equal(result.first, result.frozen);
    assert.ok(result.second > result.first);
    assert.deepEqual(result.listing, [[result.first, 'first'], [result.second, 'second']]);
    assert.ok(!consoleLines.some((l) => l.type === 'error'), 'no failed add');
});

test('ids stay above the stored ones after a reload with the clock set back', async () => {
    const { page } = await freshStore();
    const stored = await page.evaluate(async () => {
        const id = addConversation([{ content: 'q', role: 'user' }, { content: 'a', role: 'assistant' }], '3');
        await readConversation(id);
        return id;
    });
    await page.addInitScript((past) => { Date.now = () => past; }, stored - 60000);
    await page.reload();
    await waitForStore(page);
    const next = await page.evaluate(async () => {
        await readConversation(-1); // the seed read has run once this has
        const id = addConversation([{ content: 'q2', role: 'user' }, { content: 'a2', role: 'assistant' }], '3');
        return { id, records: (await getConversationsByModelName('3')).length };
    });
    assert.ok(next.id > stored);
    assert.equal(next.records, 2);
});

test('with the store not open every operation fails as documented', async () => {
    const { page, consoleLines } = await freshStore();
    const outcomes = await page.evaluate(async () => {
        db = undefined;
        const settled = async (promise) => {
            try {
                return ['fulfilled', await promise];
            } catch (error) {
                return ['rejected', error instanceof Error];
            }
        };
        let updateThrew = false;
        try {
            updateConversation([], 5);
        } catch {
            updateThrew = true;
        }
        return {
            add: addConversation([], '3'),
            updateThrew,
            remove: await settled(deleteConversation(5)),
            read: await settled(readConversation(5)),
            key: await settled(getConversationId(5)),
            latest: await settled(hasConversationWithModelName('3')),
            listing: await settled(getConversationsByModelName('3')),
        };
    });
    assert.deepEqual(outcomes, {
        add: undefined,
        updateThrew: true,
        remove: ['fulfilled', undefined],
        read: ['rejected', true],
        key: ['rejected', true],
        latest: ['rejected', true],
        listing: ['rejected', true],
    });
    const errors = consoleLines.filter((l) => l.type === 'error').map((l) => l.text);
    assert.deepEqual(errors, ['Database is not open yet', 'Database is not open yet']);
});

test('a store that fails to open logs the error and stays unset', async () => {
    const context = await fixture.browser.newContext();
    // A newer database of the same name makes the page's open at version 1 fail.
    await context.addInitScript(() => { indexedDB.open('conversationDB', 2); });
    const page = await context.newPage();
    const lines = [];
    page.on('console', (message) => lines.push(`${message.type()}:${message.text()}`));
    await page.goto('http://marlin.localhost/');
    await page.waitForFunction(() => document.readyState === 'complete');
    await page.waitForTimeout(300);
    const dbState = await page.evaluate(() => typeof db);
    await context.close();
    assert.equal(dbState, 'undefined');
    assert.ok(lines.includes('error:Database error: VersionError'), lines.join('\n'));
});

test('the latest of a code is its highest id among interleaved codes, read as one record', async () => {
    const { page } = await freshStore();
    const result = await page.evaluate(async () => {
        // Codes interleaved, so the latest of each sits between records of others.
        const order = ['claude', '3', 'claude', 'google', '3', 'claude', '4m', '3', 'google', 'claude', '4m'];
        order.forEach((code, i) => addConversation([{ content: `${code} ${i}`, role: 'user' }, { content: 'r', role: 'assistant' }], code));
        await readConversation(-1);
        // Every step a cursor takes past its first record.
        let steps = 0;
        const original = IDBCursor.prototype.continue;
        IDBCursor.prototype.continue = function (...args) {
            steps += 1;
            return original.apply(this, args);
        };
        const latest = {};
        try {
            for (const code of ['claude', '3', 'google', '4m', '4']) {
                const found = await hasConversationWithModelName(code);
                latest[code] = found.isHave ? [found.data.id, found.data.content[0].content] : found.data;
            }
        } finally {
            IDBCursor.prototype.continue = original;
        }
        return { latest, steps };
    });
    assert.deepEqual(result.latest, {
        claude: [10, 'claude 9'], 3: [8, '3 7'], google: [9, 'google 8'], '4m': [11, '4m 10'], 4: '',
    });
    assert.equal(result.steps, 0, 'the lookup reads no record past the latest');
});
