// Runs in every frame, in a script world of the host's own, before the frame's scripts: tells the
// host which origin each document of the page has, whether it is the top one, and when it goes
// away or comes back. Page scripts cannot reach this world, so they can neither silence it nor
// speak for it; events a page makes itself (not trusted) say nothing about its documents.
(() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.marlinFrameGuard;
  if (!channel) return;
  const id = String(Math.random()).slice(2) + '-' + Date.now();
  const origin = String(location.origin);
  const place = window.top === window ? 'top' : 'frame';
  const tell = (event) => channel.postMessage(event + ' ' + place + ' ' + id + ' ' + origin);
  tell('shown');
  addEventListener('pagehide', (e) => { if (e.isTrusted) tell('hidden'); }, true);
  addEventListener('pageshow', (e) => { if (e.isTrusted && e.persisted) tell('restored'); }, true);
})();
