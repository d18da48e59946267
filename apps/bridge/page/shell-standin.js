// The window's global object, as far as a browser can have it: tavrix-bridge adds this script to
// the page it serves (the window never loads it). Calls go to POST /api/rpc and reject with the
// plain error text; events come from the bridge's event stream.
(() => {
  'use strict';

  async function invoke(cmd, args) {
    let response;
    try {
      response = await fetch('/api/rpc', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        credentials: 'same-origin',
        body: JSON.stringify({ cmd, args: args === undefined || args === null ? {} : args }),
      });
    } catch (err) {
      throw String(err && err.message ? err.message : err);
    }
    const text = await response.text();
    let data;
    try {
      data = JSON.parse(text);
    } catch (_) {
      throw `tavrix-bridge answered HTTP ${response.status} without JSON`;
    }
    if (!response.ok) {
      throw data !== null && typeof data === 'object' && typeof data.error === 'string'
        ? data.error
        : `tavrix-bridge answered HTTP ${response.status}`;
    }
    return data;
  }

  let stream = null;
  function events() {
    if (stream === null) stream = new EventSource('/api/events');
    return stream;
  }

  // Calls `handler({event, payload})` for each event `name`; resolves with a function that
  // stops it.
  async function listen(name, handler) {
    const source = events();
    const onEvent = (message) => {
      let payload;
      try {
        payload = JSON.parse(message.data);
      } catch (_) {
        return;
      }
      handler({ event: name, payload });
    };
    source.addEventListener(name, onEvent);
    return () => source.removeEventListener(name, onEvent);
  }

  Object.defineProperty(window, '__TAVRIX__', {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen }),
    }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
