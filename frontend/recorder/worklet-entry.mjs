// The audio-worklet form: the same processor fed by the render quantum, with
// "init" and "stop" arriving on the node's port.
import { createProcessor } from './processor.mjs';

class ProcessorWorklet extends AudioWorkletProcessor {
    constructor() {
        super();
        const handle = createProcessor((batch, transfer) => this.port.postMessage(batch, transfer));
        this.handle = handle;
        this.port.onmessage = (event) => handle(event.data);
    }

    process(inputs) {
        const channel = inputs[0] && inputs[0][0];
        if (channel) this.handle({ type: 'message', data: channel });
        return true;
    }
}

registerProcessor('processor-worklet', ProcessorWorklet);
