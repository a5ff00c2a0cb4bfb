// Type declarations of the recorder.

export interface RecorderStartOptions {
    /** The frames' rate in Hz; absent, the audio context's own rate. */
    sampleRate?: number;
    /** Frame length in bytes; absent or 0, no onFrameRecorded calls. */
    frameSize?: number;
    /** "short16" (default): 16-bit little-endian PCM; "float32": the samples as captured. */
    arrayBufferType?: 'short16' | 'float32';
}

export interface RecordedFrame {
    isLastFrame: boolean;
    frameBuffer: ArrayBuffer | number[];
}

export declare class RecorderManager {
    constructor(processorPath: string);
    processorPath: string;
    audioBuffers: Array<ArrayBuffer | number[]>;
    audioTracks?: MediaStreamTrack[];
    audioContext?: AudioContext;
    audioWorklet?: { port: Worker };
    onStart?: () => void;
    onFrameRecorded?: (frame: RecordedFrame) => void;
    onStop?: (audioBuffers: Array<ArrayBuffer | number[]>) => void;
    start(options?: RecorderStartOptions): Promise<void>;
    stop(): void;
}

export default RecorderManager;
