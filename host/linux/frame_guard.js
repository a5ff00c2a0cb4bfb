// Runs in every frame, in a script world of the host's own, before the frame's scripts: tells the
// host which origin each document of the page has, and when it goes away. Page scripts cannot
// reach this world, so they can neither silence it nor speak for it.
(() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.marlinFrameGuard;
  if (!channel) return;
  const id = String(Math.random()).slice(2) + '-' + Date.now();
  const origin = String(location.origin);
  const tell = (event) => channel.postMessage(event + ' ' + id + ' ' + origin);
  tell('shown');
  addEventListener('pagehide', () => tell('hidden'), true);
  addEventListener('pageshow', (e) => { if (e.persisted) tell('shown'); }, true);
})();
