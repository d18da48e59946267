// Shared set-up of the page and window tests: a temporary home and data folder, the real
// tavrix-bridge test build, Debian's chromium through playwright-core, a loopback file server.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

export const GREETING =
  'DOVRA TAVRIX initialized locally. Say "Zto Mcqon Prqyag" or enter a directive below.';
export const GREETING_CAPTION = 'DOVRA TAVRIX LOCAL CORE READY';

export function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the tests are started by ctest)`);
  return value;
}

// A temporary folder holding the home, the data and output folders, and the current folder of
// the programs (outside the repository, so the core finds no project folder).
export async function makeHome() {
  const root = await fs.mkdtemp(path.join(os.tmpdir(), 'tavrix-page-'));
  const env = {
    ...process.env,
    HOME: path.join(root, 'home'),
    XDG_DATA_HOME: path.join(root, 'home', '.local', 'share'),
    // The system's folders stay last: GLib finds its settings schemas there.
    XDG_DATA_DIRS: [path.join(root, 'xdg-data'), '/usr/local/share', '/usr/share'].join(':'),
    XDG_CONFIG_HOME: path.join(root, 'home', '.config'),
    XDG_CACHE_HOME: path.join(root, 'home', '.cache'),
    TAVRIX_DATA_DIR: path.join(root, 'data'),
    TAVRIX_OUTPUT_DIR: path.join(root, 'output'),
  };
  await fs.mkdir(env.HOME, { recursive: true });
  await fs.mkdir(path.join(root, 'xdg-data'), { recursive: true });
  return {
    root,
    env,
    dataDir: env.TAVRIX_DATA_DIR,
    async remove() {
      await fs.rm(root, { recursive: true, force: true });
    },
  };
}

// Installs the inference server stand-in and a language model file where the core looks for
// them in the data folder.
export async function installBrain(home) {
  const server = path.join(home.dataDir, 'binaries', 'llama.cpp', 'llama-server');
  await fs.mkdir(path.dirname(server), { recursive: true });
  await fs.symlink(required('TAVRIX_STANDIN_LLAMA_SERVER'), server);
  const model = path.join(home.dataDir, 'models', 'llm', 'qwen2.5-0.5b-instruct-q4_k_m.gguf');
  await fs.mkdir(path.dirname(model), { recursive: true });
  const bytes = Buffer.alloc(64 * 1024, 7);
  await fs.writeFile(model, bytes);
  // The catalogue row that makes these bytes the nano model (its digest is checked on sealing).
  const row = { id: 'dovra-tavrix-nano', download_bytes: bytes.length, expected_sha256: createHash('sha256').update(bytes).digest('hex') };
  return { server, model, row };
}

// Starts tavrix-bridge-test in `home` and reads its listening line.
export async function startBridge(home, extraArgs = []) {
  const program = required('TAVRIX_BRIDGE_TEST');
  const child = spawn(program, ['--port', '0', '--search-endpoint', 'http://127.0.0.1:9', ...extraArgs], {
    cwd: home.root,
    env: home.env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const lines = readline.createInterface({ input: child.stdout });
  const line = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`tavrix-bridge-test ended (${code}): ${stderr}`)));
  });
  const match = /^tavrix-bridge listening on (http:\/\/127\.0\.0\.1:(\d+))\/#token=([0-9a-f]{64})$/.exec(line);
  if (!match) throw new Error(`unexpected first line: ${line}`);
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    url: line.slice('tavrix-bridge listening on '.length),
    origin: match[1],
    port: Number(match[2]),
    token: match[3],
    child,
    stderr: () => stderr,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}

// One temporary home and one bridge over it for the enclosing suite (or the file): `prepare(home)`
// runs before the bridge starts (files, environment) and may answer the bridge's extra
// arguments. Answers a holder whose `home` and `bridge` are set once the suite starts and whose
// `restart(prepare)` stops the bridge (it must end cleanly), runs `prepare` and starts a new one
// over the same home. After the suite the bridge must end cleanly, and the home goes either way.
export function withBridge(prepare) {
  const held = {
    home: undefined,
    bridge: undefined,
    async restart(prepareAgain) {
      await stopCleanly(held.bridge);
      held.bridge = undefined;
      held.bridge = await startBridge(held.home, (await prepareAgain?.(held.home)) ?? []);
      return held.bridge;
    },
  };
  before(async () => {
    held.home = await makeHome();
    held.bridge = await startBridge(held.home, (await prepare?.(held.home)) ?? []);
  });
  after(async () => {
    try {
      await stopCleanly(held.bridge);
    } finally {
      await held.home?.remove();
    }
  });
  return held;
}

async function stopCleanly(bridge) {
  if (!bridge) return;
  const ended = await bridge.stop();
  assert.equal(ended.code, 0, `tavrix-bridge-test ended with ${ended.code ?? ended.signal}: ${bridge.stderr()}`);
}

export async function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: process.env.TAVRIX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
  });
}

// One browser for the file (or the suite that calls this), a new context per opened page, all
// contexts closed after each test. Answers `open(bridge, options)`.
export function browserForTests(extraArgs = []) {
  let browser;
  let opened = [];
  before(async () => {
    browser = await launchBrowser(extraArgs);
  });
  after(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    for (const { context } of opened) await context.close();
    opened = [];
  });
  return async function open(bridge, options) {
    const app = await openApp(browser, bridge, options);
    opened.push(app);
    return app;
  };
}

// Opens the page through the bridge's token address and waits for the greeting. `prepare` runs
// on the new page before it loads (routes, clocks, listeners).
export async function openApp(browser, bridge, { viewport = { width: 1340, height: 860 }, prepare, wait = true } = {}) {
  const context = await browser.newContext({ viewport });
  // A loaded machine builds the first core slowly (sanitizers): generous waits.
  context.setDefaultTimeout(60000);
  const page = await context.newPage();
  const calls = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/api/rpc')) calls.push(JSON.parse(request.postData() || '{}').cmd);
  });
  if (prepare) await prepare(page);
  await page.goto(bridge.url);
  if (wait) await page.locator('.msg-bubble.assistant .msg-meta', { hasText: GREETING_CAPTION }).waitFor();
  return { page, context, calls };
}

// A loopback server answering GET /NAME with `bytes`; for the model downloads.
export async function serveBytes(name, bytes) {
  const server = http.createServer((req, res) => {
    if (req.url !== `/${name}`) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': bytes.length });
    res.end(bytes);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/${name}`,
    sha256: createHash('sha256').update(bytes).digest('hex'),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// A catalogue file that sends the nano model's download to `served`.
export async function writeCatalogue(home, served, size) {
  const file = path.join(home.root, 'catalogue.json');
  await fs.writeFile(
    file,
    JSON.stringify([
      { id: 'dovra-tavrix-nano', download_url: served.url, download_bytes: size, expected_sha256: served.sha256 },
    ]),
  );
  return file;
}

// Where tests leave what a person may want to look at (screenshots).
export async function artefactPath(name) {
  const folder = process.env.TAVRIX_ARTEFACTS || path.join(os.tmpdir(), 'tavrix-artefacts');
  await fs.mkdir(folder, { recursive: true });
  return path.join(folder, name);
}

// Markup, quotes and a script in one value: the page must show it literally and run nothing.
export const MARKUP = `<img src=x onerror="window.__ran=1"></div><script>window.__ran=2</script>'"`;

export const texts = (locator) => locator.evaluateAll((nodes) => nodes.map((n) => n.textContent));
export const invoke = (page, cmd, args) =>
  page.evaluate(([c, a]) => window.__TAVRIX__.core.invoke(c, a), [cmd, args]);
export const toast = (page, text) => page.locator('.toast', { hasText: text }).first().waitFor();

// No element from MARKUP under `container`, and none of its scripts ran.
export async function assertInert(page, container) {
  assert.equal(await page.locator(`${container} img, ${container} script`).count(), 0, `markup in ${container}`);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
}

// The arguments of each call of `cmd` the page sends, in order.
export function recordArgs(page, cmd) {
  const seen = [];
  page.on('request', (request) => {
    if (!request.url().endsWith('/api/rpc')) return;
    const body = JSON.parse(request.postData() || '{}');
    if (body.cmd === cmd) seen.push(body.args);
  });
  return seen;
}

// Each answered call of `cmd`: its arguments and its JSON result.
export function recordCalls(page, cmd) {
  const calls = [];
  page.on('response', async (response) => {
    const request = response.request();
    if (!request.url().endsWith('/api/rpc')) return;
    const body = JSON.parse(request.postData() || '{}');
    if (body.cmd !== cmd) return;
    calls.push({ args: body.args, result: await response.json().catch(() => null), status: response.status() });
  });
  return calls;
}

// Answers `cmd` with the real core's result passed through `edit`.
export async function editResult(page, cmd, edit) {
  await page.route('**/api/rpc', async (route) => {
    if (JSON.parse(route.request().postData()).cmd !== cmd) return route.fallback();
    try {
      const response = await route.fetch();
      return await route.fulfill({ response, json: edit(await response.json()) });
    } catch (error) {
      // A call still on its way when its test ends and closes the page has nobody to answer.
      if (page.isClosed()) return undefined;
      throw error;
    }
  });
}

// Makes `cmd` fail with `error` as the bridge would.
export async function failCommand(page, cmd, error) {
  await page.route('**/api/rpc', (route) => {
    if (JSON.parse(route.request().postData()).cmd !== cmd) return route.fallback();
    return route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error }) });
  });
}
