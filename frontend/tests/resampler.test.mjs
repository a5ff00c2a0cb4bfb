// The recorder worker's arithmetic under node: rate conversion, the 16-bit
// form and the batching. Expected values are worked out by hand or by a
// reference written differently (window overlaps, interpolation by position).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Resampler, to16BitPCM } from '../recorder/resampler.mjs';
import { createProcessor } from '../recorder/processor.mjs';

const int16s = (bytes) => {
    const buffer = Buffer.from(bytes);
    return Array.from({ length: buffer.length / 2 }, (_, i) => buffer.readInt16LE(i * 2));
};

// A repeatable signal in -1..1.
function signal(length, seed = 1) {
    let state = seed;
    return Array.from({ length }, () => {
        state = (state * 1103515245 + 12345) % 2147483648;
        return state / 1073741824 - 1;
    });
}

function feed(resampler, input, sizes) {
    const out = [];
    let offset = 0;
    for (let i = 0; offset < input.length; i++) {
        const size = sizes[i % sizes.length];
        out.push(...resampler.resample(input.slice(offset, offset + size)));
        offset += size;
    }
    return out;
}

// Averaging reference: each output is the integral of the step signal over its
// window, divided by the window's width.
function windowMeans(input, ratio) {
    const out = [];
    for (let j = 0; (j + 1) * ratio <= input.length + 1e-9; j++) {
        const a = j * ratio;
        const b = (j + 1) * ratio;
        let sum = 0;
        for (let k = Math.floor(a); k < Math.ceil(b) && k < input.length; k++) {
            sum += input[k] * Math.max(0, Math.min(b, k + 1) - Math.max(a, k));
        }
        out.push(sum / ratio);
    }
    return out;
}

// Interpolation reference: the value between neighbours at each position.
function interpolateAt(input, step, count) {
    return Array.from({ length: count }, (_, j) => {
        const p = j * step;
        const i = Math.floor(p);
        const f = p - i;
        return input[i] * (1 - f) + (i + 1 < input.length ? input[i + 1] : 0) * f;
    });
}

function assertClose(actual, expected, tolerance, label) {
    assert.equal(actual.length, expected.length, `${label}: length`);
    for (let i = 0; i < expected.length; i++) {
        assert.ok(Math.abs(actual[i] - expected[i]) <= tolerance, `${label}: [${i}] ${actual[i]} vs ${expected[i]}`);
    }
}

test('the 16-bit form clamps, scales each side and cuts toward zero', () => {
    const cases = [
        [0, 0], [1, 32767], [-1, -32768], [0.5, 16383], [-0.5, -16384], [1.5, 32767], [-1.5, -32768],
        [NaN, 0], [0.25, 8191], [-0.25, -8192], [0.00001, 0], [-0.00001, 0], [Infinity, 32767], [-Infinity, -32768],
    ];
    const bytes = to16BitPCM(cases.map(([input]) => input));
    assert.equal(bytes.byteLength, cases.length * 2);
    assert.deepEqual(int16s(bytes), cases.map(([, expected]) => expected));
    // Little-endian on the wire, whatever the machine.
    assert.deepEqual([...new Uint8Array(to16BitPCM([1, -1, 0.5]))], [0xff, 0x7f, 0x00, 0x80, 0xff, 0x3f]);
    assert.equal(to16BitPCM([]).byteLength, 0);
});

test('equal rates bypass the converter, value for value', () => {
    const resampler = new Resampler(16000, 16000, 1);
    assert.equal(resampler.ratioWeight, 1);
    const input = [0.1, -0.7, 1.2, NaN];
    assert.equal(resampler.resample(input), input);
    assert.deepEqual(int16s(to16BitPCM(resampler.resample(input))), [3276, -22937, 32767, 0]);
});

test('48 kHz to 16 kHz gives the mean of each three inputs, across uneven calls', () => {
    const input = signal(3840, 7);
    const expected = [];
    for (let i = 0; i < input.length; i += 3) expected.push((input[i] + input[i + 1] + input[i + 2]) / 3);
    for (const sizes of [[3840], [1000], [1, 2, 4, 1024], [128]]) {
        const resampler = new Resampler(48000, 16000, 1);
        assert.equal(resampler.ratioWeight, 3);
        assertClose(feed(resampler, input, sizes), expected, 1e-6, `chunks ${sizes}`);
    }
    const one = new Resampler(48000, 16000, 1);
    one.resample(input);
    assert.equal(one.outputBufferSize, 1280);
});

test('44.1 kHz to 16 kHz averages windows of 2.75625 inputs that straddle samples', () => {
    const resampler = new Resampler(44100, 16000, 1);
    assert.equal(resampler.ratioWeight, 2.75625);
    const input = signal(5120, 3);
    const first = resampler.resample(input.slice(0, 2560));
    assert.equal(resampler.outputBufferSize, 929);
    assert.equal(first.length, 928);
    assert.equal(resampler.tailExists, true);
    const second = resampler.resample(input.slice(2560));
    assertClose([...first, ...second], windowMeans(input, 2.75625), 1e-6, 'two batches');
    assert.equal(first.length + second.length, 1857);
});

test('an input whose length is a whole number of windows gives every window, the last one included', () => {
    // 441 inputs at 44.1 kHz are 10 ms: 160 outputs at 16 kHz; 88,200 are 2 s
    // (32,000) and 132,300 are 3 s (48,000). Nothing is left to carry.
    for (const [length, outputs] of [[441, 160], [88200, 32000], [132300, 48000]]) {
        for (const sizes of [[length], [2560]]) {
            const resampler = new Resampler(44100, 16000, 1);
            const out = feed(resampler, new Array(length).fill(0.25), sizes);
            assert.equal(out.length, outputs, `${length} in ${sizes}`);
            assert.ok(out.every((value) => Math.abs(value - 0.25) < 1e-6), `${length} in ${sizes}: values`);
            assert.equal(resampler.tailExists, false, `${length} in ${sizes}: carried`);
        }
    }
});

test('upsampling interpolates between neighbours and carries the last input to the next call', () => {
    for (const [from, to, sizes] of [[8000, 16000, [128]], [8000, 16000, [1, 3, 50]], [11025, 16000, [256, 100]]]) {
        const resampler = new Resampler(from, to, 1);
        assert.equal(resampler.lastWeight, 1);
        const input = signal(1000, from);
        const out = feed(resampler, input, sizes);
        const step = from / to;
        // Positions up to the last input reached; the carried remainder follows with more input.
        assert.ok(out.length >= Math.floor((input.length - 1) / step), `${from}: ${out.length}`);
        assertClose(out, interpolateAt(input, step, out.length), 1e-5, `${from} Hz in ${sizes}`);
    }
    // The first call's first value is the first input; nothing comes from the zero start.
    assert.equal(new Resampler(8000, 16000, 1).resample([0.5, 0.5])[0], 0.5);
});

test('a constant signal stays constant across batch boundaries for both methods', () => {
    for (const [from, to] of [[48000, 16000], [44100, 16000], [22050, 16000], [8000, 16000], [12000, 16000]]) {
        const resampler = new Resampler(from, to, 1);
        const out = feed(resampler, new Array(4000).fill(0.3), [333, 1024, 7]);
        assert.ok(out.length > 0);
        for (const value of out) assert.ok(Math.abs(value - 0.3) < 1e-6, `${from} Hz: ${value}`);
    }
});

test('bad settings, bad lengths and empty input', () => {
    for (const [from, to, channels] of [[0, 16000, 1], [16000, 0, 1], [16000, 16000, 0], [-1, 16000, 1], [NaN, 16000, 1]]) {
        assert.throws(() => new Resampler(from, to, channels), { message: 'Invalid settings specified for the resampler.' });
    }
    for (const [from, to] of [[48000, 16000], [8000, 16000], [16000, 16000]]) {
        const stereo = new Resampler(from, to, 2);
        assert.throws(() => stereo.resample([0.1, 0.2, 0.3]), { message: 'Buffer was of incorrect sample length.' });
        assert.equal(stereo.resample([]).length, 0);
    }
    // Two interleaved channels are averaged each on its own.
    const stereo = new Resampler(48000, 16000, 2);
    assertClose([...stereo.resample([0.3, -0.3, 0.6, -0.6, 0.9, -0.9])], [0.6, -0.6], 1e-6, 'stereo');
});

// The worker's messages, driven directly.
function processor() {
    const batches = [];
    const handle = createProcessor((batch) => batches.push(batch));
    return { batches, handle };
}
const block = (length, value = 0.25) => new Float32Array(length).fill(value);

test('the worker gathers blocks up to its threshold, frameSize × ⌊from ÷ to⌋ input samples', () => {
    const cases = [
        // from, block, blocks before the first batch, samples in that batch, bytes
        [16000, 512, 3, 1536, 3072],
        [32000, 1024, 3, 3072, 3072],
        [44100, 1024, 3, 3072, Math.floor(3072 / 2.75625) * 2],
        [48000, 1024, 4, 4096, 1365 * 2],
    ];
    for (const [from, size, blocks, , bytes] of cases) {
        const { batches, handle } = processor();
        handle({ type: 'init', data: { frameSize: 1280, toSampleRate: 16000, fromSampleRate: from, arrayBufferType: 'short16' } });
        for (let i = 0; i < blocks - 1; i++) handle({ type: 'message', data: block(size) });
        assert.equal(batches.length, 0, `${from}: nothing before the threshold`);
        handle({ type: 'message', data: block(size) });
        assert.equal(batches.length, 1, `${from}: one batch`);
        assert.equal(batches[0].isLastFrame, false);
        assert.equal(batches[0].frameBuffer.byteLength, bytes, `${from}: bytes`);
        assert.deepEqual([...new Set(int16s(batches[0].frameBuffer))], [8191]);
    }
});

test('threshold 0 posts each block at once; stop posts the rest as the last batch', () => {
    for (const init of [
        { frameSize: 1280, toSampleRate: 16000, fromSampleRate: 8000, arrayBufferType: 'short16' },
        { toSampleRate: 16000, fromSampleRate: 16000, arrayBufferType: 'short16' },
    ]) {
        const { batches, handle } = processor();
        handle({ type: 'init', data: init });
        handle({ type: 'message', data: block(128) });
        handle({ type: 'message', data: block(128) });
        assert.equal(batches.length, 2);
        assert.ok(batches.every((batch) => batch.isLastFrame === false && batch.frameBuffer.byteLength > 0));
        handle({ type: 'stop' });
        handle({ type: 'stop' });
        assert.deepEqual(batches.slice(2).map((b) => [b.isLastFrame, b.frameBuffer.byteLength]), [[true, 0], [true, 0]]);
    }
    const { batches, handle } = processor();
    handle({ type: 'init', data: { frameSize: 1280, toSampleRate: 16000, fromSampleRate: 16000, arrayBufferType: 'short16' } });
    handle({ type: 'message', data: block(700, -1) });
    handle({ type: 'stop' });
    assert.equal(batches.length, 1);
    assert.equal(batches[0].isLastFrame, true);
    assert.deepEqual([...new Set(int16s(batches[0].frameBuffer))], [-32768]);
    assert.equal(batches[0].frameBuffer.byteLength, 1400);
    // A new init drops what was gathered for the previous recording.
    handle({ type: 'message', data: block(100) });
    handle({ type: 'init', data: { frameSize: 1280, toSampleRate: 16000, fromSampleRate: 16000, arrayBufferType: 'short16' } });
    handle({ type: 'stop' });
    assert.equal(batches[1].frameBuffer.byteLength, 0);
});

test('float32 batches are the gathered samples as they came, neither converted nor encoded', () => {
    const { batches, handle } = processor();
    handle({ type: 'init', data: { frameSize: 2, toSampleRate: 16000, fromSampleRate: 48000, arrayBufferType: 'float32' } });
    handle({ type: 'message', data: new Float32Array([0.5, 2, -3]) });
    handle({ type: 'message', data: new Float32Array([0.25, 0, 1, 0.75]) });
    assert.equal(batches.length, 1);
    assert.deepEqual(batches[0].frameBuffer, [0.5, 2, -3, 0.25, 0, 1, 0.75]);
});

test('a refused setting ends the handling of each message with nothing posted', (t) => {
    const errors = [];
    t.mock.method(console, 'error', (error) => errors.push(error.message));
    const { batches, handle } = processor();
    handle({ type: 'init', data: { frameSize: 1280, toSampleRate: 0, fromSampleRate: 16000, arrayBufferType: 'short16' } });
    handle({ type: 'message', data: block(128) });
    handle({ type: 'stop' });
    assert.equal(batches.length, 0);
    assert.deepEqual(errors, Array(3).fill('Invalid settings specified for the resampler.'));
});
