#!/usr/bin/env node
// How fast the recorder worker turns 48-kHz capture into 16-kHz 16-bit batches,
// as a multiple of real time. The worker's own handler is driven with blocks of
// 4096 samples, the way the page posts them; run by hand: node bench/recorder-worker.bench.mjs
import { createProcessor } from '../recorder/processor.mjs';

const FROM = 48000;
const BLOCK = 4096;
const SECONDS = 600;

let batches = 0;
let bytes = 0;
const handle = createProcessor((batch) => { batches++; bytes += batch.frameBuffer.byteLength; });
const blocks = Array.from({ length: 16 }, (_, b) => Float32Array.from({ length: BLOCK }, (_, i) => Math.sin((b * BLOCK + i) / 20) * 0.6));

function run(seconds) {
    handle({ type: 'init', data: { frameSize: 1280, toSampleRate: 16000, fromSampleRate: FROM, arrayBufferType: 'short16' } });
    const count = Math.ceil(seconds * FROM / BLOCK);
    const start = process.hrtime.bigint();
    for (let i = 0; i < count; i++) handle({ type: 'message', data: blocks[i % blocks.length] });
    handle({ type: 'stop' });
    return Number(process.hrtime.bigint() - start) / 1e9;
}

run(30); // warm-up
batches = 0;
bytes = 0;
const elapsed = run(SECONDS);
console.log(`48 kHz -> 16 kHz: ${SECONDS} s of sound in ${(elapsed * 1000).toFixed(1)} ms, ` +
    `${Math.round(SECONDS / elapsed)}x real time (${batches} batches, ${(bytes / 1024 / 1024).toFixed(1)} MiB of PCM)`);
