// Type declarations of the recorder.

export interface RecorderStartOptions {
    /** The frames' rate in Hz; absent, the audio context's own rate. */
    sampleRate?: number;
    /** Frame length in bytes; absent or 0, no onFrameRecorded calls. */
    frameSize?: number;
    /** "short16" (default): 16-bit little-endian PCM; "float32": the samples as captured. */
    arrayBufferType?: 'short16' | 'float32';
}

/**
 * One batch of the worker or a slice of it: with "short16" bytes of 16-bit
 * PCM; with "float32" the samples as gathered, a list of numbers, or one
 * block's Float32Array when each block is its own batch (no frameSize, or a
 * context rate below the requested one).
 */
export type RecordedBuffer = ArrayBuffer | Float32Array | number[];

export interface RecordedFrame {
    isLastFrame: boolean;
    frameBuffer: RecordedBuffer;
}

export declare class RecorderManager {
    constructor(processorPath: string);
    processorPath: string;
    audioBuffers: RecordedBuffer[];
    audioTracks?: MediaStreamTrack[];
    audioContext?: AudioContext;
    audioWorklet?: { port: Worker } | null;
    onStart?: () => void;
    onFrameRecorded?: (frame: RecordedFrame) => void;
    onStop?: (audioBuffers: RecordedBuffer[]) => void;
    start(options?: RecorderStartOptions): Promise<void>;
    stop(): void;
}

export default RecorderManager;
