// The page's end of the channel to the host: one operation that posts a text message. Outside
// the host (a browser) there is no channel, and nothing is defined.
(() => {
  'use strict';
  const doc = document;
  // The host's relay cancels this event; nobody else is listening.
  const probe = new CustomEvent('marlin-bridge-probe', { cancelable: true });
  if (doc.dispatchEvent(probe)) {
    console.log('Unsupported Platform');
    return;
  }
  const transport = Object.freeze({
    postMessage(text) {
      doc.dispatchEvent(new CustomEvent('marlin-bridge-call', { detail: String(text) }));
    },
  });
  Object.defineProperty(window, 'marlinTransport', { value: transport });
})();
