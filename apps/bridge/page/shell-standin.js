// The window's global object, as far as a browser can have it: tavrix-bridge adds this script to
// the page it serves (the window never loads it). Calls go to POST /api/rpc and reject with the
// plain error text; events come from the bridge's event stream, read with fetch.
//
// The bridge's address carries its per-run token in the fragment (#token=...), which a browser
// never sends to any server. The stand-in keeps the token in this tab's session storage (whose
// origin is this bridge's own port), takes it out of the address bar, and sends it as
// Authorization: Bearer with every call and with the event stream. No cookie carries it: a
// browser would send a cookie of 127.0.0.1 to every other local server too. A reload finds the
// token again in its tab; a new tab needs the address with the token.
(() => {
  'use strict';

  const TOKEN_KEY = 'tavrix-bridge-token';
  // An event stream that sends this much without ending an event is not the bridge's.
  const MAX_PENDING_EVENT_CHARS = 8 * 1024 * 1024;
  // How long a stream that ended or could not be reached waits before it is opened again.
  const RECONNECT_MS = 3000;

  function takeToken() {
    const fragment = new URLSearchParams(location.hash.slice(1));
    const given = fragment.get('token');
    if (given === null) {
      try {
        return sessionStorage.getItem(TOKEN_KEY);
      } catch (_) {
        return null;
      }
    }
    try {
      sessionStorage.setItem(TOKEN_KEY, given);
    } catch (_) {
      // No storage: the token serves this page until it is left.
    }
    fragment.delete('token');
    const rest = fragment.toString();
    history.replaceState(history.state, '', location.pathname + location.search + (rest ? `#${rest}` : ''));
    return given;
  }

  const token = takeToken();

  function withToken(headers) {
    return token ? { ...headers, Authorization: `Bearer ${token}` } : headers;
  }

  async function invoke(cmd, args) {
    let response;
    try {
      response = await fetch('/api/rpc', {
        method: 'POST',
        headers: withToken({ 'Content-Type': 'application/json' }),
        credentials: 'omit',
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

  const events = new EventTarget();

  // One block of the stream (the lines of one event, or a comment such as ": connected").
  function dispatchBlock(block, onConnected) {
    let name = 'message';
    const data = [];
    for (const raw of block.split('\n')) {
      const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
      if (line.startsWith(':')) {
        if (line === ': connected') onConnected();
        continue;
      }
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'event') name = value;
      else if (field === 'data') data.push(value);
    }
    if (data.length > 0) events.dispatchEvent(new MessageEvent(name, { data: data.join('\n') }));
  }

  // Reads the event stream once, until it ends: 'ended' (the stream or the connection ended, or
  // it could not be had), or 'refused' (the bridge answered with an error: a wrong token stays
  // wrong, so it is not asked again).
  async function readStream(onConnected) {
    let response;
    try {
      response = await fetch('/api/events', {
        headers: withToken({ Accept: 'text/event-stream' }),
        credentials: 'omit',
        cache: 'no-store',
      });
    } catch (_) {
      return 'ended';
    }
    if (response.status !== 200 || !response.body) return 'refused';
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let pending = '';
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return 'ended';
        pending += value;
        let blank;
        while ((blank = /\r?\n\r?\n/.exec(pending)) !== null) {
          const block = pending.slice(0, blank.index);
          pending = pending.slice(blank.index + blank[0].length);
          dispatchBlock(block, onConnected);
        }
        if (pending.length > MAX_PENDING_EVENT_CHARS) {
          await reader.cancel();
          return 'ended';
        }
      }
    } catch (_) {
      return 'ended';
    }
  }

  // Settled once the first stream is subscribed, or once its first try has failed.
  let subscribed = null;
  function startEvents() {
    if (subscribed !== null) return subscribed;
    let settle;
    subscribed = new Promise((resolve) => {
      settle = resolve;
    });
    (async () => {
      for (;;) {
        const outcome = await readStream(settle);
        settle();
        if (outcome === 'refused') return;
        await new Promise((resolve) => setTimeout(resolve, RECONNECT_MS));
      }
    })();
    return subscribed;
  }

  // Calls `handler({event, payload})` for each event `name`; resolves, once the stream is
  // subscribed, with a function that stops it.
  async function listen(name, handler) {
    const onEvent = (message) => {
      let payload;
      try {
        payload = JSON.parse(message.data);
      } catch (_) {
        return;
      }
      handler({ event: name, payload });
    };
    events.addEventListener(name, onEvent);
    await startEvents();
    return () => events.removeEventListener(name, onEvent);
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
