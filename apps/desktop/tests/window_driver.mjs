// The real window under Xvfb, driven through WebKitWebDriver with a few W3C WebDriver calls.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import net from 'node:net';

// Starts Xvfb on a display number it picks itself (namespaces share /tmp, so fixed numbers
// collide) and answers that display, e.g. ":3", and the server's pid. The server is not reset
// when its last client goes (a test that restarts the program leaves it with none for a moment).
export async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    child.once('exit', (code) => reject(new Error(`Xvfb ended (${code}): ${stderr}`)));
  });
  return {
    display,
    pid: child.pid,
    stop() {
      child.kill('SIGTERM');
    },
  };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

export async function waitUntil(check, { timeout = 30000, interval = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// WebKitWebDriver on a free loopback port, with `env` (which the program it starts inherits).
// The driver starts the program in its own current folder, `cwd`.
export async function startDriver(env, cwd) {
  const port = await freePort();
  const child = spawn('WebKitWebDriver', [`--port=${port}`], { env, cwd, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const base = `http://127.0.0.1:${port}`;
  await waitUntil(
    async () => {
      try {
        return (await fetch(`${base}/status`)).ok;
      } catch {
        return false;
      }
    },
    { timeout: 20000, what: 'WebKitWebDriver' },
  );
  return {
    base,
    stderr: () => stderr,
    stop() {
      child.kill('SIGTERM');
    },
  };
}

async function call(url, method, body, timeout = 60000) {
  const response = await fetch(url, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeout),
  });
  const answer = await response.json();
  if (!response.ok) {
    const error = new Error(`${method} ${url}: ${answer.value?.error}: ${answer.value?.message}`);
    error.webdriver = answer.value?.error;
    throw error;
  }
  return answer.value;
}

// A WebDriver session of the program `binary` started with `args`. Session creation hangs when
// the program does not allow automation, so it has a time-out.
export async function newSession(driver, binary, args, { timeout = 60000 } = {}) {
  const value = await call(
    `${driver.base}/session`,
    'POST',
    {
      capabilities: {
        alwaysMatch: {
          browserName: 'tavrix-desktop',
          'webkitgtk:browserOptions': { binary, args },
        },
      },
    },
    timeout,
  );
  const base = `${driver.base}/session/${value.sessionId}`;
  return {
    id: value.sessionId,
    get: (path) => call(`${base}${path}`, 'GET'),
    post: (path, body = {}) => call(`${base}${path}`, 'POST', body),
    delete: (path = '') => call(`${base}${path}`, 'DELETE'),
    // The window as a PNG (base64). WebKit answers a screenshot after the page's next painted
    // frame. A page painted on the CPU (so on a machine without a GPU) that shows nothing moving
    // paints no further frame and the request would wait for ever, so an empty, transparent
    // one-pixel box is repainted every frame until the answer is in.
    async screenshot() {
      await call(`${base}/execute/sync`, 'POST', {
        script: `const box = document.createElement('div');
                 box.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0.01';
                 document.body.append(box);
                 let frame = 0;
                 const tick = () => {
                   if (!box.isConnected) return;
                   box.style.opacity = frame++ % 2 ? '0.01' : '0.02';
                   requestAnimationFrame(tick);
                 };
                 requestAnimationFrame(tick);
                 window.__repaintUntilShot = box;
                 return true;`,
        args: [],
      });
      try {
        return await call(`${base}/screenshot`, 'GET');
      } finally {
        await call(`${base}/execute/sync`, 'POST', {
          script: 'window.__repaintUntilShot?.remove(); delete window.__repaintUntilShot; return true;',
          args: [],
        }).catch(() => {});
      }
    },
    // Focuses the element `selector` and presses Enter on it through WebDriver's keyboard.
    async pressOn(selector) {
      await call(`${base}/execute/sync`, 'POST', {
        script: 'document.querySelector(arguments[0]).focus(); return true;',
        args: [selector],
      });
      await call(`${base}/actions`, 'POST', {
        actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: '\uE007' }, { type: 'keyUp', value: '\uE007' }] }],
      });
    },
    // Runs `script` (a function body) in the page with `args`; resolves with what it returns.
    run: (script, ...args) => call(`${base}/execute/sync`, 'POST', { script, args }),
    // The same for a body that returns a promise.
    runAsync: (script, ...args) =>
      call(`${base}/execute/async`, 'POST', {
        script: `const done = arguments[arguments.length - 1];
                 Promise.resolve((async (...args) => { ${script} })(...Array.from(arguments).slice(0, -1)))
                   .then((value) => done({ value }), (error) => done({ error: typeof error === 'string' ? error : String(error), type: typeof error }));`,
        args,
      }),
  };
}

// Ends what a window test started, in any state: the session (whose window may be gone already),
// the driver and the X server.
export async function endWindowTest({ session, driver, xvfb }) {
  try {
    await session?.delete();
  } catch {
    // The window is already gone.
  }
  driver?.stop();
  xvfb?.stop();
}

// The pids of processes started from `program` whose environment holds `marker` (NAME=VALUE).
export async function processesOf(program, marker) {
  const found = [];
  for (const entry of await fs.readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const argv0 = (await fs.readFile(`/proc/${entry}/cmdline`, 'utf8')).split('\0')[0];
      if (argv0 !== program) continue;
      const environ = (await fs.readFile(`/proc/${entry}/environ`, 'utf8')).split('\0');
      if (environ.includes(marker)) found.push(Number(entry));
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return found;
}

// Runs xdotool on `display` and answers what it printed. Fails when xdotool cannot be started,
// and when it exits with a failure: then the error's `exitCode` and `stderr` are xdotool's.
function xdotool(display, args) {
  return new Promise((resolve, reject) => {
    const child = spawn('xdotool', args, { env: { ...process.env, DISPLAY: display } });
    let out = '';
    let err = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
    });
    child.stderr.on('data', (chunk) => {
      err += chunk;
    });
    child.once('error', (error) => reject(new Error(`xdotool could not be started: ${error.message}`)));
    child.once('close', (code) => {
      if (code === 0) return resolve(out);
      const failure = new Error(`xdotool ${args.join(' ')} exited with ${code}${err ? `: ${err.trim()}` : ''}`);
      failure.exitCode = code;
      failure.stderr = err;
      reject(failure);
    });
  });
}

// The visible X windows of class `klass` (a program's window and its pop-ups, such as a
// selector's open list), each with its id and place on the screen, through xdotool.
export async function xWindows(display, klass) {
  // xdotool exits with 1 and says nothing when no window matches. Any other failure (xdotool
  // missing, no X server on the display) is an error: it must not read as "no window".
  const listed = await xdotool(display, ['search', '--onlyvisible', '--class', klass]).catch((error) => {
    if (error.exitCode === 1 && error.stderr === '') return '';
    throw error;
  });
  const found = [];
  for (const id of listed.trim().split('\n').filter(Boolean)) {
    // A pop-up that closes between the search and this question is gone: it is not counted.
    const described = await xdotool(display, ['getwindowgeometry', id]).catch(() => null);
    if (described === null) continue;
    const geometry = /Position: (-?\d+),(-?\d+)[^]*Geometry: (\d+)x(\d+)/.exec(described);
    found.push({ id, x: Number(geometry[1]), y: Number(geometry[2]), width: Number(geometry[3]), height: Number(geometry[4]) });
  }
  return found;
}

// The title of X window `id`.
export async function xWindowTitle(display, id) {
  return (await xdotool(display, ['getwindowname', id])).replace(/\n$/, '');
}

// The X window title, place and size of the one visible window of class `klass`.
export async function xWindow(display, klass) {
  const windows = await xWindows(display, klass);
  if (windows.length !== 1) throw new Error(`expected one visible window, found ${windows.length}`);
  return { ...windows[0], title: await xWindowTitle(display, windows[0].id) };
}

// Gives the X input focus to `window` (as xWindows answers it), the pointer over it.
export async function xFocus(display, window) {
  await xMove(display, window.x + window.width / 2, window.y + 20);
  await xdotool(display, ['windowfocus', '--sync', window.id]);
}

// Takes the X input focus from `window`: the pointer off it and the focus on the root window (no
// window manager runs to hand it to another program).
export async function xBlur(display, window) {
  await xMove(display, window.x + window.width + 20, window.y + window.height + 20);
  const root = (await xdotool(display, ['search', '--maxdepth', '0', '--name', ''])).trim().split('\n')[0];
  await xdotool(display, ['windowfocus', root]);
}

// Hides (unmaps) or shows again (maps) X window `id`: hidden is what a window manager does to a
// minimised window, and none runs here.
export async function xShow(display, id, shown) {
  await xdotool(display, [shown ? 'windowmap' : 'windowunmap', '--sync', id]);
}

// Moves the X pointer to `x`, `y` on the screen and clicks its `button` there (the first, or 3
// for the right one), as a person would (a click through WebDriver does not open a selector's
// list).
export async function xClick(display, x, y, button = 1) {
  await xdotool(display, ['mousemove', String(Math.round(x)), String(Math.round(y)), 'click', String(button)]);
}

// Moves the X pointer to `x`, `y` on the screen.
export async function xMove(display, x, y) {
  await xdotool(display, ['mousemove', String(Math.round(x)), String(Math.round(y))]);
}

export async function xKey(display, key) {
  await xdotool(display, ['key', key]);
}
