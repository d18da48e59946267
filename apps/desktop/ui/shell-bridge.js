// The command bridge and the events: the window shell's global object when the page runs inside
// it (or tavrix-bridge's stand-in), POST /api/rpc otherwise.

// The shell's global object, when the page runs inside it (or the bridge's stand-in).
function shellObject() {
  const shell = globalThis.__TAVRIX__;
  return shell && typeof shell === 'object' ? shell : null;
}

// Calls one application command; resolves with its JSON result. Inside the shell a failed
// command rejects with its error text, a plain string; through the fallback with an Error.
export async function rpc(cmd, args) {
  const payload = args === undefined || args === null ? {} : args;
  const shell = shellObject();
  if (shell && shell.core && typeof shell.core.invoke === 'function') {
    return shell.core.invoke(cmd, payload);
  }
  const response = await fetch('/api/rpc', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ cmd, args: payload }),
  });
  const data = await response.json();
  const failure = data !== null && typeof data === 'object' ? data.error : undefined;
  if (!response.ok || failure) {
    throw new Error(failure ? String(failure) : 'RPC call failed');
  }
  return data;
}

// Hands each event named in `handlers` to its handler ({event, payload}). Outside the shell no
// events arrive, and nothing is listened to.
export function listenToEvents(handlers) {
  const shell = shellObject();
  if (!shell || !shell.event || typeof shell.event.listen !== 'function') return;
  for (const [name, handler] of Object.entries(handlers)) shell.event.listen(name, handler);
}
