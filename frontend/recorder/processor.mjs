// The recorder worker's state and messages: samples gathered into batches,
// converted to the requested rate and to 16-bit bytes. `post(batch, transfer)`
// hands a batch back to the page.
import { Resampler, to16BitPCM } from './resampler.mjs';

export function createProcessor(post) {
    let threshold = 0;
    let resampler = null;
    let frameBuffer = [];
    let arrayBufferType = 'short16';

    function transData(samples) {
        if (arrayBufferType !== 'short16') return samples;
        if (!resampler) throw new Error('Invalid settings specified for the resampler.');
        return to16BitPCM(resampler.resample(samples));
    }

    function postBatch(samples, isLastFrame) {
        const converted = transData(samples);
        post({ frameBuffer: converted, isLastFrame }, converted instanceof ArrayBuffer ? [converted] : []);
    }

    function append(block) {
        for (let i = 0; i < block.length; i++) frameBuffer.push(block[i]);
    }

    return function handle(message) {
        const { type, data } = message || {};
        try {
            if (type === 'init') {
                const { frameSize, toSampleRate, fromSampleRate } = data;
                threshold = (frameSize || 0) * Math.floor(fromSampleRate / toSampleRate);
                if (!(threshold >= 0) || threshold === Infinity) threshold = 0;
                frameBuffer = [];
                arrayBufferType = data.arrayBufferType;
                resampler = null;
                resampler = new Resampler(fromSampleRate, toSampleRate, 1);
            } else if (type === 'message') {
                if (threshold) {
                    append(data);
                    if (frameBuffer.length >= threshold) {
                        const batch = frameBuffer;
                        frameBuffer = [];
                        postBatch(batch, false);
                    }
                } else {
                    postBatch(data, false);
                }
            } else if (type === 'stop') {
                const batch = frameBuffer;
                frameBuffer = [];
                postBatch(batch, true);
            }
        } catch (error) {
            // Nothing is posted for a message the converter refused.
            console.error(error);
        }
    };
}
