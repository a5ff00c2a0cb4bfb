// Captures the microphone and hands its user frames of 16-bit PCM at the
// requested rate. The sample arithmetic runs in the recorder worker
// (processor.worker.js); this side only posts blocks and slices batches.

// One recorder worker for the whole page, started by the first start that
// gets this far and reused by every later one.
let sharedWorker = null;

function requestMicrophone() {
    const constraints = { audio: true, video: false };
    const devices = navigator.mediaDevices;
    if (devices && devices.getUserMedia) return devices.getUserMedia(constraints);
    const legacy = navigator.getUserMedia || navigator.webkitGetUserMedia || navigator.mozGetUserMedia;
    if (legacy) return new Promise((resolve, reject) => legacy.call(navigator, constraints, resolve, reject));
    return Promise.reject(new Error('不支持录音'));
}

// A context at the requested rate when the platform can feed the stream into
// one, else at the device's own rate.
function openContext(stream, sampleRate) {
    const Context = window.AudioContext || window.webkitAudioContext;
    const attempt = (options) => {
        let context;
        try {
            context = options ? new Context(options) : new Context();
            context.createMediaStreamSource(stream);
            return context;
        } catch (error) {
            if (context) context.close().catch(() => {});
            throw error;
        }
    };
    try {
        return attempt(sampleRate ? { sampleRate } : undefined);
    } catch {
        return attempt(undefined);
    }
}

function workerFor(processorPath) {
    if (!sharedWorker) {
        sharedWorker = new Worker(processorPath + '/processor.worker.js');
        sharedWorker.addEventListener('error', (event) => {
            console.error('recorder worker failed:', event.message || event.filename || event);
        });
    }
    return sharedWorker;
}

export class RecorderManager {
    constructor(processorPath) {
        this.processorPath = processorPath;
        this.audioBuffers = [];
    }

    async start(options) {
        let stream = null;
        let context = null;
        try {
            // Inside the try: a start never rejects, whatever it is given.
            const { sampleRate, frameSize, arrayBufferType } = options || {};
            // A start while a recording runs ends that recording first, so that
            // no stream or context is left behind.
            if (this.audioTracks && this.audioTracks[0] && this.audioTracks[0].readyState === 'live') this.stop();
            // Until this start has its own handle, a stop has no recording to
            // end: a "stop" on the old handle would give the previous
            // recording's last batch to this start's user, before any audio.
            this.audioWorklet = null;
            this.audioBuffers = [];
            stream = await requestMicrophone();
            this.audioTracks = stream.getAudioTracks();
            context = openContext(stream, sampleRate);
            this.audioContext = context;
            const source = context.createMediaStreamSource(stream);
            const port = workerFor(this.processorPath);
            this.audioWorklet = { port };
            port.postMessage({
                type: 'init',
                data: {
                    frameSize,
                    toSampleRate: sampleRate || context.sampleRate,
                    fromSampleRate: context.sampleRate,
                    arrayBufferType: arrayBufferType || 'short16',
                },
            });
            port.onmessage = (event) => this.deliver(event.data, frameSize);
            const processor = context.createScriptProcessor(0, 1, 1);
            // Held here so that the graph lives as long as the recording.
            const recording = { stopped: false, source, processor };
            this.recording = recording;
            processor.onaudioprocess = (event) => {
                // Blocks the audio thread queued after stop belong to no recording.
                if (recording.stopped) return;
                const block = event.inputBuffer.getChannelData(0).slice();
                port.postMessage({ type: 'message', data: block }, [block.buffer]);
            };
            source.connect(processor);
            processor.connect(context.destination);
            context.resume().catch(() => {});
            if (this.onStart) this.onStart();
        } catch (error) {
            console.error(error);
            // Release what this start had opened.
            if (stream) stream.getTracks().forEach((track) => track.stop());
            if (context && context.state !== 'closed') context.close().catch(() => {});
        }
    }

    stop() {
        if (this.recording) this.recording.stopped = true;
        if (this.audioWorklet) this.audioWorklet.port.postMessage({ type: 'stop' });
        if (this.audioTracks && this.audioTracks[0]) this.audioTracks[0].stop();
        // A context whose resume is still under way is closed as well, so that it
        // cannot start running after the stop.
        if (this.audioContext && this.audioContext.state !== 'closed') this.audioContext.close().catch(() => {});
    }

    deliver(batch, frameSize) {
        const { frameBuffer, isLastFrame } = batch;
        if (frameSize && this.onFrameRecorded) {
            if (frameBuffer instanceof ArrayBuffer && frameBuffer.byteLength > 0) {
                const length = frameBuffer.byteLength;
                for (let offset = 0; offset < length; offset += frameSize) {
                    const end = Math.min(offset + frameSize, length);
                    this.onFrameRecorded({ isLastFrame: isLastFrame && end === length, frameBuffer: frameBuffer.slice(offset, end) });
                }
            } else {
                this.onFrameRecorded({ isLastFrame, frameBuffer });
            }
        }
        if (this.onStop) {
            if (frameBuffer) this.audioBuffers.push(frameBuffer);
            if (isLastFrame) this.onStop(this.audioBuffers);
        }
    }
}
