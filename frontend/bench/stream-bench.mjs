// Streaming benchmark (not a test): the real page in Chromium against the real
// chat service and a paced fake upstream, for an empty conversation and for
// 100 stored pairs shown. Prints main-thread cost per display update, the
// longest task, the reply's settle time after the upstream's last piece, the
// formula containers against the formulas, the time to show the stored
// conversation and the browser's PSS.
//
//   MARLIN_PAGE_TREE=build/page-tree MARLIN_BUILD_DIR=build node bench/stream-bench.mjs
//
// With MARLIN_BASELINE_TREE naming another page tree (say, one assembled from
// an earlier commit), the same runs are made against it and ratios printed.
// Each figure is the median of BENCH_RUNS (5) runs. The store figures come
// from a store of 5,000 + 5,000 conversations (BENCH_STORE_EACH).
import fs from 'node:fs';
import { startPageFixture, waitForStore } from '../tests/harness/page-fixture.mjs';
import { startChatService } from '../tests/harness/chat-service.mjs';
import { startFakeUpstream, sseChatChunks } from '../tests/harness/fake-upstream.mjs';
import { PAIRS, FORMULAS_PER_REPLY, median, replyText, storedConversation } from './workload.mjs';

const PIECES = Number(process.env.BENCH_PIECES || 2000);
const PIECE_GAP_MS = 5;

// The PSS of the browser and every process below it, in MiB.
function browserPss(marker) {
    const pids = fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name));
    const parent = new Map();
    let root = null;
    for (const pid of pids) {
        try {
            const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
            parent.set(pid, stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
            if (!root && fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(marker) &&
                !fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=')) root = pid;
        } catch { /* gone */ }
    }
    if (!root) return NaN;
    const inTree = (pid) => { for (let p = pid; p && p !== '0'; p = parent.get(p)) if (p === root) return true; return false; };
    let kib = 0;
    for (const pid of pids) {
        if (!inTree(pid)) continue;
        try {
            const match = /^Pss:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
            if (match) kib += Number(match[1]);
        } catch { /* gone */ }
    }
    return kib / 1024;
}

async function run(tree, withPairs, reply) {
    process.env.MARLIN_PAGE_TREE = tree;
    const upstream = await startFakeUpstream();
    const service = await startChatService({ models: { 3: { provider: 'openai', base_url: `${upstream.baseUrl}/v1`, api_key: 'sk-bench', model: 'bench' } } });
    const fixture = await startPageFixture({ serviceBase: service.baseUrl });
    try {
        const { page } = await fixture.open();
        await waitForStore(page);
        await page.waitForFunction(() => window.MathJax && MathJax.startup && MathJax.startup.promise && MathJax.startup.document);
        await page.evaluate(() => MathJax.startup.promise);
        await page.evaluate(() => {
            window.benchLongTasks = [];
            new PerformanceObserver((list) => { for (const entry of list.getEntries()) window.benchLongTasks.push(entry.duration); })
                .observe({ type: 'longtask', buffered: false });
        });
        const result = {};
        const stored = storedConversation();
        if (withPairs) {
            const shown = await page.evaluate(async (list) => {
                window.benchLongTasks = [];
                const start = performance.now();
                loadChatHistory('3', list);
                // Shown: every block in the list (a long conversation may come in slices), then drawn.
                const box0 = document.getElementById('messages');
                while (box0.children.length < list.length || [...box0.childNodes].some((node) => node.nodeType === Node.COMMENT_NODE)) {
                    await new Promise((resolve) => setTimeout(resolve, 0));
                }
                await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
                const box = document.getElementById('messages-box');
                const ms = performance.now() - start;
                const scrollable = box.scrollHeight > box.clientHeight;
                // Long-task entries arrive a little after the task.
                await new Promise((resolve) => setTimeout(resolve, 200));
                return { ms, scrollable, longest: Math.max(0, ...window.benchLongTasks) };
            }, stored);
            result.showMs = shown.ms;
            result.scrollable = shown.scrollable;
            result.showLongestTask = shown.longest;
            // Still responsive: a scroll to the middle is drawn within a frame or two.
            result.scrollMs = await page.evaluate(async () => {
                const box = document.getElementById('messages-box');
                const start = performance.now();
                box.scrollTop = box.scrollHeight / 2;
                await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
                return performance.now() - start;
            });
            await page.evaluate(() => MathJax.startup.promise);
        }
        // Display updates: animation frames in which the reply block changed.
        await page.evaluate(() => {
            window.benchUpdates = 0;
            let dirty = false;
            new MutationObserver(() => { dirty = true; }).observe(document.getElementById('messages'), { childList: true, subtree: true, characterData: true });
            const tick = () => { if (dirty) { window.benchUpdates += 1; dirty = false; } requestAnimationFrame(tick); };
            requestAnimationFrame(tick);
            window.benchLongTasks = [];
        });
        const cdp = await page.context().newCDPSession(page);
        await cdp.send('Performance.enable');
        const taskMs = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value * 1000;
        const pieces = reply.match(/[\s\S]{1,10}/g);
        upstream.enqueue({ steps: sseChatChunks(pieces).map((data) => ({ delay: PIECE_GAP_MS, data })) });
        const before = await taskMs();
        await page.fill('#autoresizingTextarea', 'Go on.');
        await page.click('#sendButton');
        // Settled: the exchange is over, the typesetter has nothing queued and
        // no formula in view waits to be typeset. Watched in the page from now
        // on, so the time does not depend on how often the bench looks.
        await page.evaluate(() => {
            window.benchSettled = (async () => {
                while (exchangeInProgress) await new Promise((resolve) => requestAnimationFrame(resolve));
                for (;;) {
                    const chain = MathJax.startup.promise;
                    await chain;
                    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
                    const box = document.getElementById('messages-box').getBoundingClientRect();
                    // Formulas marked for the view, and blocks not yet given to the typesetter (where the tree has them).
                    const waiting = [...document.querySelectorAll('#messages mjx-lazy')].map((marker) => marker.parentElement)
                        .concat(window.blocksAwaitingView ? [...window.blocksAwaitingView] : []).some((element) => {
                        const r = element.getBoundingClientRect();
                        return r.bottom >= box.top && r.top <= box.bottom;
                    });
                    if (chain === MathJax.startup.promise && !waiting) return Date.now();
                }
            })();
        });
        const samples = [];
        let settledAt = 0;
        for (;;) {
            const state = await page.evaluate(() => ({
                length: (document.querySelector('#messages > .message:last-child > p') || { textContent: '' }).textContent.length,
                updates: window.benchUpdates,
                busy: exchangeInProgress,
            }));
            samples.push({ task: await taskMs(), ...state });
            if (!state.busy) break;
            await new Promise((resolve) => setTimeout(resolve, 200));
        }
        settledAt = await page.evaluate(() => window.benchSettled);
        const after = await taskMs();
        const lastPiece = upstream.received.at(-1).lastWriteAt;
        const streamSamples = samples;
        const windowCost = (from, to) => {
            const a = streamSamples.find((s) => s.length >= from);
            const b = [...streamSamples].reverse().find((s) => s.length <= to && s.length > 0);
            if (!a || !b || b.updates <= a.updates) return NaN;
            return (b.task - a.task) / (b.updates - a.updates);
        };
        const updates = await page.evaluate(() => window.benchUpdates);
        Object.assign(result, {
            taskMs: after - before,
            perPiece: (after - before) / pieces.length,
            updates,
            perUpdate: (after - before) / Math.max(1, updates),
            perUpdateEarly: windowCost(1, reply.length * 0.15),
            perUpdateLate: windowCost(reply.length * 0.6, reply.length),
            longestTask: await page.evaluate(() => Math.max(0, ...window.benchLongTasks)),
            settleMs: settledAt - lastPiece,
        });
        // Every formula typeset, off-screen ones included: scroll through the list.
        await page.evaluate(async () => {
            const box = document.getElementById('messages-box');
            for (let top = 0; top <= box.scrollHeight; top += box.clientHeight) {
                box.scrollTop = top;
                await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 30)));
            }
            await MathJax.startup.promise;
        });
        await new Promise((resolve) => setTimeout(resolve, 500));
        const formulasInReply = await page.evaluate((text) => (text.match(/\$[^$]+\$/g) || []).length, reply);
        result.containers = await page.evaluate(() => document.querySelectorAll('#messages mjx-container').length);
        result.formulas = formulasInReply + (withPairs ? PAIRS * FORMULAS_PER_REPLY : 0);
        result.pss = browserPss(`MAP marlin.localhost 127.0.0.1:${fixture.server.port}`);
        return result;
    } finally {
        await fixture.close();
        await service.close();
        await upstream.close();
    }
}

// --- the store at scale ---------------------------------------------------------------

const STORE_EACH = Number(process.env.BENCH_STORE_EACH || 5000);

// Adds `count` conversations of code "3" and as many of "claude", interleaved.
async function seedStore(page, count) {
    await page.evaluate(async (n) => {
        for (let i = 0; i < n; i++) {
            for (const code of ['3', 'claude']) {
                addConversation([{ content: `Question ${i} for ${code}: what follows from the lemma?`, role: 'user' },
                    { content: `Reply ${i}: it follows by induction on $n$.`, role: 'assistant' }], code);
            }
            if (i % 500 === 499) await readConversation(-1);
        }
        await readConversation(-1);
    }, count);
}

// Milliseconds since navigation until the start-up restore put its first
// block in, and the longest task of the start (the page's own load included).
async function restoreMs(page) {
    await page.reload();
    await page.waitForFunction(() => window.benchRestoredAt !== undefined, null, { timeout: 120000 });
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
    return page.evaluate(() => ({ at: window.benchRestoredAt, longest: Math.max(0, ...window.benchLongTasks) }));
}

async function storeRun(tree) {
    process.env.MARLIN_PAGE_TREE = tree;
    const fixture = await startPageFixture();
    try {
        const result = {};
        for (const [key, each] of [['one', 0], ['many', STORE_EACH]]) {
            const { page } = await fixture.open();
            await page.addInitScript(() => {
                window.benchLongTasks = [];
                new PerformanceObserver((list) => { for (const entry of list.getEntries()) window.benchLongTasks.push(entry.duration); })
                    .observe({ type: 'longtask', buffered: true });
                document.addEventListener('DOMContentLoaded', () => {
                    const list = document.getElementById('messages');
                    new MutationObserver((records, observer) => {
                        if (list.children.length) {
                            window.benchRestoredAt = performance.now();
                            observer.disconnect();
                        }
                    }).observe(list, { childList: true });
                });
            });
            await page.reload();
            await waitForStore(page);
            if (each) await seedStore(page, each);
            else await page.evaluate(() => addConversation([{ content: 'Only question', role: 'user' }, { content: 'Only reply $n$.', role: 'assistant' }], '3'));
            await page.evaluate(() => readConversation(-1));
            await restoreMs(page); // a first start after seeding, not counted
            const restores = [];
            for (let i = 0; i < 3; i++) restores.push(await restoreMs(page));
            result[`${key}Restore`] = median(restores.map((r) => r.at));
            result[`${key}RestoreLongestTask`] = median(restores.map((r) => r.longest));
            if (!each) continue;
            await page.evaluate(() => MathJax.startup.promise);
            const lookups = await page.evaluate(async () => {
                const times = [];
                for (let i = 0; i < 7; i++) {
                    const start = performance.now();
                    await hasConversationWithModelName('3');
                    times.push(performance.now() - start);
                }
                return times;
            });
            result.latestMs = median(lookups);
            const drawer = await page.evaluate(async (expected) => {
                window.benchLongTasks = [];
                await new Promise((resolve) => setTimeout(resolve, 300));
                window.benchLongTasks = [];
                const box = document.getElementById('chatMsgBox');
                let first = NaN;
                const start = performance.now();
                const seen = new Promise((resolve) => {
                    new MutationObserver((records, observer) => {
                        const count = box.querySelectorAll('.chatMsgItem').length;
                        if (count && Number.isNaN(first)) first = performance.now() - start;
                        if (count >= expected) {
                            observer.disconnect();
                            resolve();
                        }
                    }).observe(box, { childList: true });
                });
                document.getElementById('getChatMsgBtn').click();
                await seen;
                const all = performance.now() - start;
                await new Promise((resolve) => setTimeout(resolve, 300));
                return { first, all, longest: Math.max(0, ...window.benchLongTasks) };
            }, each);
            result.drawerFirstMs = drawer.first;
            result.drawerAllMs = drawer.all;
            result.drawerLongestTask = drawer.longest;
        }
        return result;
    } finally {
        await fixture.close();
    }
}

const RUNS = Number(process.env.BENCH_RUNS || 5);
// BENCH_PARTS=store (or stream) measures only that part.
const PARTS = (process.env.BENCH_PARTS || 'stream,store').split(',');
// The median of every figure over the runs.
function medians(results) {
    const out = {};
    for (const key of Object.keys(results[0])) {
        out[key] = typeof results[0][key] === 'number' ? median(results.map((r) => r[key])) : results.every((r) => r[key]);
    }
    return out;
}

const fmt = (value, digits = 1) => (Number.isFinite(value) ? value.toFixed(digits) : 'n/a');

// Every run of every tree, the trees taking turns run by run, so that what
// else the machine does at the time weighs on all of them alike.
async function runAll(trees) {
    const reply = replyText(PIECES * 10);
    const runs = trees.map(() => ({ empty: [], pairs: [], store: [] }));
    for (let i = 0; i < RUNS; i++) {
        for (const [k, tree] of trees.entries()) {
            if (PARTS.includes('stream')) {
                runs[k].empty.push(await run(tree, false, reply));
                runs[k].pairs.push(await run(tree, true, reply));
            }
            if (PARTS.includes('store')) runs[k].store.push(await storeRun(tree));
        }
    }
    return runs;
}

function report(name, tree, { empty: emptyRuns, pairs: pairRuns, store: storeRuns }) {
    const empty = emptyRuns.length ? medians(emptyRuns) : {};
    const pairs = pairRuns.length ? medians(pairRuns) : {};
    const store = storeRuns.length ? medians(storeRuns) : {};
    console.log(`\n== ${name} (${tree}), medians of ${RUNS} runs`);
    console.log('                                  empty    100 pairs   pairs/empty');
    const row = (label, key, digits) => console.log(`${label.padEnd(34)}${fmt(empty[key], digits).padStart(7)}  ${fmt(pairs[key], digits).padStart(9)}` +
        `  ${fmt(pairs[key] / empty[key], 2).padStart(12)}`);
    row('main-thread ms per piece', 'perPiece', 2);
    row('display updates', 'updates', 0);
    row('main-thread ms per display update', 'perUpdate', 2);
    row('  the same, first 15% of the reply', 'perUpdateEarly', 2);
    row('  the same, last 40% of the reply', 'perUpdateLate', 2);
    row('longest task ms (0: none over 50)', 'longestTask', 0);
    row('settled ms after the last piece', 'settleMs', 0);
    row('formula containers', 'containers', 0);
    row('formulas', 'formulas', 0);
    row('browser PSS MiB', 'pss', 0);
    console.log(`stored conversation shown${pairs.scrollable ? ' and scrollable' : ''} in ${fmt(pairs.showMs, 0)} ms ` +
        `(longest task ${fmt(pairs.showLongestTask, 0)} ms), ` +
        `a scroll drawn in ${fmt(pairs.scrollMs, 0)} ms`);
    console.log(`store of ${STORE_EACH} + ${STORE_EACH} conversations: latest found in ${fmt(store.latestMs, 2)} ms; ` +
        `start-up restore ${fmt(store.manyRestore, 0)} ms against ${fmt(store.oneRestore, 0)} ms with one conversation ` +
        `(${fmt(store.manyRestore / store.oneRestore, 2)}); drawer's first entries ${fmt(store.drawerFirstMs, 1)} ms, ` +
        `all ${fmt(store.drawerAllMs, 0)} ms, longest task ${fmt(store.drawerLongestTask, 0)} ms; longest task of the start ` +
        `${fmt(store.manyRestoreLongestTask, 0)} ms against ${fmt(store.oneRestoreLongestTask, 0)} ms with one`);
    console.log('targets: per update at 100 pairs / at none ' + fmt(pairs.perUpdate / empty.perUpdate, 2) + ' (≤ 1.3); ' +
        'late / early ' + fmt(empty.perUpdateLate / empty.perUpdateEarly, 2) + ' (≤ 1.5); ' +
        'PSS at 100 pairs / at none ' + fmt(pairs.pss / empty.pss, 2) + ' (≤ 1.3); ' +
        `stored 100 pairs shown ${fmt(pairs.showMs, 0)} ms (< 400); longest stall streaming ${fmt(pairs.longestTask, 0)} ms (< 100); ` +
        `latest ${fmt(store.latestMs, 1)} ms (< 10); restore ratio ${fmt(store.manyRestore / store.oneRestore, 2)} (≤ 1.3); ` +
        `drawer first ${fmt(store.drawerFirstMs, 0)} ms (< 50); longest drawer task ${fmt(store.drawerLongestTask, 0)} ms (≤ 50)`);
    return { empty, pairs, store };
}

const baselineTree = process.env.MARLIN_BASELINE_TREE;
const currentTree = process.env.MARLIN_PAGE_TREE;
const measured = await runAll(baselineTree ? [currentTree, baselineTree] : [currentTree]);
const current = report('this page', currentTree, measured[0]);
if (baselineTree) {
    const baseline = report('baseline', baselineTree, measured[1]);
    console.log('\n== this page against the baseline, same run (ratio, lower is better)');
    for (const scenario of ['empty', 'pairs']) {
        const a = current[scenario];
        const b = baseline[scenario];
        console.log(`${scenario.padEnd(6)} per update ${fmt(a.perUpdate / b.perUpdate, 3)}, per piece ${fmt(a.perPiece / b.perPiece, 3)}, ` +
            `longest task ${fmt(a.longestTask / b.longestTask, 3)}, settle ${fmt(a.settleMs / b.settleMs, 3)}, PSS ${fmt(a.pss / b.pss, 3)}`);
    }
    const a = current.pairs;
    const b = baseline.pairs;
    console.log(`stored 100 pairs: shown ${fmt(a.showMs / b.showMs, 3)}, longest task while shown ${fmt(a.showLongestTask / b.showLongestTask, 3)}, ` +
        `scroll ${fmt(a.scrollMs / b.scrollMs, 3)}`);
    const s = current.store;
    const t = baseline.store;
    console.log(`store: latest ${fmt(s.latestMs / t.latestMs, 3)}, restore ${fmt(s.manyRestore / t.manyRestore, 3)}, ` +
        `drawer first entries ${fmt(s.drawerFirstMs / t.drawerFirstMs, 3)}, drawer longest task ${fmt(s.drawerLongestTask / t.drawerLongestTask, 3)}`);
}
