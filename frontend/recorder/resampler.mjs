// Sample-rate conversion and the 16-bit form, shared by the recorder worker's
// two builds. Kept free of any browser name so it also runs under node.

// Remaining window weight, in input samples, that counts as none.
const WITHIN_ROUNDING = 1e-9;

export class Resampler {
    constructor(fromSampleRate, toSampleRate, channels) {
        this.fromSampleRate = +fromSampleRate;
        this.toSampleRate = +toSampleRate;
        this.channels = channels | 0;
        this.initialize();
    }

    initialize() {
        if (!(this.fromSampleRate > 0 && this.toSampleRate > 0 && this.channels > 0)) {
            throw new Error('Invalid settings specified for the resampler.');
        }
        if (this.fromSampleRate === this.toSampleRate) {
            this.resampler = this.bypassResampler;
            this.ratioWeight = 1;
        } else {
            this.ratioWeight = this.fromSampleRate / this.toSampleRate;
            if (this.fromSampleRate < this.toSampleRate) {
                this.resampler = this.compileLinearInterpolation;
                this.lastWeight = 1;
            } else {
                this.resampler = this.compileMultiTap;
                this.tailExists = false;
                this.lastWeight = 0;
            }
            // One carried value per channel: the last input (interpolation) or
            // the partial sum of an unfinished window (averaging).
            this.lastOutput = new Float32Array(this.channels);
        }
    }

    // Takes interleaved samples (a plain list or a typed array) and returns
    // the converted ones; state carries over to the next call.
    resample(buffer) {
        if (buffer.length % this.channels !== 0) {
            throw new Error('Buffer was of incorrect sample length.');
        }
        return this.resampler(buffer);
    }

    bypassResampler(buffer) {
        return buffer;
    }

    initializeBuffers(inputLength) {
        this.outputBufferSize = Math.ceil(inputLength * this.toSampleRate / this.fromSampleRate);
        this.outputBuffer = new Float32Array(this.outputBufferSize);
    }

    bufferSlice(produced) {
        return this.outputBuffer.subarray(0, Math.min(produced, this.outputBufferSize));
    }

    compileLinearInterpolation(buffer) {
        const channels = this.channels;
        const length = buffer.length;
        if (length === 0) return new Float32Array(0);
        this.initializeBuffers(length);
        const out = this.outputBuffer;
        const outSize = this.outputBufferSize;
        const ratio = this.ratioWeight;
        const last = this.lastOutput;
        const frames = length / channels;
        let produced = 0;
        let p = this.lastWeight;
        // Between the previous call's last value and this call's first.
        for (; p < 1; p += ratio) {
            for (let c = 0; c < channels; c++) out[produced++] = last[c] * (1 - p) + buffer[c] * p;
        }
        p -= 1;
        while (produced < outSize && Math.floor(p) < frames - 1) {
            const i = Math.floor(p);
            const f = p - i;
            const base = i * channels;
            for (let c = 0; c < channels; c++) {
                out[produced++] = buffer[base + c] * (1 - f) + buffer[base + channels + c] * f;
            }
            p += ratio;
        }
        const stopped = Math.floor(p) * channels;
        for (let c = 0; c < channels; c++) last[c] = buffer[stopped + c];
        this.lastWeight = p % 1;
        return this.bufferSlice(produced);
    }

    compileMultiTap(buffer) {
        const channels = this.channels;
        const length = buffer.length;
        if (length === 0) return new Float32Array(0);
        this.initializeBuffers(length);
        const out = this.outputBuffer;
        const outSize = this.outputBufferSize;
        const ratio = this.ratioWeight;
        const frames = length / channels;
        const sums = new Float64Array(channels);
        let produced = 0;
        let k = 0;
        // The part of input k already taken by earlier windows, kept apart
        // from k so that its rounding stays that of a number below 1.
        let used = 0;
        let carried = this.tailExists;
        this.tailExists = false;
        do {
            let w;
            if (carried) {
                w = this.lastWeight;
                for (let c = 0; c < channels; c++) sums[c] = this.lastOutput[c];
                carried = false;
            } else {
                w = ratio;
                sums.fill(0);
            }
            while (w > 0 && k < frames) {
                const unconsumed = 1 - used;
                const base = k * channels;
                if (w >= unconsumed) {
                    for (let c = 0; c < channels; c++) sums[c] += buffer[base + c] * unconsumed;
                    k += 1;
                    used = 0;
                    w -= unconsumed;
                } else {
                    for (let c = 0; c < channels; c++) sums[c] += buffer[base + c] * w;
                    used += w;
                    w = 0;
                }
            }
            // Window ends fall at multiples of a ratio that binary fractions
            // rarely hold exactly: an input that ends on one leaves a weight of
            // rounding size, and that window is complete. A true remainder is
            // at least 1 ÷ toSampleRate of a sample, far above this.
            if (w > WITHIN_ROUNDING) {
                // The input ran out inside this window: carry it to the next call.
                this.lastWeight = w;
                for (let c = 0; c < channels; c++) this.lastOutput[c] = sums[c];
                this.tailExists = true;
                break;
            }
            // Window ends are `ratio` apart, so the buffer always has room for
            // every window this call completes; a full buffer must not stop the
            // remaining input from being carried as the next window's start.
            if (produced >= outSize) break;
            for (let c = 0; c < channels; c++) out[produced++] = sums[c] / ratio;
        } while (k < frames);
        return this.bufferSlice(produced);
    }
}

// Clamped to -1..1, scaled asymmetrically so both ends fit, cut toward zero and
// written as signed 16-bit little-endian; a value that is not a number gives 0.
export function to16BitPCM(samples) {
    const count = samples.length;
    const bytes = new ArrayBuffer(count * 2);
    const view = new DataView(bytes);
    for (let i = 0; i < count; i++) {
        let s = +samples[i];
        if (s !== s) s = 0;
        else if (s > 1) s = 1;
        else if (s < -1) s = -1;
        view.setInt16(i * 2, s < 0 ? s * 32768 : s * 32767, true);
    }
    return bytes;
}
