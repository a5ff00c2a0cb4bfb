// The audio-worklet form: the same processor fed by the render quantum, with
// "init" and "stop" arriving on the node's port.
import { createProcessor } from './processor.mjs';

class ProcessorWorklet extends AudioWorkletProcessor {
    constructor() {
        super();
        const handle = createProcessor((batch, transfer) => this.port.postMessage(batch, transfer));
        this.handle = handle;
        // Render quanta keep coming while the node stays connected: only those
        // between an "init" and its "stop" belong to a recording.
        this.recording = false;
        this.port.onmessage = (event) => {
            const type = event.data && event.data.type;
            if (type === 'init') this.recording = true;
            else if (type === 'stop') this.recording = false;
            handle(event.data);
        };
    }

    process(inputs) {
        const channel = inputs[0] && inputs[0][0];
        if (this.recording && channel) this.handle({ type: 'message', data: channel });
        return true;
    }
}

registerProcessor('processor-worklet', ProcessorWorklet);
