// The brain button with the inference server stand-in on the application's fixed port (run inside
// a network namespace of its own): running, stopped, started, a failed start, and the server
// stopped when the bridge ends.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { after, before, test } from 'node:test';

import { installBrain, launchBrowser, openApp, withBridge } from './harness.mjs';
import { portAnswers, waitUntil } from './window_driver.mjs';

const RUNTIME_PORT = 11435;

let browser;
let model;

before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});
const suite = withBridge(async (home) => {
  ({ model } = await installBrain(home));
});

test('the brain button through every state', async () => {
  const { page, context } = await openApp(browser, suite.bridge);
  const label = () => page.locator('#brain-status-label').textContent();
  const dotOk = async () => (await page.locator('#brain-dot.ok').count()) === 1;
  const brainLive = async () => (await page.locator('.mod-badge.live', { hasText: 'BRAIN' }).count()) === 1;

  // The core's boot task starts the server on the installed model.
  const snapshot = await waitUntil(
    async () => {
      const s = await page.evaluate(() => window.__TAVRIX__.core.invoke('get_snapshot'));
      return s.brain.running ? s : null;
    },
    { timeout: 60000, what: 'the boot task' },
  );
  const name = snapshot.brain.active_model_name;
  assert.ok(name);
  await page.evaluate(async () => (await import('/frame.js')).refreshSnapshot());
  assert.equal(await label(), `BRAIN: ${name}`);
  assert.equal(await dotOk(), true);
  assert.equal(await brainLive(), true);

  // Running: a click stops it.
  await page.locator('#brain-power-btn').click();
  await page.locator('.toast', { hasText: 'Local LLM server stopped.' }).waitFor();
  await page.waitForFunction(() => document.querySelector('#brain-status-label').textContent === 'BRAIN: CLICK TO BOOT');
  assert.equal(await dotOk(), false);
  assert.equal(await brainLive(), false);
  assert.equal(await portAnswers(RUNTIME_PORT), false);

  // Stopped: a click starts it, with the orb busy while the call runs.
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  await page.route('**/api/rpc', async (route) => {
    if (JSON.parse(route.request().postData()).cmd === 'start_local_brain') await held;
    await route.fallback();
  });
  await page.locator('#brain-power-btn').click();
  await page.waitForFunction(() => document.querySelector('#orb-state-text').textContent === 'BOOTING LOCAL LLAMA.CPP...');
  assert.equal(await page.locator('#tavrix-orb.thinking').count(), 1);
  release();
  await page.locator('.toast', { hasText: 'Local llama-server online.' }).waitFor();
  await page.waitForFunction((n) => document.querySelector('#brain-status-label').textContent === `BRAIN: ${n}`, name);
  assert.equal(await page.locator('#orb-state-text').textContent(), 'READY');
  assert.equal(await page.locator('#tavrix-orb.idle').count(), 1);
  assert.equal(await dotOk(), true);
  assert.equal(await portAnswers(RUNTIME_PORT), true);

  // No model left: the start fails with the core's text; the orb settles, the label stays.
  await page.locator('#brain-power-btn').click();
  await page.waitForFunction(() => document.querySelector('#brain-status-label').textContent === 'BRAIN: CLICK TO BOOT');
  await fs.rm(model);
  await page.locator('#brain-power-btn').click();
  await page
    .locator('.toast', {
      hasText:
        'Brain error: Model not installed on disk: No compatible DOVRA TAVRIX model found in encrypted vault or local models directory',
    })
    .waitFor();
  await page.waitForFunction(() => document.querySelector('#orb-state-text').textContent === 'READY');
  await page.waitForFunction(() => document.querySelector('#brain-status-label').textContent === 'BRAIN: CLICK TO BOOT');
  assert.equal(await dotOk(), false);
  await context.close();
});

test('the server the bridge started stops when the bridge ends', async () => {
  const bridge = await suite.restart(async (home) => {
    await fs.rm(home.dataDir, { recursive: true, force: true });
    await installBrain(home);
  });
  const { context, page } = await openApp(browser, bridge);
  await waitUntil(async () => (await page.evaluate(() => window.__TAVRIX__.core.invoke('get_snapshot'))).brain.running, {
    timeout: 60000,
    what: 'the boot task',
  });
  assert.equal(await portAnswers(RUNTIME_PORT), true);
  await context.close();
  const ended = await bridge.stop();
  assert.equal(ended.code, 0);
  assert.equal(await portAnswers(RUNTIME_PORT), false);
});
