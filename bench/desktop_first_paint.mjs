// Time from starting tavrix-desktop to the page's first snapshot on screen, under Xvfb, beside
// WebKitGTK's own MiniBrowser showing the same page (without the core) in the same run.
//
//   node bench/desktop_first_paint.mjs BUILD_DIR [RUNS]
//
// Ours: the clock starts when WebKitWebDriver is asked for a session (it starts the program at
// once); the page marks the frame after its first snapshot was painted
// ("tavrix-first-snapshot-painted"), read back through the driver as a wall-clock time. The
// reference: MiniBrowser started directly on a copy of the page's files, whose script sends the
// wall-clock time of its first painted frame to a loopback server of this script.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { newSession, startDriver, startXvfb, waitUntil } from '../apps/desktop/tests/window_driver.mjs';

const build = path.resolve(process.argv[2] || 'build/release');
const runs = Number(process.argv[3] || 5);
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const program = path.join(build, 'apps/desktop/native/tavrix-desktop');
const miniBrowser = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const TARGET_MS = 500;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

async function freshHome() {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'tavrix-bench-paint-'));
  const env = {
    ...process.env,
    HOME: path.join(dir, 'home'),
    XDG_DATA_HOME: path.join(dir, 'home/.local/share'),
    XDG_CACHE_HOME: path.join(dir, 'home/.cache'),
    TAVRIX_DATA_DIR: path.join(dir, 'data'),
    TAVRIX_OUTPUT_DIR: path.join(dir, 'output'),
  };
  await fs.mkdir(env.HOME, { recursive: true });
  return { dir, env };
}

async function ours(display) {
  const home = await freshHome();
  const driver = await startDriver({ ...home.env, DISPLAY: display });
  try {
    const started = Date.now();
    const session = await newSession(driver, program, ['--automation']);
    const painted = await waitUntil(
      () =>
        session.run(`
          const mark = performance.getEntriesByName('tavrix-first-snapshot-painted')[0];
          return mark ? { at: performance.timeOrigin + mark.startTime, navigation: performance.timeOrigin } : null;`),
      { interval: 20, what: 'the first snapshot' },
    );
    await session.delete('/window').catch(() => {});
    await session.delete().catch(() => {});
    return { total: painted.at - started, navigation: painted.navigation - started };
  } finally {
    driver.stop();
    await fs.rm(home.dir, { recursive: true, force: true });
  }
}

async function reference(display) {
  const home = await freshHome();
  const page = path.join(home.dir, 'page');
  await fs.mkdir(page);
  let painted;
  const server = http.createServer((req, res) => {
    const at = Number(new URL(req.url, 'http://127.0.0.1').searchParams.get('at'));
    if (at) painted(at);
    res.writeHead(204).end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  for (const name of ['style.css']) await fs.copyFile(path.join(root, 'apps/desktop/ui', name), path.join(page, name));
  const html = (await fs.readFile(path.join(root, 'apps/desktop/ui/index.html'), 'utf8')).replace(
    '<script src="app.js"></script>',
    `<script>requestAnimationFrame(() => requestAnimationFrame(() => {
       new Image().src = 'http://127.0.0.1:${port}/?at=' + (performance.timeOrigin + performance.now());
     }));</script>`,
  );
  await fs.writeFile(path.join(page, 'index.html'), html);
  const seen = new Promise((resolve) => {
    painted = resolve;
  });
  const started = Date.now();
  const child = spawn(miniBrowser, [`file://${path.join(page, 'index.html')}`], {
    env: { ...home.env, DISPLAY: display },
    stdio: 'ignore',
  });
  try {
    const at = await Promise.race([seen, new Promise((_, reject) => setTimeout(() => reject(new Error('MiniBrowser painted nothing')), 60000))]);
    return { total: at - started };
  } finally {
    child.kill('SIGKILL');
    server.close();
    await fs.rm(home.dir, { recursive: true, force: true });
  }
}

const xvfb = await startXvfb();
try {
  // One untimed start of each warms the page cache.
  await ours(xvfb.display);
  await reference(xvfb.display);
  const mine = [];
  const theirs = [];
  for (let i = 0; i < runs; i++) {
    mine.push(await ours(xvfb.display));
    theirs.push(await reference(xvfb.display));
  }
  const fmt = (values) => values.map((v) => v.toFixed(0).padStart(5)).join(' ');
  const oursTotal = median(mine.map((r) => r.total));
  console.log(`tavrix-desktop start -> first snapshot painted  ms: ${fmt(mine.map((r) => r.total))}  median ${oursTotal.toFixed(0)}`);
  console.log(`  of which start -> page navigation starts      ms: ${fmt(mine.map((r) => r.navigation))}  median ${median(mine.map((r) => r.navigation)).toFixed(0)}`);
  console.log(`MiniBrowser start -> same page painted          ms: ${fmt(theirs.map((r) => r.total))}  median ${median(theirs.map((r) => r.total)).toFixed(0)}`);
  console.log(`target < ${TARGET_MS} ms: ${oursTotal < TARGET_MS ? 'met' : 'MISSED'}; load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
} finally {
  xvfb.stop();
}
