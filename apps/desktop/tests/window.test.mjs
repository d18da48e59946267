// The real tavrix-desktop (its test build) under Xvfb, driven through WebKitWebDriver: the
// title after the set-up hook, the window's size, commands and events through the page's global
// object (a streamed reply's pieces among them), what the page may not do, the page's own
// downloads, and the one way out when the window closes. Runs inside its own network namespace
// (the inference server's fixed port).
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { GREETING_CAPTION, artefactPath, installBrain, makeHome, required, serveBytes } from './harness.mjs';
import {
  newSession,
  portAnswers,
  processesOf,
  startDriver,
  startXvfb,
  waitUntil,
  xWindow,
} from './window_driver.mjs';

const RUNTIME_PORT = 11435;
const program = required('TAVRIX_DESKTOP_TEST');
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

// Focuses the element and presses Enter on it through WebDriver's keyboard.
async function pressOn(selector) {
  await session.run(`document.querySelector(${JSON.stringify(selector)}).focus(); return true;`);
  await session.post('/actions', {
    actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: '\uE007' }, { type: 'keyUp', value: '\uE007' }] }],
  });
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
  driver = await startDriver(env);
  // The program's current folder is the driver's; the data folder comes from the environment.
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
});

after(async () => {
  try {
    await session?.delete();
  } catch {
    // The window is already gone.
  }
  driver?.stop();
  xvfb?.stop();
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

  test('opens each view from the rail by keyboard', async () => {
    const views = [
      ['tasks', 'DOVRA TAVRIX AGENT — Multitasking Queue & Verification'],
      ['models', 'DOVRA TAVRIX Model Hub & Encrypted Vault'],
      ['compat', 'Device Compatibility & Local Hardware Benchmark'],
      ['memory', 'DOVRA TAVRIX MEMORY & LEARNING ENGINE — Encrypted Local SQLite'],
      ['integrations', 'DOVRA TAVRIX HANDS — Real Device & Communication Integrations'],
      ['p2p', 'DOVRA TAVRIX CONNECT — Encrypted libp2p Device Mesh'],
      ['guard', 'DOVRA TAVRIX GUARD — Permissions, Trust Rules & Hash-Chained Audit Log'],
      ['command', null],
    ];
    for (const [key, title] of views) {
      await pressOn(`.nav-item[data-view="${key}"]`);
      await waitUntil(
        async () => session.run(`return document.querySelector('#view-${key}').classList.contains('active');`),
        { what: `the ${key} view` },
      );
      if (title) {
        assert.equal(await session.run(`return document.querySelector('#view-${key} .view-title').textContent;`), title);
      }
      // Each view's own content from its commands.
      const drawn = {
        tasks: '#tasks-list .panel-card',
        models: '#models-grid .model-card',
        compat: '#compat-hw-grid .panel-card',
        memory: '#memories-list .panel-card',
        integrations: '#voice-select option',
        p2p: '#p2p-status-card .card-line',
        guard: '#audit-logs-list .audit-entry',
        command: '#conversation-feed .msg-bubble',
      }[key];
      await waitUntil(async () => session.run(`return document.querySelector(${JSON.stringify(drawn)}) !== null;`), {
        timeout: 60000,
        what: `the ${key} view's content`,
      });
      const shot = await session.screenshot();
      await fs.writeFile(await artefactPath(`window-view-${key}-1340x860.png`), Buffer.from(shot, 'base64'));
    }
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
      const original = rpc;
      window.rpc = (cmd, args) => {
        if (cmd === 'transcribe_audio_base64') window.__uploads.push(args.wavBase64);
        return original(cmd, args);
      };
      return true;`);
    await pressOn('#mic-browser-btn');
    await waitUntil(async () => session.run('return isRecordingBrowserMic && pcmChunks.length >= 4;'), {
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
    assert.equal(wav.readUInt32LE(24), await session.run('return audioCtx.sampleRate;'));
    assert.equal(wav.readUInt32LE(40), wav.length - 44);
    assert.ok(wav.length - 44 >= 2 * 4 * 4096);
    assert.equal(await session.run("return document.querySelector('#mic-browser-btn').textContent;"), 'Push-to-Talk (Mic -> Whisper)');
    await waitUntil(
      async () => session.run("return document.querySelector('#orb-state-text').textContent !== 'TRANSCRIBING VIA WHISPER.CPP...';"),
      { timeout: 60000, what: 'the transcription' },
    );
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
