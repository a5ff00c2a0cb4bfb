// The dedicated-worker form: one processor for the worker's lifetime.
import { createProcessor } from './processor.mjs';

const handle = createProcessor((batch, transfer) => self.postMessage(batch, transfer));
self.onmessage = (event) => handle(event.data);
