// The real tavrix-desktop (its test build) under Xvfb, driven through WebKitWebDriver: the
// title after the set-up hook, the window's size, commands and events through the page's global
// object (a streamed reply's pieces among them), what the page may not do, the page's own
// downloads, every view as WebKitGTK lays it out and paints it at 1340 × 860 and 390 × 640 (its
// fonts are not Chromium's, nor are its controls), the download bar painted over scrolled cards,
// the feed beside the confirmation banner, the orb's rings by the window's focus and visibility,
// the shell's own script dialog, and the one way out when the window closes. Runs inside its own network namespace (the inference
// server's fixed port).
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { GREETING_CAPTION, artefactPath, installBrain, makeHome, required, serveBytes } from './harness.mjs';
import {
  endWindowTest,
  newSession,
  portAnswers,
  processesOf,
  startDriver,
  startXvfb,
  waitUntil,
  xClick,
  xKey,
  xBlur,
  xFocus,
  xMove,
  xShow,
  xWindow,
  xWindowTitle,
  xWindows,
} from './window_driver.mjs';
import { bestContrast, captureScreen, commonest, decodePng, distance, encodePng, hex, pixelsIn } from './window_pixels.mjs';

const RUNTIME_PORT = 11435;
const program = required('TAVRIX_DESKTOP_TEST');
const CAPTURE = required('TAVRIX_WINDOW_CAPTURE');
// What the inference server stand-in streams for every chat turn of this window, cut before each
// blank: multibyte characters (one outside the basic plane) and markup that must reach the page
// as text.
const STREAMED_PIECES = ['Grüße', ' 🚀', ' <b>bold</b>', ' &amp;', ' "quoted"', ' <img', " onerror='x'>", ' done.'];

let home;
let xvfb;
let driver;
let session;
let served;
let pid;
let weights;

const invoke = (cmd, args) => session.runAsync('return window.__TAVRIX__.core.invoke(args[0], args[1]);', cmd, args);
const snapshot = async () => (await invoke('get_snapshot', {})).value;

const pressOn = (selector) => session.pressOn(selector);

// The views in rail order (the command view last, so the window ends where it started), each
// with its title and what its commands draw into it.
const VIEWS = [
  ['tasks', 'DOVRA TAVRIX AGENT — Multitasking Queue & Verification', '#tasks-list .panel-card'],
  ['models', 'DOVRA TAVRIX Model Hub & Encrypted Vault', '#models-grid .model-card'],
  ['compat', 'Device Compatibility & Local Hardware Benchmark', '#compat-hw-grid .panel-card'],
  ['memory', 'DOVRA TAVRIX MEMORY & LEARNING ENGINE — Encrypted Local SQLite', '#memories-list .panel-card'],
  ['integrations', 'DOVRA TAVRIX HANDS — Real Device & Communication Integrations', '#voice-select option'],
  ['p2p', 'DOVRA TAVRIX CONNECT — Encrypted libp2p Device Mesh', '#p2p-status-card .card-line'],
  ['guard', 'DOVRA TAVRIX GUARD — Permissions, Trust Rules & Hash-Chained Audit Log', '#audit-logs-list .audit-entry'],
  ['command', null, '#conversation-feed .msg-bubble'],
];
// The selectors of each view, and the fill the page gives them (#040b18).
const SELECTORS = { command: ['#perf-pref-select'], tasks: ['#bg-task-priority'], integrations: ['#voice-select'] };
const SELECTOR_FILL = [4, 11, 24];
// The boxes of a view that must hold their content: nothing of theirs may stick out sideways.
const CARDS = [
  '.panel-card', '.card-grid', '.stack', '.view-header', '.reactor-panel', '.voice-controls', '.confirmation-banner',
  '.conversation-feed', '.msg-bubble', '.command-bar', '.download-bar',
].join(', ');
// A directive whose step waits for approval.
const APPROVAL_DIRECTIVE = 'Open WhatsApp and message Tolvek that I am arriving in 20 minutes.';

// Resizes the window and waits until the page has the new size.
async function resizeWindow(width, height) {
  await session.post('/window/rect', { width, height });
  await waitUntil(async () => session.run('return innerWidth === arguments[0] && innerHeight === arguments[1];', width, height), {
    what: `the window at ${width} × ${height}`,
  });
}

// The boxes of view `key` whose content is wider than they are: the content area, the view and
// each card, as "what: content / box" texts.
function wideBoxes(key) {
  return session.run(
    `const view = document.querySelector('#view-' + arguments[0]);
     const boxes = [document.querySelector('.content-area'), view, ...view.querySelectorAll(arguments[1])];
     const name = (n) => n.tagName.toLowerCase() + (n.id ? '#' + n.id : '') + (n.className ? '.' + String(n.className).trim().split(/\\s+/).join('.') : '');
     return boxes.filter((n) => n.clientWidth > 0 && n.scrollWidth > n.clientWidth)
       .map((n) => name(n) + ': ' + n.scrollWidth + ' / ' + n.clientWidth);`,
    key,
    CARDS,
  );
}

// What is wrong with how selector `box` (a rectangle of the page) is painted in screenshot `img`:
// its fill, its text on that fill, its border and its rounded corners.
function paintFaults(img, box) {
  const faults = [];
  const fill = commonest(pixelsIn(img, { left: box.left + 3, top: box.top + 3, right: box.right - 3, bottom: box.bottom - 3 }));
  if (distance(fill.rgb, SELECTOR_FILL) > 3) faults.push(`filled ${hex(fill.rgb)}, not ${hex(SELECTOR_FILL)}`);
  // The text, left of the arrow.
  const text = bestContrast(pixelsIn(img, { left: box.left + 3, top: box.top + 3, right: box.right - 40, bottom: box.bottom - 3 }), fill.rgb);
  if (text < 4.5) faults.push(`text at ${text.toFixed(1)}:1 on its fill`);
  // The border is cyan (green and blue above red); a 10-pixel corner leaves the pixels next to
  // the box's corner to the background behind it.
  const cyan = ([r, g, b]) => Math.min(g, b) - r;
  const left = Math.floor(box.left);
  const middle = Math.floor((box.top + box.bottom) / 2);
  const edge = Math.max(...[-1, 0, 1].map((d) => cyan(img.pixel(left + d, middle))));
  if (edge < 25) faults.push('no cyan border');
  const corner = Math.max(...[0, 1].map((d) => cyan(img.pixel(left + d, Math.floor(box.top) + 1))));
  if (edge >= 25 && corner > edge / 2) faults.push('a square corner');
  return faults;
}

// Visits each view through the rail at the window's present size. In each: its title, its
// content, nothing wider than its box, and its selectors as painted in the window's screenshot
// (left as a test artefact). Answers the faults found.
async function visitViews() {
  const size = await session.run("return innerWidth + 'x' + innerHeight;");
  const faults = [];
  for (const [key, title, drawn] of VIEWS) {
    await pressOn(`.nav-item[data-view="${key}"]`);
    await waitUntil(async () => session.run(`return document.querySelector('#view-${key}').classList.contains('active');`), {
      what: `the ${key} view`,
    });
    if (title) assert.equal(await session.run(`return document.querySelector('#view-${key} .view-title').textContent;`), title);
    await waitUntil(async () => session.run(`return document.querySelector(${JSON.stringify(drawn)}) !== null;`), {
      timeout: 60000,
      what: `the ${key} view's content`,
    });
    for (const wide of await wideBoxes(key)) faults.push(`${key} at ${size}: ${wide}`);
    // The view's selectors, brought into view.
    const boxes = await session.run(
      `return arguments[0].map((selector) => {
         const node = document.querySelector(selector);
         node.scrollIntoView({ block: 'nearest' });
         const r = node.getBoundingClientRect();
         return { selector, left: r.left, top: r.top, right: r.right, bottom: r.bottom };
       });`,
      SELECTORS[key] ?? [],
    );
    const shot = Buffer.from(await session.screenshot(), 'base64');
    await fs.writeFile(await artefactPath(`window-view-${key}-${size}.png`), shot);
    const img = boxes.length > 0 ? decodePng(shot) : null;
    for (const box of boxes) {
      for (const fault of paintFaults(img, box)) faults.push(`${key} at ${size}: ${box.selector} ${fault}`);
    }
    await session.run("document.querySelector('.content-area').scrollTop = 0; return true;");
  }
  return faults;
}

// Opens selector `selector` of the open view with a click of the X pointer, reads its open list
// from the screen, and closes it with Escape. Answers the list's commonest colour and the best
// contrast of its text on it (once readable, or as last seen when it never became so).
async function openedList(selector) {
  const window = await xWindow(xvfb.display, 'tavrix-desktop');
  const box = await session.run(
    `const node = document.querySelector(arguments[0]);
     node.scrollIntoView({ block: 'nearest' });
     const r = node.getBoundingClientRect();
     return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };`,
    selector,
  );
  const [left, top] = [window.x + box.left, window.y + box.top];
  await xClick(xvfb.display, left + (box.right - box.left) / 2, top + (box.bottom - box.top) / 2);
  // The toolkit's list opens under (or over) the selector, as wide as it at least; a tooltip
  // (the selector's title) may show beside it.
  const isList = (w) => w.id !== window.id && Math.abs(w.x - left) <= 4 && w.width >= box.right - box.left - 4;
  const openList = async () => (await xWindows(xvfb.display, 'tavrix-desktop')).find(isList);
  try {
    await waitUntil(openList, { what: `${selector}'s open list` });
    // A loaded machine may show the list before its first paint: look again until it reads.
    const deadline = Date.now() + 20000;
    for (;;) {
      const img = await captureScreen(CAPTURE, xvfb.display, await openList());
      const pixels = pixelsIn(img, { left: 0, top: 0, right: img.width, bottom: img.height });
      const background = commonest(pixels).rgb;
      const seen = { background, contrast: bestContrast(pixels, background) };
      if (seen.contrast >= 4.5 || Date.now() > deadline) {
        await fs.writeFile(await artefactPath(`window-list-${selector.slice(1)}.png`), encodePng(img));
        return seen;
      }
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  } finally {
    await xKey(xvfb.display, 'Escape');
    // The pointer leaves the window, and with it any tooltip.
    await xMove(xvfb.display, window.x + window.width + 20, window.y + window.height + 20);
    await waitUntil(async () => (await xWindows(xvfb.display, 'tavrix-desktop')).length === 1, { what: `${selector}'s list to close` });
  }
}

before(async () => {
  home = await makeHome();
  const { row: nano } = await installBrain(home);
  weights = Buffer.alloc(96 * 1024, 5);
  served = await serveBytes('ggml-tiny.en.bin', weights);
  const catalogue = path.join(home.root, 'catalogue.json');
  await fs.writeFile(
    catalogue,
    JSON.stringify([
      nano,
      { id: 'dovra-tavrix-ears-lite', download_url: served.url, download_bytes: weights.length, expected_sha256: served.sha256 },
    ]),
  );
  // The user's download folder, as XDG names it.
  await fs.mkdir(path.join(home.env.XDG_CONFIG_HOME), { recursive: true });
  await fs.writeFile(path.join(home.env.XDG_CONFIG_HOME, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');

  xvfb = await startXvfb();
  const env = { ...home.env, DISPLAY: xvfb.display, TAVRIX_STANDIN_REPLY: STREAMED_PIECES.join('') };
  delete env.WAYLAND_DISPLAY;
  // The program's current folder is the driver's: the test's home, outside the checkout, so the
  // programs built into the checkout's binaries/ are not found and the stand-in in the data
  // folder serves; the data folder comes from the environment.
  driver = await startDriver(env, home.root);
  try {
    session = await newSession(driver, program, ['--automation', '--catalogue', catalogue]);
  } catch (error) {
    throw new Error(`${error.message}\n${driver.stderr()}`);
  }
  [pid] = await processesOf(program, `TAVRIX_DATA_DIR=${home.dataDir}`);
  await waitUntil(
    async () => (await session.run(`return document.body.textContent.includes(${JSON.stringify(GREETING_CAPTION)});`)),
    { timeout: 90000, what: 'the greeting' },
  );
  await session.run('window.__sameDocument = true; return true;');
  // The page's modules, for the steps that reach into its state (a synchronous script cannot
  // await an import).
  const modules = await session.runAsync(`window.__page = {
                                            command: await import('/command.js'),
                                            voice: await import('/voice.js'),
                                            models: await import('/models.js'),
                                          };
                                          return true;`);
  assert.deepEqual(modules, { value: true });
});

after(async () => {
  await endWindowTest({ session, driver, xvfb });
  await served?.close();
  await home?.remove();
});

describe('the window', () => {
  test('is retitled by the set-up hook and opens at 1340 × 860', async () => {
    assert.ok(pid > 0, 'the program runs');
    const x = await xWindow(xvfb.display, 'tavrix-desktop');
    assert.equal(x.title, 'DOVRA TAVRIX — Sovereign Personal AI');
    assert.deepEqual([x.width, x.height], [1340, 860]);
    assert.equal(await session.get('/title'), 'DOVRA TAVRIX — Sovereign Personal AI');
    assert.equal(await session.get('/url'), 'tavrix://localhost/index.html');
  });

  test('answers commands through the global object and refuses what is no command', async () => {
    assert.deepEqual(await invoke('get_performance_preference', {}), { value: 'auto' });
    assert.deepEqual(await invoke('delete_model', { modelId: 'nope' }), { error: 'Model not found: nope', type: 'string' });
    const refused = await invoke('set_title', { title: 'changed' });
    assert.equal(refused.type, 'string');
    assert.match(refused.error, /set_title/);
    const badArgs = await invoke('list_memories', { limit: -1 });
    assert.match(badArgs.error, /^invalid args `limit` for command `list_memories`/);
    assert.equal((await xWindow(xvfb.display, 'tavrix-desktop')).title, 'DOVRA TAVRIX — Sovereign Personal AI');
  });

  test('hands events to the page in order', async () => {
    const outcome = await session.runAsync(`
      const seen = [];
      await window.__TAVRIX__.event.listen('model-download-progress', (e) => seen.push(e));
      await window.__TAVRIX__.core.invoke('set_operating_mode', { mode: 'online' });
      const path = await window.__TAVRIX__.core.invoke('download_model', { modelId: 'dovra-tavrix-ears-lite' });
      const deadline = Date.now() + 30000;
      while (!seen.some((e) => e.payload.percent === 100) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      return { path, seen };`);
    assert.equal(outcome.error, undefined, outcome.error);
    const { seen } = outcome.value;
    assert.ok(seen.length >= 1);
    assert.deepEqual(seen.at(-1), {
      event: 'model-download-progress',
      payload: { model_id: 'dovra-tavrix-ears-lite', downloaded_bytes: weights.length, total_bytes: weights.length, percent: 100 },
    });
    const percents = seen.map((e) => e.payload.percent);
    assert.deepEqual(percents, [...percents].sort((a, b) => a - b));
  });

  test("hands every piece of a streamed reply to a chat-token listener before send_command settles", async () => {
    await waitUntil(async () => (await snapshot()).brain.running, { timeout: 60000, what: 'the boot' });
    const outcome = await session.runAsync(`
      const seen = [];
      await window.__TAVRIX__.event.listen('chat-token', (e) => seen.push(e.payload));
      const result = await window.__TAVRIX__.core.invoke('send_command', {
        sessionId: 'desktop-main', input: 'what is on today?', speakReply: false });
      return { atSettle: [...seen], report: result.task_report };`);
    assert.equal(outcome.error, undefined, outcome.error);
    assert.deepEqual(outcome.value.atSettle, STREAMED_PIECES);
    assert.equal(outcome.value.report.status, 'completed');
    assert.equal(outcome.value.report.assistant_reply, STREAMED_PIECES.join(''));
  });

  test('keeps the page on its own scheme, opens no window and blocks outside fetches', async () => {
    const outcome = await session.runAsync(`
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const opened = window.open('http://127.0.0.1:9/');
      const fetched = await fetch('http://127.0.0.2:9/').then(() => 'answered', () => 'failed');
      await new Promise((r) => setTimeout(r, 100));
      return { opened: opened === null, fetched, violations };`);
    assert.deepEqual(outcome.value, { opened: true, fetched: 'failed', violations: ['connect-src'] });
    await session.run("location.href = 'http://127.0.0.1:9/elsewhere'; return true;");
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(await session.get('/url'), 'tavrix://localhost/index.html');
    assert.equal((await session.get('/window/handles')).length, 1);
  });

  test('gives its own page the microphone (recorded test devices under automation)', async () => {
    // While a WebDriver session drives the window, WebKit lets the session answer every capture
    // request and never asks the shell; the shell's own handler is tested with the same mock
    // devices and no session attached (window_permission_test), the rule by address beside the
    // code (page_rules_test).
    const outcome = await session.runAsync(`
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      const tracks = stream.getAudioTracks().map((t) => t.kind);
      stream.getTracks().forEach((t) => t.stop());
      return tracks;`);
    assert.deepEqual(outcome.value, ['audio']);
  });

  test("saves the page's own downloads without overwriting a file", async () => {
    const save = () =>
      session.runAsync(`
        const link = document.createElement('a');
        link.href = URL.createObjectURL(new Blob([JSON.stringify({ n: 1 }, null, 2)], { type: 'application/json' }));
        link.download = 'dovra-tavrix-memories-export.json';
        document.body.appendChild(link);
        link.click();
        link.remove();
        return true;`);
    const folder = path.join(home.env.HOME, 'Downloads');
    const saved = (name) => fs.readFile(path.join(folder, name), 'utf8').catch(() => null);
    await save();
    await waitUntil(() => saved('dovra-tavrix-memories-export.json'), { what: 'the first download' });
    await save();
    await waitUntil(() => saved('dovra-tavrix-memories-export (1).json'), { what: 'the second download' });
    assert.equal(await saved('dovra-tavrix-memories-export.json'), '{\n  "n": 1\n}');
    assert.equal(await saved('dovra-tavrix-memories-export (1).json'), '{\n  "n": 1\n}');
    assert.equal(await session.get('/url'), 'tavrix://localhost/index.html');
  });

  test('opens each view from the rail by keyboard; at 1340 × 860 each fits and its selectors are painted', async () => {
    assert.deepEqual(await visitViews(), []);
  });

  test('at 390 × 640 each view fits and its selectors are painted', async () => {
    await resizeWindow(390, 640);
    try {
      assert.deepEqual(await visitViews(), []);
    } finally {
      await resizeWindow(1340, 860);
    }
  });

  test('paints the download bar opaque over the cards scrolled under it, flush with the top', async () => {
    await pressOn('.nav-item[data-view="models"]');
    await waitUntil(async () => session.run("return document.querySelector('#models-grid .model-card') !== null;"), {
      timeout: 60000,
      what: 'the model cards',
    });
    // A download's progress as its events paint it, and the first row of cards scrolled under
    // the bar: the bar's own text, buttons and track, and the card titles behind it.
    const box = (n) => {
      const r = n.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    };
    const seen = await session.run(
      `__page.models.updateDownloadUi('dovra-tavrix-core', 42.5, 20 * 1048576, 50 * 1048576);
       const area = document.querySelector('.content-area');
       const card = document.querySelector('#models-grid .model-card');
       area.scrollTop += card.getBoundingClientRect().top - area.getBoundingClientRect().top - 12;
       const box = ${box};
       const bar = document.querySelector('#download-progress-bar');
       const under = (r) => r.bottom > box(bar).top && r.top < box(bar).bottom;
       return {
         area: box(area),
         bar: box(bar),
         content: [...bar.querySelectorAll('.download-text, button, .progress-track')].map(box),
         titlesBehind: [...document.querySelectorAll('#models-grid .card-title')].map(box).filter(under).length,
       };`,
    );
    const { bar } = seen;
    assert.equal(bar.top, seen.area.top, 'no strip of cards above the bar');
    assert.ok(seen.titlesBehind > 0, 'card titles lie behind the bar');
    const shot = Buffer.from(await session.screenshot(), 'base64');
    await fs.writeFile(await artefactPath('window-download-bar-1340x860.png'), shot);
    await session.run(`__page.models.activeDownloads.clear();
                       document.querySelector('#download-progress-bar').classList.add('hidden');
                       return true;`);
    // The bar's own fill: inside its border, clear of its rounded corners and of its content.
    const img = decodePng(shot);
    const inside = (x, y, r, margin) => x >= r.left - margin && x < r.right + margin && y >= r.top - margin && y < r.bottom + margin;
    const fill = [];
    for (let y = Math.ceil(bar.top + 2); y < Math.floor(bar.bottom - 2); y += 1) {
      for (let x = Math.ceil(bar.left + 12); x < Math.floor(bar.right - 12); x += 1) {
        if (!seen.content.some((r) => inside(x, y, r, 2))) fill.push([x, y, img.pixel(x, y)]);
      }
    }
    const off = fill.filter(([, , rgb]) => distance(rgb, SELECTOR_FILL) > 2);
    const first = off.length ? ` (first at ${off[0][0]},${off[0][1]}: ${hex(off[0][2])})` : '';
    assert.equal(off.length, 0, `${off.length} of the bar's ${fill.length} fill pixels are not ${hex(SELECTOR_FILL)}${first}`);
  });

  test('keeps the reply that asks for approval in view once the banner shows', async () => {
    await pressOn('.nav-item[data-view="command"]');
    // Enough earlier replies that the feed scrolls.
    await session.run(`for (let i = 1; i <= 12; i += 1) __page.command.appendMessage('assistant', 'Earlier reply ' + i + '\\n' + 'line two', 'EARLIER');
                       return true;`);
    await session.run(`document.querySelector('#command-input').value = arguments[0]; return true;`, APPROVAL_DIRECTIVE);
    await pressOn('#command-input');
    await waitUntil(
      async () => session.run("return !document.querySelector('#confirmation-banner').classList.contains('hidden');"),
      { timeout: 60000, what: 'the confirmation banner' },
    );
    const feed = await session.run(`
      const feed = document.querySelector('#conversation-feed');
      const last = feed.lastElementChild;
      const box = feed.getBoundingClientRect();
      const reply = last.getBoundingClientRect();
      return { caption: last.querySelector('.msg-meta').textContent, below: Math.round(feed.scrollHeight - feed.scrollTop - feed.clientHeight),
               hidden: Math.round(Math.max(0, reply.bottom - box.bottom)) };`);
    assert.notEqual(feed.caption, 'EARLIER');
    assert.deepEqual([feed.below, feed.hidden], [0, 0], `the feed's end is ${feed.below} px below its view`);
    const shot = await session.screenshot();
    await fs.writeFile(await artefactPath('window-confirmation-1340x860.png'), Buffer.from(shot, 'base64'));
    await pressOn('#confirm-reject-btn');
    await waitUntil(async () => session.run("return document.querySelector('#orb-state-text').textContent === 'READY';"), {
      timeout: 60000,
      what: 'the rejection',
    });
  });

  test('saves the memory export in the download folder', async () => {
    await pressOn('.nav-item[data-view="memory"]');
    const folder = path.join(home.env.HOME, 'Downloads');
    const before = new Set(await fs.readdir(folder).catch(() => []));
    await pressOn('#export-memories-btn');
    const name = await waitUntil(
      async () => (await fs.readdir(folder)).find((n) => !before.has(n) && n.startsWith('dovra-tavrix-memories-export')),
      { what: 'the export file' },
    );
    assert.match(name, /^dovra-tavrix-memories-export( \(\d+\))?\.json$/);
    const text = await fs.readFile(path.join(folder, name), 'utf8');
    const parsed = JSON.parse(text);
    assert.equal(text, JSON.stringify(parsed, null, 2));
    assert.equal(parsed.product, 'DOVRA TAVRIX');
    assert.equal(await session.get('/url'), 'tavrix://localhost/index.html');
  });

  test('records push-to-talk from the mock microphone and uploads a WAV', async () => {
    await pressOn('.nav-item[data-view="command"]');
    await session.run(`
      window.__uploads = [];
      // What the page sends, as the shell's channel receives it.
      const channel = window.webkit.messageHandlers.tavrix;
      const post = channel.postMessage.bind(channel);
      channel.postMessage = (message) => {
        const { cmd, args } = JSON.parse(message);
        if (cmd === 'transcribe_audio_base64') window.__uploads.push(args.wavBase64);
        return post(message);
      };
      return true;`);
    await pressOn('#mic-browser-btn');
    await waitUntil(async () => session.run('return __page.voice.isRecordingBrowserMic && __page.voice.pcmChunks.length >= 4;'), {
      timeout: 30000,
      what: 'recorded blocks',
    });
    assert.equal(await session.run("return document.querySelector('#mic-browser-btn').textContent;"), 'Stop & Transcribe (Whisper.cpp)');
    await pressOn('#mic-browser-btn');
    await waitUntil(async () => session.run('return window.__uploads.length === 1;'), { what: 'the upload' });
    const wav = Buffer.from(await session.run('return window.__uploads[0];'), 'base64');
    assert.equal(wav.toString('ascii', 0, 4), 'RIFF');
    assert.equal(wav.readUInt16LE(22), 1);
    assert.equal(wav.readUInt16LE(34), 16);
    assert.equal(wav.readUInt32LE(24), await session.run('return __page.voice.audioCtx.sampleRate;'));
    assert.equal(wav.readUInt32LE(40), wav.length - 44);
    assert.ok(wav.length - 44 >= 2 * 4 * 4096);
    assert.equal(await session.run("return document.querySelector('#mic-browser-btn').textContent;"), 'Push-to-Talk (Mic -> Whisper)');
    await waitUntil(
      async () => session.run("return document.querySelector('#orb-state-text').textContent !== 'TRANSCRIBING VIA WHISPER.CPP...';"),
      { timeout: 60000, what: 'the transcription' },
    );
  });

  test("turns the orb's rings while the window is seen, and holds them still while it is not focused or hidden", async () => {
    await session.run(`document.querySelector('.nav-item[data-view="command"]').click(); return true;`);
    const window = await xWindow(xvfb.display, 'tavrix-desktop');
    const rings = () => session.run("return [...document.querySelectorAll('#tavrix-orb .orb-ring')].map((r) => getComputedStyle(r).transform).join(' ');");
    // Whether the rings move within 700 ms (ten steps a second).
    const moving = async () => {
      const first = await rings();
      await new Promise((resolve) => setTimeout(resolve, 700));
      return (await rings()) !== first;
    };
    const pageSees = (focused, visible) =>
      waitUntil(async () => session.run('return document.hasFocus() === arguments[0] && document.visibilityState === arguments[1];', focused, visible), {
        what: `the page ${focused ? 'focused' : 'not focused'} and ${visible}`,
      });
    await xFocus(xvfb.display, window);
    await pageSees(true, 'visible');
    assert.equal(await moving(), true, 'turning in the focused window');
    await xBlur(xvfb.display, window);
    await pageSees(false, 'visible');
    assert.equal(await moving(), false, 'still in a window without the focus');
    await xFocus(xvfb.display, window);
    await pageSees(true, 'visible');
    assert.equal(await moving(), true, 'turning once focused again');
    await xShow(xvfb.display, window.id, false);
    await pageSees(false, 'hidden');
    assert.equal(await moving(), false, 'still in a hidden window');
    await xShow(xvfb.display, window.id, true);
    await xFocus(xvfb.display, window);
    await pageSees(true, 'visible');
    assert.equal(await moving(), true, 'turning once shown again');
  });

  test("asks before a download in the shell's own dialog, titled with the application's name", async () => {
    await session.run(`document.querySelector('.nav-item[data-view="models"]').click(); return true;`);
    await waitUntil(async () => session.run("return document.querySelector('#models-grid .model-card') !== null;"), {
      timeout: 60000,
      what: 'the model cards',
    });
    // The view's own load, settled: its cards are not replaced while the test holds one.
    await session.runAsync('await __page.models.loadModelsView(); return true;');
    const main = await xWindow(xvfb.display, 'tavrix-desktop');
    // The dialog holds the page's script until it is answered: the X pointer clicks the button.
    const [id, button] = await session.run(`const row = __page.models.modelRows.find((r) => !r.installed);
                                            const button = __page.models.modelCards.get(row.id).download;
                                            button.scrollIntoView({ block: 'center' });
                                            const r = button.getBoundingClientRect();
                                            return [row.id, { x: (r.left + r.right) / 2, y: (r.top + r.bottom) / 2 }];`);
    await xClick(xvfb.display, main.x + button.x, main.y + button.y);
    const dialog = await waitUntil(async () => (await xWindows(xvfb.display, 'tavrix-desktop')).find((w) => w.id !== main.id), {
      what: 'the dialog',
    });
    assert.equal(await xWindowTitle(xvfb.display, dialog.id), 'DOVRA TAVRIX');
    await fs.writeFile(await artefactPath('window-download-dialog.png'), encodePng(await captureScreen(CAPTURE, xvfb.display, dialog)));
    // Escape declines.
    await xKey(xvfb.display, 'Escape');
    await waitUntil(async () => (await xWindows(xvfb.display, 'tavrix-desktop')).length === 1, { what: 'the dialog to close' });
    await waitUntil(
      async () => session.run("return [...document.querySelectorAll('.toast')].some((t) => t.textContent === 'Model download cancelled before starting.');"),
      { what: 'the notice' },
    );
    const caption = await session.run('const b = __page.models.modelCards.get(arguments[0]).download; return [b.textContent, b.disabled];', id);
    assert.deepEqual(caption, ['Download & Encrypt', false]);
  });

  // Last before the window closes: once the toolkit has shown a pop-up, WebKitWebDriver's
  // keyboard actions no longer reach the page (a real keyboard's still do), so no later test may
  // type through WebDriver.
  test("shows each selector's open list readably", async () => {
    // The toolkit draws the list itself, outside the page.
    for (const [key, selectors] of Object.entries(SELECTORS)) {
      await session.run(`document.querySelector('.nav-item[data-view="${key}"]').click(); return true;`);
      for (const selector of selectors) {
        const list = await openedList(selector);
        assert.ok(list.contrast >= 4.5, `${selector}'s open list: text at ${list.contrast.toFixed(1)}:1 on ${hex(list.background)}`);
      }
    }
  });

  test('stops the inference server and wipes its runtime copy when the window closes', async () => {
    // The boot task started the server on the plain model; a sealed one runs from a runtime copy.
    await waitUntil(async () => (await snapshot()).brain.running, { timeout: 60000, what: 'the boot' });
    assert.equal((await invoke('seal_model_encrypted', { modelId: 'dovra-tavrix-nano', removePlaintext: true })).error, undefined);
    await invoke('stop_local_brain', {});
    const started = await invoke('start_local_brain', {});
    assert.equal(started.error, undefined, started.error);
    assert.equal(started.value.running, true);
    assert.equal(started.value.encrypted_runtime_active, true);
    const runtime = path.join(home.dataDir, 'models', 'runtime');
    assert.ok((await fs.readdir(runtime)).length > 0, 'a runtime copy exists');
    assert.equal(await portAnswers(RUNTIME_PORT), true);

    // The same page all along: nothing above reloaded or replaced it.
    assert.equal(await session.run('return window.__sameDocument === true;'), true);
    const shot = await session.screenshot();
    await fs.writeFile(await artefactPath('window-1340x860.png'), Buffer.from(shot, 'base64'));

    await session.delete('/window');
    await waitUntil(async () => (await processesOf(program, `TAVRIX_DATA_DIR=${home.dataDir}`)).length === 0, {
      what: 'the program to end',
    });
    assert.equal(await portAnswers(RUNTIME_PORT), false);
    assert.deepEqual(await fs.readdir(runtime), []);
    assert.deepEqual(await processesOf(path.join(home.dataDir, 'binaries', 'llama.cpp', 'llama-server'), `TAVRIX_DATA_DIR=${home.dataDir}`), []);
  });
});
