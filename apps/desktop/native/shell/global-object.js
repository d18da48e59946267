// The page's global object inside the window, defined before any script of the page runs:
// __TAVRIX__.core.invoke(cmd, args) and __TAVRIX__.event.listen(name, handler).
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers.tavrix;
  const listeners = new Map();

  const text = (err) => String(err && typeof err.message === 'string' ? err.message : err);

  // Resolves with the command's JSON result; rejects with its error text, a plain string.
  function invoke(cmd, args) {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (err) {
      return Promise.reject(text(err));
    }
    return channel.postMessage(message).then(
      (reply) => {
        const answer = JSON.parse(reply);
        if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw String(answer.error);
        return answer.ok;
      },
      (err) => {
        throw text(err);
      },
    );
  }

  // Calls handler({event, payload}) for each event `name`; resolves with a function that stops it.
  function listen(name, handler) {
    const key = String(name);
    if (!listeners.has(key)) listeners.set(key, new Set());
    const entry = (event) => handler(event);
    listeners.get(key).add(entry);
    return Promise.resolve(() => listeners.get(key).delete(entry));
  }

  // The application hands each event here, in order.
  function deliver(name, payload) {
    const handlers = listeners.get(name);
    if (!handlers) return;
    for (const handler of [...handlers]) {
      try {
        handler({ event: name, payload });
      } catch (err) {
        console.error(err);
      }
    }
  }

  const constant = (value) => ({ value, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, '__TAVRIX__', constant(Object.freeze({
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen }),
  })));
  Object.defineProperty(window, '__TAVRIX_DELIVER__', constant(deliver));
})();
