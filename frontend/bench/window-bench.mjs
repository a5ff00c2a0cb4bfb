// Window benchmark (not a test): the real page in the desktop window (WebKitGTK,
// under an X server of its own) and in a Chromium app window on the same X
// server, each against the real chat service and a paced fake upstream, for an
// empty conversation and for 100 stored pairs opened from the history drawer.
// Prints the PSS of each window's whole process tree, main-thread time per
// display update (CPU time of the page's main thread, from /proc), the longest
// main-thread stall, the reply's settle time after the upstream's last piece
// and the formula containers against the formulas, with the ratios the targets
// name.
//
//   MARLIN_DESK_BENCH=build/host/marlin-desk-window-bench MARLIN_BENCH_TREE=build/host/window-bench-tree \
//   MARLIN_BUILD_DIR=build node bench/window-bench.mjs
//
// With MARLIN_BASELINE_DESK and MARLIN_BASELINE_TREE naming the same pair built
// from another commit, every run is made with both, taking turns, and the
// figures of this build are printed against the baseline's as well.
//
// The page learns what to do from a probe script added to its tree, which
// asks this script's server on 127.0.0.1:28820; the bench tree's chat service
// address is 127.0.0.1:28821. Neither port is one the desktop tests use, but
// run it under the desktop tests' lock so no other window shares the machine:
//   flock /tmp/marlin-desktop.lock ctest --test-dir build -R page.bench.window -V
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { startChatService } from '../tests/harness/chat-service.mjs';
import { startFakeUpstream, sseChatChunks } from '../tests/harness/fake-upstream.mjs';
import { startStaticServer } from '../tools/static-server.mjs';
import { PAIRS, FORMULAS_PER_REPLY, median, replyText, storedConversation } from './workload.mjs';

const DESK = process.env.MARLIN_DESK_BENCH;
const TREE = process.env.MARLIN_BENCH_TREE;
const CHROMIUM = process.env.MARLIN_CHROMIUM || '/usr/bin/chromium';
const CONTROL_PORT = 28820;
const SERVICE_PORT = 28821;
const PIECES = Number(process.env.BENCH_PIECES || 2000);
const PIECE_GAP_MS = 5;
const EVENT_LIMIT_MS = 600000;

if (!DESK || !TREE) {
    console.error('set MARLIN_DESK_BENCH (the window program with the probe) and MARLIN_BENCH_TREE (its page tree)');
    process.exit(2);
}
const BUILDS = [{ name: 'this build', desk: DESK, tree: TREE }];
if (process.env.MARLIN_BASELINE_DESK && process.env.MARLIN_BASELINE_TREE) {
    BUILDS.push({ name: 'baseline', desk: process.env.MARLIN_BASELINE_DESK, tree: process.env.MARLIN_BASELINE_TREE });
}

// --- processes, from /proc ------------------------------------------------------

function readProc(file) {
    try {
        return fs.readFileSync(file, 'utf8');
    } catch {
        return null; // gone meanwhile
    }
}

// The root and every process below it.
function processTree(root) {
    const children = new Map();
    for (const name of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) continue;
        const stat = readProc(`/proc/${name}/stat`);
        if (!stat) continue;
        const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
        if (!children.has(parent)) children.set(parent, []);
        children.get(parent).push(Number(name));
    }
    const out = [];
    for (const queue = [root]; queue.length;) {
        const pid = queue.shift();
        out.push(pid);
        queue.push(...(children.get(pid) || []));
    }
    return out;
}

// Sum of the fields of smaps_rollup over the tree, in MiB. PSS shares a page
// among all its users on the machine, so other programs mapping the same
// libraries lower it; the private pages (USS) do not depend on them.
function treeMemory(root, fields = ['Pss']) {
    let kib = 0;
    for (const pid of processTree(root)) {
        const rollup = readProc(`/proc/${pid}/smaps_rollup`) || '';
        for (const field of fields) {
            const match = new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(rollup);
            if (match) kib += Number(match[1]);
        }
    }
    return kib / 1024;
}
const treePss = (root) => treeMemory(root);
const treeUss = (root) => treeMemory(root, ['Private_Clean', 'Private_Dirty']);

// Processes of the tree by role with their PSS, for the report.
function treeMembers(root) {
    return processTree(root).map((pid) => {
        const stat = readProc(`/proc/${pid}/stat`) || '';
        const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
        const type = /--type=([a-z-]+)/.exec((readProc(`/proc/${pid}/cmdline`) || '').replaceAll('\0', ' '));
        const rollup = readProc(`/proc/${pid}/smaps_rollup`) || '';
        const mib = (field) => {
            const match = new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(rollup);
            return match ? Math.round(Number(match[1]) / 1024) : '?';
        };
        return `${type ? `${comm}:${type[1]}` : comm} ${mib('Pss')} (anonymous ${mib('Pss_Anon')})`;
    });
}

// The processes that run the page, each with its /proc stat line: WebKit's
// web processes, or Chromium's renderers (idle spare ones add nothing).
function pageProcesses(root) {
    const found = [];
    for (const pid of processTree(root)) {
        const stat = readProc(`/proc/${pid}/stat`) || '';
        const isWebKitPage = stat.includes('(WebKitWebProces');
        const isRenderer = (readProc(`/proc/${pid}/cmdline`) || '').includes('--type=renderer');
        if (isWebKitPage || isRenderer) found.push({ pid, stat });
    }
    return found;
}

// CPU time in ms of the main threads of those processes.
function pageMainThreadMs(root) {
    let ns = 0;
    for (const { pid } of pageProcesses(root)) {
        const run = readProc(`/proc/${pid}/task/${pid}/schedstat`);
        if (run) ns += Number(run.split(' ')[0]);
    }
    return ns / 1e6;
}

// CPU time in ms of those processes with all their threads (painting and
// compositing run on threads of their own in both engines).
function pageProcessMs(root) {
    const tick = 1000 / 100; // USER_HZ
    let ms = 0;
    for (const { stat } of pageProcesses(root)) {
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        ms += (Number(fields[11]) + Number(fields[12])) * tick;
    }
    return ms;
}

// Whatever the bench started is ended when it ends, however it ends.
const started = new Set();
function track(child) {
    started.add(child);
    child.once('exit', () => started.delete(child));
    return child;
}
process.on('exit', () => {
    for (const child of started) child.kill('SIGKILL');
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(128 + os.constants.signals[signal]));

// --- an X server of the bench's own ----------------------------------------------

async function startXServer() {
    const child = track(spawn('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'],
        { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] }));
    let errors = '';
    child.stderr.on('data', (chunk) => { errors += chunk; });
    const display = await new Promise((resolve, reject) => {
        let text = '';
        const timer = setTimeout(() => reject(new Error(`no X server:\n${errors}`)), 15000);
        child.stdio[3].on('data', (chunk) => {
            text += chunk;
            if (text.includes('\n')) {
                clearTimeout(timer);
                resolve(`:${text.trim()}`);
            }
        });
        child.on('exit', () => reject(new Error(`X server ended:\n${errors}`)));
    });
    return { display, close: () => stopChild(child) };
}

async function stopChild(child, grace = 20000) {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), grace);
    await exited;
    clearTimeout(timer);
}

// --- the probe's server -----------------------------------------------------------

// Answers the probe: GET /config gives the run's plan, POST /report?event=NAME
// hands the event to the run, whose handler's answer goes back to the page.
async function startControlServer() {
    let config = null;
    let handler = async () => '';
    const server = http.createServer((request, response) => {
        const url = new URL(request.url, 'http://control');
        const chunks = [];
        request.on('data', (chunk) => chunks.push(chunk));
        request.on('end', async () => {
            const headers = { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'text/plain' };
            if (request.method === 'GET' && url.pathname === '/config' && config) {
                response.writeHead(200, { ...headers, 'Content-Type': 'application/json' }).end(JSON.stringify(config));
            } else if (request.method === 'POST' && url.pathname === '/report') {
                let body = {};
                try {
                    body = JSON.parse(Buffer.concat(chunks).toString('utf8') || '{}');
                } catch { /* an empty report */ }
                const answer = await handler(url.searchParams.get('event'), body);
                response.writeHead(200, headers).end(answer || '');
            } else {
                response.writeHead(404, headers).end();
            }
        });
    });
    await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(CONTROL_PORT, '127.0.0.1', resolve);
    });
    return {
        plan(next, onEvent) {
            config = next;
            handler = onEvent;
        },
        close: () => new Promise((resolve) => {
            server.closeAllConnections();
            server.close(resolve);
        }),
    };
}

// --- one run ------------------------------------------------------------------------

// Starts the window program or Chromium with a fresh profile on the X server;
// `onEnd` hears of it if it cannot start or ends on its own.
async function launch(build, kind, display, home, onEnd) {
    const env = { ...process.env, DISPLAY: display, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), GDK_BACKEND: 'x11' };
    const errFile = path.join(home, 'stderr.txt');
    const err = fs.openSync(errFile, 'w');
    let child;
    let staticServer = null;
    if (kind === 'window') {
        child = track(spawn(build.desk, [], { env, stdio: ['ignore', 'ignore', err] }));
    } else {
        // Served as the Chromium page tests serve it: at http://marlin.localhost on a loopback port.
        staticServer = await startStaticServer(build.tree);
        child = track(spawn(CHROMIUM, [
            '--app=http://marlin.localhost/', `--user-data-dir=${path.join(home, 'chromium')}`,
            `--host-resolver-rules=MAP marlin.localhost 127.0.0.1:${staticServer.port}`, '--window-size=1400,868',
            '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--no-default-browser-check',
            '--password-store=basic', '--disable-background-networking', '--disable-component-update', '--disable-sync',
        ], { env, stdio: ['ignore', 'ignore', err] }));
    }
    fs.closeSync(err);
    let closing = false;
    child.once('error', (error) => onEnd(`could not start: ${error.message}`));
    child.once('exit', (code, signal) => { if (!closing) onEnd(`ended with ${signal || code}`); });
    return {
        pid: child.pid,
        errors: () => readProc(errFile) || '',
        async close() {
            // The program's helpers outlive it a moment (Chromium's zygotes and
            // renderers still write to the profile): wait for the whole tree.
            closing = true;
            const tree = child.pid ? processTree(child.pid).slice(1) : [];
            await stopChild(child);
            const alive = () => tree.filter((pid) => fs.existsSync(`/proc/${pid}`));
            for (let waited = 0; alive().length && waited < 10000; waited += 100) {
                await new Promise((resolve) => setTimeout(resolve, 100));
            }
            for (const pid of alive()) {
                try {
                    process.kill(pid, 'SIGKILL');
                } catch { /* gone */ }
            }
            if (staticServer) await staticServer.close();
        },
    };
}

async function run(build, kind, withPairs, reply, x, control) {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), `marlin-window-bench-${kind}-`));
    const upstream = await startFakeUpstream();
    const service = await startChatService({
        listen: { address: '127.0.0.1', port: SERVICE_PORT },
        models: { 3: { provider: 'openai', base_url: `${upstream.baseUrl}/v1`, api_key: 'sk-bench', model: 'bench' } },
    });
    const pieces = reply.match(/[\s\S]{1,10}/g);
    const result = { samples: [] };
    const waiters = new Map();
    const events = new Map();
    let target = null;
    let failure = null;
    // The page's report of `name`; a failure ends every wait.
    const fail = (reason) => {
        failure = failure || reason;
        for (const wake of waiters.values()) wake();
    };
    const waitFor = (name) => {
        if (failure) return Promise.reject(new Error(failure));
        if (events.has(name)) return Promise.resolve(events.get(name));
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`no "${name}" from the ${kind} within ${EVENT_LIMIT_MS} ms`)), EVENT_LIMIT_MS);
            waiters.set(name, (body) => {
                clearTimeout(timer);
                if (failure) reject(new Error(failure));
                else resolve(body);
            });
        });
    };
    control.plan({ pairs: withPairs ? storedConversation() : null }, async (event, body) => {
        if (event === 'ready') {
            result.shown = body.shown;
            result.userAgent = body.userAgent;
            result.pssBefore = treePss(target.pid);
            result.ussBefore = treeUss(target.pid);
            upstream.enqueue({ steps: sseChatChunks(pieces).map((data) => ({ delay: PIECE_GAP_MS, data })) });
            result.cpuStart = pageMainThreadMs(target.pid);
            result.processStart = pageProcessMs(target.pid);
        } else if (event === 'progress') {
            result.samples.push({ cpu: pageMainThreadMs(target.pid), ...body });
        } else if (event === 'settled') {
            result.cpuEnd = pageMainThreadMs(target.pid);
            result.processEnd = pageProcessMs(target.pid);
        } else if (event === 'failed') {
            fail(`the page in the ${kind} failed: ${body.error}`);
        }
        events.set(event, body);
        waiters.get(event)?.(body);
        return 'go';
    });
    try {
        target = await launch(build, kind, x.display, home, (how) => fail(`the ${kind} ${how}`));
        await waitFor('ready');
        const settled = await waitFor('settled');
        const counted = await waitFor('counted');
        // Let memory settle once everything has been typeset.
        await new Promise((resolve) => setTimeout(resolve, 2000));
        result.pss = treePss(target.pid);
        result.uss = treeUss(target.pid);
        result.members = treeMembers(target.pid);
        // And once the engines have had time to collect what the stream left.
        await new Promise((resolve) => setTimeout(resolve, 8000));
        result.pssIdle = treePss(target.pid);
        result.ussIdle = treeUss(target.pid);
        const cpu = result.cpuEnd - result.cpuStart;
        const windowCost = (from, to) => {
            const a = result.samples.find((s) => s.length >= from);
            const b = [...result.samples].reverse().find((s) => s.length <= to && s.length > 0);
            if (!a || !b || b.updates <= a.updates) return NaN;
            return (b.cpu - a.cpu) / (b.updates - a.updates);
        };
        Object.assign(result, {
            perPiece: cpu / pieces.length,
            updates: settled.updates,
            perUpdate: cpu / Math.max(1, settled.updates),
            processPerUpdate: (result.processEnd - result.processStart) / Math.max(1, settled.updates),
            perUpdateEarly: windowCost(1, reply.length * 0.15),
            perUpdateLate: windowCost(reply.length * 0.6, reply.length),
            stall: settled.stall,
            longTask: settled.longTask ?? NaN,
            settleMs: settled.settledAt - upstream.received.at(-1).lastWriteAt,
            containers: counted.containers,
            formulas: (reply.match(/\$[^$]+\$/g) || []).length + (withPairs ? PAIRS * FORMULAS_PER_REPLY : 0),
        });
        return result;
    } catch (error) {
        error.message += target ? `\n${kind} stderr:\n${target.errors().slice(-4000)}` : '';
        throw error;
    } finally {
        if (target) await target.close();
        await service.close();
        await upstream.close();
        try {
            fs.rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
        } catch (error) {
            console.error(`left ${home}: ${error.message}`);
        }
    }
}

// The store figures of one window: a fresh profile, the probe seeds it and
// starts the page again itself.
async function storeRun(build, kind, each, x, control) {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), `marlin-window-bench-${kind}-store-`));
    const service = await startChatService({ listen: { address: '127.0.0.1', port: SERVICE_PORT }, models: {} });
    let target = null;
    try {
        const figures = await new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`no store figures from the ${kind} within ${EVENT_LIMIT_MS} ms`)), EVENT_LIMIT_MS);
            control.plan({ store: each }, async (event, body) => {
                if (event === 'store') {
                    clearTimeout(timer);
                    resolve(body);
                } else if (event === 'failed') {
                    clearTimeout(timer);
                    reject(new Error(`the page in the ${kind} failed: ${body.error}`));
                }
                return 'go';
            });
            launch(build, kind, x.display, home, (how) => reject(new Error(`the ${kind} ${how}`))).then((launched) => { target = launched; }, reject);
        });
        return figures;
    } catch (error) {
        error.message += target ? `\n${kind} stderr:\n${target.errors().slice(-4000)}` : '';
        throw error;
    } finally {
        if (target) await target.close();
        await service.close();
        try {
            fs.rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
        } catch (error) {
            console.error(`left ${home}: ${error.message}`);
        }
    }
}

// --- the report ------------------------------------------------------------------------

const RUNS = Number(process.env.BENCH_RUNS || 5);
const STORE_EACH = Number(process.env.BENCH_STORE_EACH || 5000);

// The median of every number over the runs, nested objects included.
function medians(results) {
    const out = {};
    for (const key of Object.keys(results[0])) {
        const first = results[0][key];
        if (typeof first === 'number' || first === null) out[key] = median(results.map((r) => r[key]));
        else if (first && typeof first === 'object' && !Array.isArray(first)) out[key] = medians(results.map((r) => r[key]));
        else if (typeof first === 'boolean') out[key] = results.every((r) => r[key]);
        else out[key] = first;
    }
    return out;
}

const TARGET_LABELS = {
    perUpdateVsChromium: 'per update at 100 pairs / Chromium (≤ 1.5)',
    perUpdateVsEmpty: 'per update at 100 pairs / the empty case (≤ 1.3)',
    processVsChromium: 'whole page process per update / Chromium (≤ 1.5)',
    ussBeforeVsChromium: 'USS / Chromium, before (≤ 0.8)',
    ussAfterVsChromium: 'USS / Chromium, after the reply at 100 pairs (≤ 0.8)',
    storedShownVsChromium: 'stored 100 pairs shown / Chromium (≤ 1.3)',
    storedShownChromium: 'stored 100 pairs shown in Chromium, ms (< 400)',
    stallWindow: 'longest stall streaming, window, ms (< 200)',
    stallChromium: 'longest stall streaming, Chromium, ms (< 100)',
    latestMs: 'latest conversation found, ms (< 10)',
    restoreVsOne: 'start-up restore / one conversation stored (≤ 1.3)',
    restoreVsOneChromium: 'the same in Chromium (≤ 1.3)',
    drawerFirstMs: 'drawer, first entries, ms (< 50)',
    drawerStall: 'longest stall while the drawer fills, ms (≤ 50)',
};
const fmt = (value, digits = 1) => (Number.isFinite(value) ? value.toFixed(digits) : 'n/a');
const ratio = (a, b) => fmt(a / b, 2);

const control = await startControlServer();
const x = await startXServer().catch(async (error) => {
    await control.close();
    throw error;
});
const reply = replyText(PIECES * 10);
const measured = BUILDS.map(() => ({ all: {}, storeAll: {} }));
try {
    for (let i = 0; i < RUNS; i++) {
        // The builds take turns run by run, so what else the machine does weighs on both alike.
        for (const [b, build] of BUILDS.entries()) {
            const { all, storeAll } = measured[b];
            for (const kind of ['window', 'chromium']) {
                for (const scenario of ['empty', 'pairs']) {
                    (all[`${kind}.${scenario}`] ||= []).push(await run(build, kind, scenario === 'pairs', reply, x, control));
                }
                for (const [scenario, each] of [['one', 0], ['many', STORE_EACH]]) {
                    (storeAll[`${kind}.${scenario}`] ||= []).push(await storeRun(build, kind, each, x, control));
                }
            }
        }
    }
} finally {
    await control.close();
    await x.close();
}
const targets = BUILDS.map((build, b) => report(build, measured[b].all, measured[b].storeAll));
if (targets.length > 1) {
    console.log(`\n== this build against the baseline, same run (ratio, lower is better; medians of ${RUNS} runs)`);
    for (const [key, label] of Object.entries(TARGET_LABELS)) {
        const [now, before] = targets.map((t) => t[key]);
        console.log(`${label.padEnd(58)}${fmt(now, 2).padStart(10)}${fmt(before, 2).padStart(10)}${ratio(now, before).padStart(10)}`);
    }
}

function report(build, all, storeAll) {
    const runs = Object.fromEntries(Object.entries(all).map(([name, list]) => [name, { ...medians(list), members: list.at(-1).members, userAgent: list[0].userAgent }]));
    const stores = Object.fromEntries(Object.entries(storeAll).map(([name, list]) => [name, medians(list)]));

    const columns = [['window.empty', 'window'], ['window.pairs', 'window, 100 pairs'], ['chromium.empty', 'Chromium app'], ['chromium.pairs', 'Chromium, 100 pairs']];
    console.log(`\n== ${build.name} (${build.desk}): the page in the desktop window (WebKitGTK) and in a Chromium app window; a ${reply.length}-character reply in ${PIECES} pieces, ${PIECE_GAP_MS} ms apart; medians of ${RUNS} runs`);
    console.log(''.padEnd(40) + columns.map(([, label]) => label.padStart(20)).join('') +
        ['window/Chromium', '  pairs', 'window pairs/empty', 'Chromium pairs/empty'].map((label) => label.padStart(20)).join(''));
    const row = (label, key, digits) => {
        const value = (name) => runs[name][key];
        console.log(label.padEnd(40) + columns.map(([name]) => fmt(value(name), digits).padStart(20)).join('') +
            [ratio(value('window.empty'), value('chromium.empty')), ratio(value('window.pairs'), value('chromium.pairs')),
                ratio(value('window.pairs'), value('window.empty')), ratio(value('chromium.pairs'), value('chromium.empty'))]
                .map((text) => text.padStart(20)).join(''));
    };
    row('PSS MiB, conversation shown, before', 'pssBefore', 0);
    row('PSS MiB, after the reply, all typeset', 'pss', 0);
    row('  the same, 8 s later', 'pssIdle', 0);
    row('USS MiB (private pages), before', 'ussBefore', 0);
    row('USS MiB, after the reply, all typeset', 'uss', 0);
    row('  the same, 8 s later', 'ussIdle', 0);
    row('main-thread ms per piece', 'perPiece', 2);
    row('display updates', 'updates', 0);
    row('main-thread ms per display update', 'perUpdate', 2);
    row('  the same, first 15% of the reply', 'perUpdateEarly', 2);
    row('  the same, last 40% of the reply', 'perUpdateLate', 2);
    row('page process ms per update, all threads', 'processPerUpdate', 2);
    row('longest main-thread stall ms', 'stall', 0);
    row('longest task ms (Chromium only)', 'longTask', 0);
    row('settled ms after the last piece', 'settleMs', 0);
    row('formula containers', 'containers', 0);
    row('formulas', 'formulas', 0);
    const wp = runs['window.pairs'];
    const cp = runs['chromium.pairs'];
    for (const [name, shown] of [['window.pairs', wp.shown], ['chromium.pairs', cp.shown]]) {
        console.log(`${name}: stored conversation shown${shown.scrollable ? ' and scrollable' : ' (not scrollable)'} ${fmt(shown.shownMs, 0)} ms ` +
            `after its history entry was clicked, the formulas in view typeset ${fmt(shown.typesetMs, 0)} ms after it ` +
            `(longest stall ${fmt(shown.showStall, 0)} ms), a scroll to the middle drawn in ${fmt(shown.scrollMs, 0)} ms`);
    }
    console.log(`stored 100 pairs, window / Chromium: shown ${ratio(wp.shown.shownMs, cp.shown.shownMs)}, typeset in view ${ratio(wp.shown.typesetMs, cp.shown.typesetMs)}, ` +
        `longest stall ${ratio(wp.shown.showStall, cp.shown.showStall)}, scroll ${ratio(wp.shown.scrollMs, cp.shown.scrollMs)}`);
    console.log(`\n== the store at ${STORE_EACH} + ${STORE_EACH} conversations (medians of ${RUNS} runs)`);
    console.log(''.padEnd(40) + ['window', 'Chromium app', 'window/Chromium'].map((label) => label.padStart(20)).join(''));
    const storeRow = (label, scenario, key, digits) => {
        const w = stores[`window.${scenario}`][key];
        const c = stores[`chromium.${scenario}`][key];
        console.log(label.padEnd(40) + [fmt(w, digits), fmt(c, digits), ratio(w, c)].map((text) => text.padStart(20)).join(''));
    };
    storeRow('latest conversation found, ms', 'many', 'latestMs', 2);
    storeRow('start-up restore shown, ms', 'many', 'restoreMs', 0);
    storeRow('  the same, one conversation stored', 'one', 'restoreMs', 0);
    storeRow('longest stall of the start, ms', 'many', 'restoreStall', 0);
    storeRow('  the same, one conversation stored', 'one', 'restoreStall', 0);
    storeRow('drawer, first entries, ms', 'many', 'drawerFirstMs', 1);
    storeRow('drawer, all entries, ms', 'many', 'drawerAllMs', 0);
    storeRow('longest stall while the drawer fills, ms', 'many', 'drawerStall', 0);
    for (const [name] of columns) console.log(`${name} processes (PSS MiB): ${runs[name].members.join(', ')}`);
    console.log(`engines: ${runs['window.empty'].userAgent} | ${runs['chromium.empty'].userAgent}`);
    const w = runs['window.empty'];
    const ws = stores['window.many'];
    const cs = stores['chromium.many'];
    const targets = {
        perUpdateVsChromium: wp.perUpdate / cp.perUpdate,
        perUpdateVsEmpty: wp.perUpdate / w.perUpdate,
        processVsChromium: wp.processPerUpdate / cp.processPerUpdate,
        ussBeforeVsChromium: runs['window.empty'].ussBefore / runs['chromium.empty'].ussBefore,
        ussAfterVsChromium: wp.uss / cp.uss,
        storedShownVsChromium: wp.shown.shownMs / cp.shown.shownMs,
        storedShownChromium: cp.shown.shownMs,
        stallWindow: wp.stall,
        stallChromium: cp.stall,
        latestMs: ws.latestMs,
        restoreVsOne: ws.restoreMs / stores['window.one'].restoreMs,
        restoreVsOneChromium: cs.restoreMs / stores['chromium.one'].restoreMs,
        drawerFirstMs: ws.drawerFirstMs,
        drawerStall: ws.drawerStall,
    };
    console.log('targets (window): ' + Object.entries(TARGET_LABELS).map(([key, label]) => `${label} ${fmt(targets[key], 2)}`).join('; '));
    return targets;
}
