// The real tavrix-desktop (its test build) under Xvfb behaving as a desktop application rather
// than a browser tab: a step held for approval stays answerable from the page after a reload and
// after a restart, and one approval runs it once; Tab goes round the page's controls, each showing
// its focus ring as WebKit paints it; a second start on the same data folder brings
// the running window to the front, and where no window of ours holds the folder, shows its
// message in a window of its own; a right click opens no browser menu (a text field keeps its
// editing menu). Runs inside its own network namespace (the inference server's fixed port).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';

import { GREETING_CAPTION, artefactPath, makeHome, required, startBridge } from './harness.mjs';
import {
  endWindowTest,
  newSession,
  processesOf,
  startDriver,
  startXvfb,
  waitUntil,
  xClick,
  xFocus,
  xKey,
  xShow,
  xWindow,
  xWindowTitle,
  xWindows,
} from './window_driver.mjs';
import { captureScreen, decodePng, encodePng, ringSides } from './window_pixels.mjs';

const program = required('TAVRIX_DESKTOP_TEST');
const CAPTURE = required('TAVRIX_WINDOW_CAPTURE');
const APPROVAL_DIRECTIVE = 'Open WhatsApp and message Tolvek that I am arriving in 20 minutes.';

let home;
let xvfb;
let driver;
let session;
let env;

const invoke = (cmd, args) => session.runAsync('return window.__TAVRIX__.core.invoke(args[0], args[1]);', cmd, args);
const bannerShown = () => session.run("return !document.querySelector('#confirmation-banner').classList.contains('hidden');");
const marker = () => `TAVRIX_DATA_DIR=${home.dataDir}`;

// A session on a new program over the test's data folder, once its page shows the greeting.
async function startWindow() {
  try {
    // A loaded machine starts the sanitized program slowly: a generous wait.
    session = await newSession(driver, program, ['--automation'], { timeout: 120000 });
  } catch (error) {
    throw new Error(`${error.message}\n${driver.stderr()}`);
  }
  await waitForGreeting();
}

function waitForGreeting() {
  return waitUntil(async () => session.run(`return document.body.textContent.includes(${JSON.stringify(GREETING_CAPTION)});`), {
    timeout: 90000,
    what: 'the greeting',
  });
}

const pressOn = (selector) => session.pressOn(selector);

// Runs `args` of the test build beside the running one, with `environment`; answers its exit
// code and its standard error once it ends. `whileRunning` may act on it meanwhile.
async function secondStart(environment, whileRunning = async () => {}) {
  const child = spawn(program, [], { env: environment, cwd: home.root, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  try {
    await whileRunning();
    const result = await Promise.race([ended, new Promise((resolve) => setTimeout(() => resolve(null), 30000))]);
    assert.ok(result, 'the second start still runs');
    return { ...result, stderr };
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
}

// The control that holds the focus, with its box; null when nothing does (a page script).
const FOCUSED = `const node = document.activeElement;
  if (!node || node === document.body || node === document.documentElement) return null;
  const r = node.getBoundingClientRect();
  const label = node.id || node.dataset.mode || node.dataset.view || node.textContent.trim().slice(0, 30);
  return { name: node.tagName.toLowerCase() + ' ' + label, again: node.dataset.tabFirst === 'yes',
           left: r.left, top: r.top, right: r.right, bottom: r.bottom };`;

const refusal = (dataDir, pid) =>
  `tavrix-desktop: the data folder ${dataDir} is in use by another running DOVRA TAVRIX (process ${pid}); ` +
  'only one may use a data folder at a time\n';

before(async () => {
  home = await makeHome();
  xvfb = await startXvfb();
  env = { ...home.env, DISPLAY: xvfb.display };
  delete env.WAYLAND_DISPLAY;
  delete env.DESKTOP_STARTUP_ID;
  driver = await startDriver(env, home.root);
  await startWindow();
});

after(async () => {
  await endWindowTest({ session, driver, xvfb });
  await home?.remove();
});

describe('the window as a desktop application', () => {
  let held;

  test('a step held for approval is offered again after the page reloads', async () => {
    await session.run(`document.querySelector('#command-input').value = arguments[0]; return true;`, APPROVAL_DIRECTIVE);
    await pressOn('#command-input');
    await waitUntil(bannerShown, { timeout: 60000, what: 'the confirmation banner' });
    const tasks = (await invoke('list_tasks', {})).value;
    held = tasks.find((t) => t.status === 'awaiting_confirmation');
    assert.ok(held, JSON.stringify(tasks));
    const preview = await session.run("return document.querySelector('#confirm-preview').textContent;");
    assert.equal(preview, held.pending_confirmation.preview);

    await session.post('/refresh');
    await waitForGreeting();
    await waitUntil(bannerShown, { what: 'the banner after the reload' });
    assert.equal(await session.run("return document.querySelector('#confirm-preview').textContent;"), preview);
    assert.equal(await session.run("return document.querySelector('#orb-state-text').textContent;"), 'AWAITING USER AUTHORIZATION');
  });

  test('after a restart the page offers it again and one approval from the page runs it once', async () => {
    assert.ok(held, 'a held step from the test before');
    await session.delete('/window');
    await waitUntil(async () => (await processesOf(program, marker())).length === 0, { what: 'the program to end' });
    await startWindow();
    await waitUntil(bannerShown, { what: 'the banner after the restart' });
    assert.equal(await session.run("return document.querySelector('#confirm-preview').textContent;"), held.pending_confirmation.preview);

    await session.run(`window.__resolved = 0;
                       const channel = window.webkit.messageHandlers.tavrix;
                       const post = channel.postMessage.bind(channel);
                       channel.postMessage = (message) => {
                         if (JSON.parse(message).cmd === 'resolve_confirmation') window.__resolved += 1;
                         return post(message);
                       };
                       return true;`);
    await pressOn('#confirm-approve-btn');
    await waitUntil(async () => session.run("return document.querySelector('#orb-state-text').textContent === 'READY';"), {
      timeout: 60000,
      what: 'the approval',
    });
    assert.equal(await session.run('return window.__resolved;'), 1);
    const task = (await invoke('list_tasks', {})).value.find((t) => t.task_id === held.task_id);
    assert.ok(task.recovered_from_restart);
    const step = held.pending_confirmation.step_index;
    assert.notEqual(task.steps[step].status, 'awaiting_confirmation', JSON.stringify(task.steps[step]));
    // One approval, and one record of the held step's run.
    const records = (await invoke('list_audit_logs', { limit: 200 })).value.filter(
      (e) => JSON.parse(e.details_json).task_id === held.task_id && e.action === held.pending_confirmation.tool,
    );
    assert.deepEqual(
      records.map((e) => e.outcome).sort(),
      ['approved_by_user', task.steps[step].status === 'failed' ? 'failed' : 'executed'].sort(),
    );
  });

  test('Tab goes round the command view and every stop shows its focus ring, the mode buttons too', async () => {
    await session.run(`document.querySelector('.nav-item[data-view="command"]').click();
                       document.activeElement.blur();
                       return true;`);
    const tab = () =>
      session.post('/actions', {
        actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: '\uE004' }, { type: 'keyUp', value: '\uE004' }] }],
      });
    const faults = [];
    const names = [];
    for (let press = 1; press <= 80; press += 1) {
      await tab();
      const box = await session.run(FOCUSED);
      if (!box) {
        faults.push(`Tab ${press}: nothing holds the focus`);
        continue;
      }
      if (box.again) break;
      if (names.length === 0) await session.run("document.activeElement.dataset.tabFirst = 'yes'; return true;");
      names.push(box.name);
      const withFocus = decodePng(Buffer.from(await session.screenshot(), 'base64'));
      await session.run('window.__stop = document.activeElement; window.__stop.blur(); return true;');
      const without = decodePng(Buffer.from(await session.screenshot(), 'base64'));
      await session.run('window.__stop.focus(); return true;');
      const missing = Object.entries(ringSides(withFocus, without, { x: 0, y: 0 }, box)).filter(([, shown]) => !shown);
      if (missing.length) faults.push(`Tab ${press}: ${box.name} shows no ring at its ${missing.map(([side]) => side).join(', ')}`);
      if (press === 80) faults.push(`the focus never came back to ${names[0]}`);
    }
    await session.run("delete document.querySelector('[data-tab-first]')?.dataset.tabFirst; return true;");
    for (const name of ['button offline', 'button online', 'button p2p', 'button brain-power-btn', 'input command-input']) {
      assert.ok(names.includes(name), `${name} is no stop: ${names.join(', ')}`);
    }
    assert.deepEqual(faults, []);
  });

  test('a second start brings the running window to the front, prints its line and ends with 101', async () => {
    const window = await xWindow(xvfb.display, 'tavrix-desktop');
    const [pid] = await processesOf(program, marker());
    // Minimised, as far as X knows without a window manager: unmapped.
    await xShow(xvfb.display, window.id, false);
    await waitUntil(async () => (await session.run('return document.visibilityState;')) === 'hidden', { what: 'the page hidden' });
    const second = await secondStart(env);
    assert.deepEqual([second.code, second.stderr], [101, refusal(home.dataDir, pid)]);
    await waitUntil(async () => (await xWindows(xvfb.display, 'tavrix-desktop')).some((w) => w.id === window.id), {
      what: 'the window shown again',
    });
    await waitUntil(async () => (await session.run('return document.visibilityState;')) === 'visible', { what: 'the page visible' });
    assert.deepEqual(await processesOf(program, marker()), [pid]);
  });

  test('a start refused by another program shows its message in a window of its own until answered', async () => {
    // tavrix-bridge holds another data folder (made beforehand, so it takes it at once): no
    // window of ours can be brought forward.
    const other = await makeHome();
    await fs.mkdir(other.dataDir, { recursive: true });
    const bridge = await startBridge(other);
    try {
      const otherEnv = { ...other.env, DISPLAY: xvfb.display };
      delete otherEnv.WAYLAND_DISPLAY;
      const main = await xWindow(xvfb.display, 'tavrix-desktop');
      const second = await secondStart(otherEnv, async () => {
        const shown = await waitUntil(
          async () => {
            for (const w of await xWindows(xvfb.display, 'tavrix-desktop')) {
              if (w.id !== main.id && (await xWindowTitle(xvfb.display, w.id)) === 'DOVRA TAVRIX') return w;
            }
            return null;
          },
          { what: 'the message window' },
        );
        await fs.writeFile(await artefactPath('window-second-start-message.png'), encodePng(await captureScreen(CAPTURE, xvfb.display, shown)));
        // Still there a while later: it waits for the user.
        await new Promise((resolve) => setTimeout(resolve, 500));
        assert.ok((await xWindows(xvfb.display, 'tavrix-desktop')).some((w) => w.id === shown.id));
        await xFocus(xvfb.display, shown);
        await xKey(xvfb.display, 'Return');
      });
      assert.deepEqual([second.code, second.stderr], [101, refusal(other.dataDir, bridge.child.pid)]);
      assert.deepEqual((await xWindows(xvfb.display, 'tavrix-desktop')).map((w) => w.id), [main.id]);
    } finally {
      await bridge.stop();
      await other.remove();
    }
  });

  // Last: once the toolkit has shown a pop-up, WebKitWebDriver's keyboard actions no longer reach
  // the page.
  test('a right click opens no menu on the page; a text field keeps its editing menu', async () => {
    const window = await xWindow(xvfb.display, 'tavrix-desktop');
    const centre = (selector) =>
      session.run(
        `const r = document.querySelector(arguments[0]).getBoundingClientRect();
         return [r.left + r.width / 2, r.top + r.height / 2];`,
        selector,
      );
    const rightClick = async (selector) => {
      const [x, y] = await centre(selector);
      await xClick(xvfb.display, window.x + x, window.y + y, 3);
    };
    const popups = async () => (await xWindows(xvfb.display, 'tavrix-desktop')).filter((w) => w.id !== window.id);
    await xFocus(xvfb.display, window);

    for (const selector of ['#orb-state-text', '#conversation-feed', '.nav-item[data-view="tasks"]']) {
      await rightClick(selector);
      await new Promise((resolve) => setTimeout(resolve, 1500));
      assert.deepEqual(await popups(), [], `a menu over ${selector}`);
    }
    await rightClick('#command-input');
    const menu = await waitUntil(async () => (await popups())[0], { what: "the text field's menu" });
    await fs.writeFile(await artefactPath('window-field-menu.png'), encodePng(await captureScreen(CAPTURE, xvfb.display, menu)));
    await xKey(xvfb.display, 'Escape');
    await waitUntil(async () => (await popups()).length === 0, { what: 'the menu to close' });
  });
});
