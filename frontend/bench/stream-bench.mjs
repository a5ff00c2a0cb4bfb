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
import fs from 'node:fs';
import { startPageFixture, waitForStore } from '../tests/harness/page-fixture.mjs';
import { startChatService } from '../tests/harness/chat-service.mjs';
import { startFakeUpstream, sseChatChunks } from '../tests/harness/fake-upstream.mjs';
import { PAIRS, FORMULAS_PER_REPLY, replyText, storedConversation } from './workload.mjs';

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
                    const waiting = [...document.querySelectorAll('#messages mjx-lazy')].some((marker) => {
                        const r = marker.parentElement.getBoundingClientRect();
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

const fmt = (value, digits = 1) => (Number.isFinite(value) ? value.toFixed(digits) : 'n/a');

async function measure(name, tree) {
    const reply = replyText(PIECES * 10);
    const empty = await run(tree, false, reply);
    const pairs = await run(tree, true, reply);
    console.log(`\n== ${name} (${tree})`);
    console.log('                                  empty    100 pairs');
    const row = (label, key, digits) => console.log(`${label.padEnd(34)}${fmt(empty[key], digits).padStart(7)}  ${fmt(pairs[key], digits).padStart(9)}`);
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
    console.log('targets: per update at 100 pairs / at none ' + fmt(pairs.perUpdate / empty.perUpdate, 2) + ' (≤ 1.2); ' +
        'late / early ' + fmt(empty.perUpdateLate / empty.perUpdateEarly, 2) + ' (≤ 1.5); ' +
        'PSS at 100 pairs / at none ' + fmt(pairs.pss / empty.pss, 2) + ' (≤ 1.3)');
    return { empty, pairs };
}

const current = await measure('this page', process.env.MARLIN_PAGE_TREE);
if (process.env.MARLIN_BASELINE_TREE) {
    const baseline = await measure('baseline', process.env.MARLIN_BASELINE_TREE);
    console.log('\n== this page against the baseline (ratio, lower is better)');
    for (const scenario of ['empty', 'pairs']) {
        const a = current[scenario];
        const b = baseline[scenario];
        console.log(`${scenario.padEnd(6)} per update ${fmt(a.perUpdate / b.perUpdate, 3)}, longest task ${fmt(a.longestTask / b.longestTask, 3)}, ` +
            `settle ${fmt(a.settleMs / b.settleMs, 3)}, PSS ${fmt(a.pss / b.pss, 3)}`);
    }
}
