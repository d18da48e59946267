// Time from starting tavrix-desktop to the page's first snapshot on screen, under Xvfb, beside
// WebKitGTK's own MiniBrowser showing the same page (without the core) in the same run.
//
//   node bench/desktop_first_paint.mjs BUILD_DIR [RUNS]
//   (PROGRAM=path times another build of the program against the same reference)
//
// Ours: the clock starts when WebKitWebDriver is asked for a session (it starts the program at
// once); the page marks the frame after its first snapshot was painted
// ("tavrix-first-snapshot-painted"), read back through the driver as a wall-clock time. The
// reference: MiniBrowser started directly on a copy of the page's files, whose script sends the
// wall-clock times of its navigation start and of its first painted frame to a loopback server
// of this script.
//
// Two kinds of start, each timed for both programs:
// - first start: a fresh home each run, so no cache of any kind (Mesa's shader cache included,
//   which matters where the page is composited through OpenGL);
// - later start: one home per program kept across its runs, warmed by an untimed start, as a
//   user's every start after the first.
//
// Without a GPU (no render node under /dev/dri) our window paints on the CPU and keeps GTK and
// WebKit's window side off Mesa's software GL; MiniBrowser is started the same way (through the
// variables GTK and WebKit read), so the reference stays the platform's floor for the same work.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';

import { newSession, startDriver, startXvfb } from '../apps/desktop/tests/window_driver.mjs';
import { endLeftovers, freshHome, loadAverage, median, removeHome, repeated } from './desktop_bench.mjs';

const build = path.resolve(process.argv[2] || 'build/release');
const runs = Number(process.argv[3] || 5);
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const program = process.env.PROGRAM ? path.resolve(process.env.PROGRAM) : path.join(build, 'apps/desktop/native/tavrix-desktop');
const miniBrowser = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const TARGET_MS = 500;
const gpu = (await fs.readdir('/dev/dri').catch(() => [])).some((name) => name.startsWith('renderD'));
const referencePainting = gpu
  ? {}
  : { WEBKIT_DISABLE_COMPOSITING_MODE: '1', GDK_GL: 'disable', WEBKIT_DISABLE_DMABUF_RENDERER: '1' };

// `kept`: a home kept by the caller; otherwise a fresh one, removed afterwards.
async function oursOnce(display, kept) {
  const home = kept || (await freshHome('paint'));
  const driver = await startDriver({ ...home.env, DISPLAY: display }, home.root);
  try {
    const started = Date.now();
    const session = await newSession(driver, program, ['--automation']);
    // One call that waits in the page (the driver answers it once the page has loaded): no
    // polling through the driver while the page paints.
    await session.post('/timeouts', { script: 120000 });
    const answer = await session.runAsync(`
      const read = () => {
        const mark = performance.getEntriesByName('tavrix-first-snapshot-painted')[0];
        return mark ? { at: performance.timeOrigin + mark.startTime, navigation: performance.timeOrigin } : null;
      };
      return read() || (await new Promise((resolve) => {
        const timer = setInterval(() => {
          const seen = read();
          if (seen) {
            clearInterval(timer);
            resolve(seen);
          }
        }, 10);
      }));`);
    if (!answer.value) throw new Error(`the page did not mark its first snapshot: ${answer.error}`);
    const painted = answer.value;
    await session.delete('/window').catch(() => {});
    await session.delete().catch(() => {});
    return { total: painted.at - started, navigation: painted.navigation - started };
  } finally {
    driver.stop();
    await endLeftovers(program, home);
    if (!kept) await removeHome(home);
  }
}

async function referenceOnce(display, kept) {
  const home = kept || (await freshHome('paint'));
  const page = path.join(home.root, 'page');
  await fs.mkdir(page, { recursive: true });
  let painted;
  const server = http.createServer((req, res) => {
    const query = new URL(req.url, 'http://127.0.0.1').searchParams;
    const at = Number(query.get('at'));
    if (at) painted({ at, navigation: Number(query.get('origin')) });
    res.writeHead(204).end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  for (const name of ['style.css']) await fs.copyFile(path.join(root, 'apps/desktop/ui', name), path.join(page, name));
  const html = (await fs.readFile(path.join(root, 'apps/desktop/ui/index.html'), 'utf8')).replace(
    '<script src="app.js"></script>',
    `<script>requestAnimationFrame(() => requestAnimationFrame(() => {
       new Image().src = 'http://127.0.0.1:${port}/?at=' + (performance.timeOrigin + performance.now()) +
         '&origin=' + performance.timeOrigin;
     }));</script>`,
  );
  await fs.writeFile(path.join(page, 'index.html'), html);
  const seen = new Promise((resolve) => {
    painted = resolve;
  });
  const started = Date.now();
  const child = spawn(miniBrowser, [`file://${path.join(page, 'index.html')}`], {
    env: { ...home.env, DISPLAY: display, ...referencePainting },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  try {
    const { at, navigation } = await Promise.race([
      seen,
      new Promise((_, reject) => setTimeout(() => reject(new Error(`MiniBrowser painted nothing: ${stderr}`)), 60000)),
    ]);
    return { total: at - started, navigation: navigation - started };
  } finally {
    child.kill('SIGKILL');
    server.close();
    if (!kept) await removeHome(home);
  }
}

const reference = (display, kept) => repeated('MiniBrowser', () => referenceOnce(display, kept));
const ours = (display, kept) => repeated('tavrix-desktop', () => oursOnce(display, kept));

const fmt = (values) => values.map((v) => v.toFixed(0).padStart(5)).join(' ');

function report(kind, mine, theirs) {
  const oursTotal = median(mine.map((r) => r.total));
  const row = (label, values) => console.log(`${label.padEnd(48)} ms: ${fmt(values)}  median ${median(values).toFixed(0)}`);
  console.log(`${kind}:`);
  row('  tavrix-desktop start -> first snapshot painted', mine.map((r) => r.total));
  row('    of which start -> page navigation starts', mine.map((r) => r.navigation));
  row('  MiniBrowser start -> same page painted', theirs.map((r) => r.total));
  row('    of which start -> page navigation starts', theirs.map((r) => r.navigation));
  row('  difference (ours - MiniBrowser), run by run', mine.map((r, i) => r.total - theirs[i].total));
  console.log(`  target < ${TARGET_MS} ms: ${oursTotal < TARGET_MS ? 'met' : 'MISSED'}; load average ${loadAverage()}`);
}

// Ours and the reference alternate, so both see the same load.
async function timeRuns(display, homes) {
  const mine = [];
  const theirs = [];
  for (let i = 0; i < runs; i++) {
    mine.push(await ours(display, homes?.ours));
    theirs.push(await reference(display, homes?.reference));
  }
  return { mine, theirs };
}

const xvfb = await startXvfb();
const kept = { ours: await freshHome('paint'), reference: await freshHome('paint') };
try {
  console.log(`load average at the start ${loadAverage()}`);
  console.log(`painting: ${gpu ? 'GPU compositing (a render node exists)' : 'on the CPU (no GPU render node)'}`);
  // One untimed start of each warms the page cache (and the kept homes).
  await ours(xvfb.display, kept.ours);
  await reference(xvfb.display, kept.reference);
  const first = await timeRuns(xvfb.display, null);
  report('first start (fresh home, no caches)', first.mine, first.theirs);
  const later = await timeRuns(xvfb.display, kept);
  report('later start (home kept, caches warm)', later.mine, later.theirs);
} finally {
  xvfb.stop();
  await Promise.all(Object.values(kept).map(removeHome));
}
