// The recorder in Chromium with the fake microphone: the worker found through
// "../dist", frames cut from the worker's batches, the last-frame marks, stop
// edge cases, the microphone and context fallbacks, and the other built forms.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import os from 'node:os';
import { pathToFileURL } from 'node:url';
import ts from 'typescript';
import { startPageFixture } from './harness/page-fixture.mjs';
import { makeSpokenWav } from './harness/fake-microphone.mjs';

let fixture;
before(async () => {
    fixture = await startPageFixture({ fakeMicrophoneFile: makeSpokenWav('one two three four five six seven eight nine ten') });
});
after(async () => {
    await fixture.close();
});

// Records for `millis` with a fresh recorder and returns the frames (as byte
// lists), the batches onStop saw, and the context's rate.
async function record(page, { options, millis = 600, stops = 1, onStop = true }) {
    return page.evaluate(async ({ options, millis, stops, onStop }) => {
        const recorder = new RecorderManager('../dist');
        const events = [];
        let stopped = 0;
        recorder.onStart = () => events.push({ kind: 'start' });
        recorder.onFrameRecorded = ({ isLastFrame, frameBuffer }) => events.push({
            kind: 'frame', isLastFrame, bytes: Array.from(new Uint8Array(frameBuffer)),
        });
        const done = new Promise((resolve) => {
            if (!onStop) setTimeout(resolve, millis + 1500);
            else recorder.onStop = (buffers) => {
                events.push({ kind: 'stop', batches: buffers.map((b) => Array.from(new Uint8Array(b))) });
                if (++stopped === stops) resolve();
            };
        });
        await recorder.start(options);
        const startedAt = performance.now();
        const rate = recorder.audioContext && recorder.audioContext.sampleRate;
        await new Promise((resolve) => setTimeout(resolve, millis));
        const elapsed = (performance.now() - startedAt) / 1000;
        for (let i = 0; i < stops; i++) recorder.stop();
        await Promise.race([done, new Promise((resolve) => setTimeout(resolve, 5000))]);
        return { events, rate, elapsed, trackState: recorder.audioTracks && recorder.audioTracks[0].readyState };
    }, { options, millis, stops, onStop });
}

// The page's own missing files (an icon) are not the recorder's errors.
const errorsOf = (lines) => lines.filter((l) => l.type === 'error' && !l.text.startsWith('Failed to load resource'));
const frames = (events) => events.filter((e) => e.kind === 'frame');

// Every batch is cut at multiples of 1280 bytes; only its final slice is shorter.
function assertSlicedFromBatches(events, frameSize = 1280) {
    const stop = events.find((e) => e.kind === 'stop');
    const expected = [];
    stop.batches.forEach((batch, index) => {
        const last = index === stop.batches.length - 1;
        if (batch.length === 0) expected.push({ isLastFrame: last, bytes: [] });
        for (let offset = 0; offset < batch.length; offset += frameSize) {
            const end = Math.min(offset + frameSize, batch.length);
            expected.push({ isLastFrame: last && end === batch.length, bytes: batch.slice(offset, end) });
        }
    });
    assert.deepEqual(frames(events).map(({ isLastFrame, bytes }) => ({ isLastFrame, bytes })), expected);
}

test('16 kHz frames of 1280 bytes cut from each batch, the last one marked, found at /dist/processor.worker.js', async () => {
    const { page, consoleLines } = await fixture.open();
    const before = fixture.server.requests.length;
    const { events, rate, elapsed, trackState } = await record(page, { options: { sampleRate: 16000, frameSize: 1280 }, millis: 1200 });
    assert.equal(rate, 16000);
    assert.equal(trackState, 'ended');
    assert.equal(events[0].kind, 'start');
    assert.equal(events.at(-1).kind, 'stop');
    assertSlicedFromBatches(events);
    const list = frames(events);
    assert.ok(list.length >= 10, `${list.length} frames`);
    assert.deepEqual(list.map((f) => f.isLastFrame).filter(Boolean), [true]);
    assert.equal(list.at(-1).isLastFrame, true);
    // Every batch but the last holds at least 1280 samples, so gives two frames or more.
    const batches = events.at(-1).batches;
    for (const batch of batches.slice(0, -1)) assert.ok(batch.length >= 2560, `batch of ${batch.length} bytes`);
    // The spoken words reach the frames: not all silence.
    const samples = Buffer.from(list.flatMap((f) => f.bytes));
    let peak = 0;
    for (let i = 0; i + 1 < samples.length; i += 2) peak = Math.max(peak, Math.abs(samples.readInt16LE(i)));
    assert.ok(peak > 300, `peak ${peak}`);
    // About 16000 samples a second of recording.
    const seconds = samples.length / 2 / 16000;
    assert.ok(seconds > 0.6 * elapsed && seconds < 1.25 * elapsed + 0.1, `${seconds} s of sound in ${elapsed} s`);
    const workers = fixture.server.requests.slice(before).filter((p) => p.endsWith('processor.worker.js'));
    assert.deepEqual(workers, ['/dist/processor.worker.js']);
    assert.deepEqual(errorsOf(consoleLines), []);
});

test('without sampleRate the context rate stands; a refused rate falls back to the device rate and is averaged to 16 kHz', async () => {
    const { page } = await fixture.open();
    const own = await record(page, { options: { frameSize: 1280 }, millis: 500 });
    assertSlicedFromBatches(own.events);
    assert.ok(own.rate >= 16000);

    // A platform that refuses a context at the requested rate.
    await page.evaluate(() => {
        const Plain = window.AudioContext;
        window.AudioContext = function (options) {
            if (options && options.sampleRate) throw new DOMException('rate refused', 'NotSupportedError');
            return new Plain();
        };
    });
    const { events, rate, elapsed } = await record(page, { options: { sampleRate: 16000, frameSize: 1280 }, millis: 1500 });
    assert.equal(rate, own.rate);
    assertSlicedFromBatches(events);
    const bytes = frames(events).reduce((sum, f) => sum + f.bytes.length, 0);
    const seconds = bytes / 2 / 16000;
    assert.ok(seconds > 0.6 * elapsed && seconds < 1.25 * elapsed + 0.1, `${seconds} s of 16-kHz sound in ${elapsed} s`);
});

test('an empty last batch gives one empty last frame, then onStop; stop twice gives it twice', async () => {
    const { page } = await fixture.open();
    // Stopped at once: the worker holds nothing when "stop" arrives.
    const once = await record(page, { options: { sampleRate: 16000, frameSize: 1280 }, millis: 0 });
    const last = frames(once.events).at(-1);
    assert.deepEqual(last, { kind: 'frame', isLastFrame: true, bytes: [] });
    assert.equal(once.events.at(-1).kind, 'stop');

    const twice = await record(page, { options: { sampleRate: 16000, frameSize: 1280 }, millis: 300, stops: 2 });
    const stops = twice.events.filter((e) => e.kind === 'stop');
    assert.equal(stops.length, 2);
    const lastFrames = frames(twice.events).filter((f) => f.isLastFrame);
    assert.equal(lastFrames.length, 2);
    assert.deepEqual(lastFrames[1].bytes, []);
    // The second stop's empty frame comes after the first onStop.
    const order = twice.events.map((e) => (e.kind === 'frame' ? (e.isLastFrame ? 'L' : 'f') : e.kind[0])).join('');
    assert.match(order, /^sf*LsLs$/);
});

test('stop before any start does nothing; without frameSize no frame events, batches still reach onStop', async () => {
    const { page, consoleLines } = await fixture.open();
    const untouched = await page.evaluate(async () => {
        const recorder = new RecorderManager('../dist');
        const calls = [];
        recorder.onFrameRecorded = () => calls.push('frame');
        recorder.onStop = () => calls.push('stop');
        recorder.stop();
        await new Promise((resolve) => setTimeout(resolve, 500));
        return calls;
    });
    assert.deepEqual(untouched, []);
    const { events } = await record(page, { options: { sampleRate: 16000 }, millis: 800 });
    assert.deepEqual(frames(events), []);
    const stop = events.find((e) => e.kind === 'stop');
    // Threshold 0: each block is its own batch.
    assert.ok(stop.batches.length >= 2);
    assert.ok(stop.batches.slice(0, -1).every((b) => b.length > 0 && b.length === stop.batches[0].length));
    assert.deepEqual(errorsOf(consoleLines), []);
});

test('start never rejects: null options record with the defaults, like no options', async () => {
    const { page } = await fixture.open();
    const outcome = await page.evaluate(async () => {
        const results = [];
        for (const options of [null, undefined]) {
            const recorder = new RecorderManager('../dist');
            const events = [];
            recorder.onStart = () => events.push('start');
            recorder.onFrameRecorded = () => events.push('frame');
            const stopped = new Promise((resolve) => { recorder.onStop = (buffers) => resolve(buffers.length); });
            const settled = await recorder.start(options).then((value) => ({ value }), (error) => ({ rejected: String(error) }));
            await new Promise((resolve) => setTimeout(resolve, 300));
            recorder.stop();
            const batches = await Promise.race([stopped, new Promise((resolve) => setTimeout(() => resolve('no onStop'), 5000))]);
            results.push({ settled, events, batches: batches > 0 });
        }
        return results;
    });
    // No frameSize: no frames, the batches reach onStop.
    const expected = { settled: { value: undefined }, events: ['start'], batches: true };
    assert.deepEqual(outcome, [expected, expected]);
});

test('float32 frames are the captured samples unsliced', async () => {
    const { page } = await fixture.open();
    const { kinds, lengths } = await page.evaluate(async () => {
        const recorder = new RecorderManager('../dist');
        const seen = [];
        recorder.onFrameRecorded = ({ frameBuffer, isLastFrame }) => seen.push([Array.isArray(frameBuffer), frameBuffer.length, isLastFrame]);
        await recorder.start({ sampleRate: 16000, frameSize: 1280, arrayBufferType: 'float32' });
        await new Promise((resolve) => setTimeout(resolve, 500));
        recorder.stop();
        await new Promise((resolve) => setTimeout(resolve, 500));
        return { kinds: seen.map((s) => s[0]), lengths: seen.map((s) => s[1]) };
    });
    assert.ok(kinds.length >= 2 && kinds.every(Boolean));
    // Batches of the threshold rounded up to whole blocks, never cut to 1280.
    assert.ok(lengths.slice(0, -1).every((n) => n >= 1280), lengths.join(','));
});

test('the microphone request and its failures: older call, no facility, refusal; a failed start releases the stream', async () => {
    const { page, consoleLines } = await fixture.open();
    const outcome = await page.evaluate(async () => {
        const modern = navigator.mediaDevices;
        const result = {};
        const attempt = async () => {
            const recorder = new RecorderManager('../dist');
            let started = false;
            recorder.onStart = () => { started = true; };
            const settled = await recorder.start({ sampleRate: 16000, frameSize: 1280 });
            recorder.stop();
            return { started, settled: settled === undefined };
        };
        // Only the WebKit-prefixed call.
        Object.defineProperty(navigator, 'mediaDevices', { value: undefined, configurable: true });
        navigator.webkitGetUserMedia = (constraints, ok, fail) => modern.getUserMedia(constraints).then(ok, fail);
        result.legacy = await attempt();
        navigator.webkitGetUserMedia = undefined;
        navigator.getUserMedia = undefined;
        result.none = await attempt();
        // A refusal.
        Object.defineProperty(navigator, 'mediaDevices', {
            value: { getUserMedia: () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError')) },
            configurable: true,
        });
        result.refused = await attempt();
        // A stream granted, then a node that cannot be made: the stream is released.
        let granted;
        Object.defineProperty(navigator, 'mediaDevices', {
            value: { getUserMedia: async (c) => (granted = await modern.getUserMedia(c)) }, configurable: true,
        });
        const plain = AudioContext.prototype.createScriptProcessor;
        AudioContext.prototype.createScriptProcessor = () => { throw new Error('no processor'); };
        result.broken = await attempt();
        result.releasedTrack = granted.getAudioTracks()[0].readyState;
        AudioContext.prototype.createScriptProcessor = plain;
        return result;
    });
    assert.deepEqual(outcome, {
        legacy: { started: true, settled: true },
        none: { started: false, settled: true },
        refused: { started: false, settled: true },
        broken: { started: false, settled: true },
        releasedTrack: 'ended',
    });
    const errors = consoleLines.filter((l) => l.type === 'error').map((l) => l.text).join('\n');
    assert.match(errors, /不支持录音/);
    assert.match(errors, /Permission denied/);
    assert.match(errors, /no processor/);
});

test('a start while recording stops the running recording first', async () => {
    const { page } = await fixture.open();
    const outcome = await page.evaluate(async () => {
        const recorder = new RecorderManager('../dist');
        const marks = [];
        recorder.onFrameRecorded = ({ isLastFrame }) => { if (isLastFrame) marks.push('last'); };
        recorder.onStop = () => marks.push('stop');
        await recorder.start({ sampleRate: 16000, frameSize: 1280 });
        const firstTrack = recorder.audioTracks[0];
        const firstContext = recorder.audioContext;
        // A loaded machine may take seconds over the worker's answer or a
        // context's close: wait for the state, up to a bound, not for a time.
        const until = async (check) => {
            for (let i = 0; i < 200 && !check(); i++) await new Promise((resolve) => setTimeout(resolve, 50));
        };
        await new Promise((resolve) => setTimeout(resolve, 300));
        await recorder.start({ sampleRate: 16000, frameSize: 1280 });
        await until(() => marks.length >= 2 && firstContext.state === 'closed');
        const during = { first: firstTrack.readyState, context: firstContext.state, marks: marks.slice() };
        recorder.stop();
        await until(() => marks.length >= 4);
        return { during, after: recorder.audioTracks[0].readyState, marks };
    });
    assert.deepEqual(outcome.during, { first: 'ended', context: 'closed', marks: ['last', 'stop'] });
    assert.equal(outcome.after, 'ended');
    assert.deepEqual(outcome.marks, ['last', 'stop', 'last', 'stop']);
});

test('the other built forms: ESM, CommonJS, declarations, and the worklet registering processor-worklet', async () => {
    const dist = path.join(fixture.root, 'dist');
    for (const name of ['index.umd.js', 'index.esm.js', 'index.cjs.js', 'index.d.ts', 'processor.worker.js', 'processor.worklet.js']) {
        assert.ok(fs.existsSync(path.join(dist, name)), name);
    }
    const Cjs = createRequire(import.meta.url)(path.join(dist, 'index.cjs.js'));
    const esm = await import(pathToFileURL(path.join(dist, 'index.esm.js')));
    for (const Recorder of [Cjs, Cjs.RecorderManager, esm.RecorderManager, esm.default]) {
        const recorder = new Recorder('/a/b');
        assert.equal(recorder.processorPath, '/a/b');
        assert.deepEqual(recorder.audioBuffers, []);
        assert.equal(typeof recorder.start, 'function');
    }
    assert.match(fs.readFileSync(path.join(dist, 'index.d.ts'), 'utf8'), /export declare class RecorderManager/);

    const { page } = await fixture.open();
    const worklet = await page.evaluate(async () => {
        const context = new AudioContext({ sampleRate: 48000 });
        await context.audioWorklet.addModule('/dist/processor.worklet.js');
        const node = new AudioWorkletNode(context, 'processor-worklet');
        const batch = new Promise((resolve) => { node.port.onmessage = (e) => resolve(e.data); });
        node.port.postMessage({ type: 'init', data: { frameSize: 1280, toSampleRate: 16000, fromSampleRate: 48000, arrayBufferType: 'short16' } });
        const source = new ConstantSourceNode(context, { offset: 0.5 });
        source.connect(node);
        node.connect(context.destination);
        source.start();
        await context.resume();
        const first = await batch;
        await context.close();
        return { bytes: first.frameBuffer.byteLength, values: [...new Set(new Int16Array(first.frameBuffer))], last: first.isLastFrame };
    });
    // 3840 samples at 48 kHz in whole render quanta of 128: 3840 exactly, 1280 at 16 kHz.
    assert.deepEqual(worklet, { bytes: 2560, values: [16383], last: false });
    // Only the page's own global build is a page-wide name.
    const names = await page.evaluate(() => [typeof RecorderManager, typeof Resampler, typeof createProcessor]);
    assert.deepEqual(names, ['function', 'undefined', 'undefined']);
});

// Rendered offline: the rendering waits until the node has answered "stop",
// then renders a second and more through it.
test('the worklet form posts nothing after "stop" while its node stays connected', async () => {
    const { page } = await fixture.open();
    const batches = await page.evaluate(async () => {
        const context = new OfflineAudioContext(1, 3 * 48000, 48000);
        await context.audioWorklet.addModule('/dist/processor.worklet.js');
        const node = new AudioWorkletNode(context, 'processor-worklet');
        const seen = [];
        let answered = null;
        node.port.onmessage = (event) => {
            seen.push({ bytes: event.data.frameBuffer.byteLength, last: event.data.isLastFrame });
            if (event.data.isLastFrame && answered) answered();
        };
        // A "stop" is answered by a last batch; messages keep their order, so
        // that answer also means every earlier batch has arrived.
        const stop = () => new Promise((resolve) => {
            answered = resolve;
            node.port.postMessage({ type: 'stop' });
        });
        node.port.postMessage({ type: 'init', data: { frameSize: 1280, toSampleRate: 16000, fromSampleRate: 48000, arrayBufferType: 'short16' } });
        const source = new ConstantSourceNode(context, { offset: 0.5 });
        source.connect(node);
        node.connect(context.destination);
        source.start(0);
        // Every 80 ms of sound (one batch) the rendering waits; at the first
        // wait after a batch has come, the node is stopped.
        const watch = (time) => context.suspend(time).then(async () => {
            if (seen.length === 0 && time < 1.5) watch(time + 0.08);
            else await stop();
            await context.resume();
        });
        watch(0.08);
        await context.startRendering();
        // The rest of the 3 s went through the still connected node.
        await stop();
        return seen;
    });
    // Up to the stop: whole batches of 3840 samples, 1280 at 16 kHz (how many
    // depends on when "init" reached the node); then its last batch; then
    // only the second stop's, empty.
    const stopped = batches.findIndex((b) => b.last);
    assert.ok(stopped >= 1, JSON.stringify(batches));
    assert.deepEqual(batches.slice(0, stopped), Array(stopped).fill({ bytes: 2560, last: false }));
    assert.deepEqual(batches.slice(stopped + 1), [{ bytes: 0, last: true }]);
});

// A TypeScript user of the ESM build, compiled against the tree's dist/: the
// import finds its declarations by file name, and the frame types are what
// the worker posts (bytes, a gathered list of numbers, or one block's floats).
test('the ESM build has its declarations, and they type every kind of frame', () => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'marlin-recorder-types-'));
    const esm = path.join(fixture.root, 'dist', 'index.esm.js');
    const user = path.join(folder, 'user.ts');
    fs.writeFileSync(user, `
import RecorderManager, { RecorderManager as Named, type RecordedFrame } from ${JSON.stringify(esm)};
type Same<A, B> = (<T>() => T extends A ? 1 : 2) extends (<T>() => T extends B ? 1 : 2) ? true : false;
const sameClass: Same<typeof RecorderManager, typeof Named> = true;
const frameKinds: Same<RecordedFrame['frameBuffer'], ArrayBuffer | Float32Array | number[]> = true;
const stopKinds: Same<Parameters<NonNullable<Named['onStop']>>[0], Array<ArrayBuffer | Float32Array | number[]>> = true;
const recorder = new RecorderManager('../dist');
recorder.onFrameRecorded = ({ isLastFrame, frameBuffer }) => {
    const size: number = frameBuffer instanceof ArrayBuffer ? frameBuffer.byteLength : frameBuffer.length;
    console.log(isLastFrame, size);
};
const started: Promise<void> = recorder.start({ sampleRate: 16000, frameSize: 1280, arrayBufferType: 'float32' });
// @ts-expect-error: no such sample type
recorder.start({ arrayBufferType: 'float64' });
// @ts-expect-error: the path is a text
new RecorderManager(1);
console.log(sameClass, frameKinds, stopKinds, started);
`);
    try {
        const program = ts.createProgram([user], {
            strict: true, noEmit: true, target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext,
            moduleResolution: ts.ModuleResolutionKind.Bundler, lib: ['lib.es2022.d.ts', 'lib.dom.d.ts'], types: [],
        });
        const problems = ts.getPreEmitDiagnostics(program).map((d) => ts.flattenDiagnosticMessageText(d.messageText, '\n'));
        assert.deepEqual(problems, []);
        // The declarations came from the file beside the ESM build.
        assert.ok(program.getSourceFiles().some((f) => path.resolve(f.fileName) === path.join(fixture.root, 'dist', 'index.esm.d.ts')));
    } finally {
        fs.rmSync(folder, { recursive: true, force: true });
    }
});
