window.marlinMethodTable = "@METHOD_TABLE@";
// Builds window.host from the method table the host wrote in above, then removes the table.
// Each method function returns a promise settled by the host's reply.
(() => {
  'use strict';
  const tableText = window.marlinMethodTable;
  delete window.marlinMethodTable;
  const transport = window.marlinTransport;
  if (!transport) return;  // no host: window.host stays undefined

  const pending = new Map();  // call id -> { resolve, reject, timer }

  function drawCallId(name) {
    const number = new Uint32Array(1);
    let id;
    do {
      crypto.getRandomValues(number);
      id = name + '-' + number[0];
    } while (pending.has(id));
    return id;
  }

  function call(name, args, limit) {
    return new Promise((resolve, reject) => {
      const id = drawCallId(name);
      let timer = null;
      if (limit > 0) {
        timer = setTimeout(() => {
          reject(new Error('Call to ' + name + ' timed out. Request ID: ' + id));
        }, limit);
      }
      pending.set(id, { resolve, reject, timer });
      let message;
      try {
        message = JSON.stringify({ name, args, id });
      } catch (error) {
        console.error(error);  // stays pending; only its timer can end it
        return;
      }
      transport.postMessage(message);
    });
  }

  document.addEventListener('marlin-bridge-reply', (event) => {
    let reply;
    try {
      reply = JSON.parse(event.detail);
    } catch (error) {
      console.error(error);
      return;
    }
    const entry = reply && pending.get(reply.id);
    if (!entry) {
      console.error('A reply from the host for a call that is not pending: ' + (reply && reply.id));
      return;
    }
    if (entry.timer !== null) clearTimeout(entry.timer);
    pending.delete(reply.id);
    if (typeof reply.error === 'string' && reply.error !== '') entry.reject(reply.error);
    else entry.resolve(reply.result);
  });

  const host = {};
  for (const method of JSON.parse(tableText)) {
    const name = method.name;
    const first = name.indexOf('.');
    const last = name.lastIndexOf('.');
    const pkg = name.slice(0, first);
    const type = name.slice(first + 1, last);
    const fn = name.slice(last + 1);
    if (!Object.prototype.hasOwnProperty.call(host, pkg)) host[pkg] = {};
    if (!Object.prototype.hasOwnProperty.call(host[pkg], type)) host[pkg][type] = {};
    let limit = 0;
    const bound = function (...args) {
      return call(name, args, limit);
    };
    bound.setTimeout = (ms) => {
      limit = ms;
    };
    bound.getTimeout = () => limit;
    host[pkg][type][fn] = bound;
  }
  window.host = host;
})();
