// The host's half of the page bridge. It runs in a script world of the host's own, in the top
// document only, before any script of the page. Page scripts cannot see this world, frames never
// get this script, and the message channel exists in this world alone: so no frame and no other
// origin can post to the host. Page and relay meet through events on the top document, whose
// details are plain texts.
(() => {
  'use strict';
  if (window !== window.top || location.origin !== 'marlin://app.localhost') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.marlinBridge;
  if (!channel) return;
  const doc = document;
  // The transport script asks with a cancelable event whether the host is there.
  doc.addEventListener('marlin-bridge-probe', (event) => event.preventDefault());
  doc.addEventListener('marlin-bridge-call', (event) => {
    if (typeof event.detail === 'string') channel.postMessage(event.detail);
  });
  // The host runs this with each reply text.
  globalThis.marlinBridgeDeliver = (reply) => {
    doc.dispatchEvent(new CustomEvent('marlin-bridge-reply', { detail: String(reply) }));
  };
})();
