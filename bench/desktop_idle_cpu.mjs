// What the window costs at rest: tavrix-desktop started on an empty data folder under Xvfb, each
// view opened in turn and left alone, and the CPU time its processes spend over 10 s, read from
// /proc: the program itself, WebKit's page process, and WebKit's other helpers (the network
// process); with the X server's beside them. Two builds side by side, run by run in turn so both
// see the same load: the program before the change (BEFORE) and this build's; medians of the
// runs.
//
//   node bench/desktop_idle_cpu.mjs BUILD_DIR [RUNS]
//   BEFORE=path     the tavrix-desktop to compare against (bench/desktop_idle_cpu.sh builds one)
//   PROGRAM=path    measures another build in place of BUILD_DIR's
//   SETTLE_MS=ms    how long a view is left alone before its measurement (2000)
//
// The window is driven through WebKitWebDriver (started with --automation) only to open the
// views; nothing talks to it while it is measured. Before each view's measurement the window
// holds the X input focus, as a window the user looks at; the command view is measured once
// more with the focus elsewhere and once with the window unmapped (hidden), where no window
// manager runs to minimise it.
import fs from 'node:fs/promises';
import path from 'node:path';

import {
  newSession,
  processesOf,
  startDriver,
  startXvfb,
  waitUntil,
  xBlur,
  xFocus,
  xShow,
  xWindow,
} from '../apps/desktop/tests/window_driver.mjs';
import { endLeftovers, freshHome, loadAverage, median, removeHome, repeated } from './desktop_bench.mjs';

const build = path.resolve(process.argv[2] || 'build/release');
const runs = Number(process.argv[3] || 3);
const after = process.env.PROGRAM ? path.resolve(process.env.PROGRAM) : path.join(build, 'apps/desktop/native/tavrix-desktop');
const before = process.env.BEFORE ? path.resolve(process.env.BEFORE) : null;
const TARGET_PERCENT = 10;
const SECONDS = 10;
// The first measurement starts 10 s after the program, its start-up done.
const SETTLE_AFTER_START_MS = 10000;
// Once a view is open and drawn, 2 s pass before its measurement (SETTLE_MS to change): the
// figures include what opening the view leaves running for a while, such as the device check's
// micro-benchmark, or WebKit's overlay scrollbar, which repaints for some seconds after a view
// that scrolls is shown.
const SETTLE_AFTER_VIEW_MS = Number(process.env.SETTLE_MS || 2000);
const TICKS_PER_SECOND = 100; // USER_HZ, what /proc/<pid>/stat counts in on Linux

// The views in rail order, each with what its loads draw into it.
const VIEWS = [
  ['command', '#conversation-feed .msg-bubble'],
  ['tasks', '#view-tasks .view-title'],
  ['models', '#models-grid .model-card'],
  ['compat', '#compat-hw-grid .panel-card'],
  ['memory', '#view-memory .view-title'],
  ['integrations', '#voice-select option'],
  ['p2p', '#p2p-status-card .card-line'],
  ['guard', '#audit-logs-list .audit-entry'],
];
const UNFOCUSED = 'command, window not focused';
const HIDDEN = 'command, window hidden';
const ROWS = [...VIEWS.map(([key]) => key), UNFOCUSED, HIDDEN];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Every process's name, parent and CPU ticks (user + system) from /proc.
async function processTable() {
  const table = new Map();
  for (const entry of await fs.readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await fs.readFile(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const name = stat.slice(stat.indexOf('(') + 1, close);
      const fields = stat.slice(close + 2).split(' ');
      table.set(Number(entry), { name, parent: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // Gone meanwhile.
    }
  }
  return table;
}

function descendants(table, root) {
  const found = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, entry] of table) {
      if (!found.has(pid) && found.has(entry.parent)) {
        found.add(pid);
        grew = true;
      }
    }
  }
  return found;
}

// The share of one core each part used over SECONDS: the program `root`, its WebKit page
// processes, its other helper processes (all that descends from it) and the X server `xserver`.
async function cpuShare(root, xserver) {
  const first = await processTable();
  const pids = descendants(first, root);
  const started = performance.now();
  await sleep(SECONDS * 1000);
  const second = await processTable();
  const elapsed = (performance.now() - started) / 1000;
  const share = { program: 0, page: 0, helpers: 0, xserver: 0 };
  const used = (pid) => {
    const [a, b] = [first.get(pid), second.get(pid)];
    return a && b ? ((b.ticks - a.ticks) / TICKS_PER_SECOND / elapsed) * 100 : 0;
  };
  for (const pid of pids) {
    const part = pid === root ? 'program' : first.get(pid).name.startsWith('WebKitWebProces') ? 'page' : 'helpers';
    share[part] += used(pid);
  }
  share.xserver = used(xserver);
  share.total = share.program + share.page + share.helpers;
  return share;
}

// One start of `program`: each view's share, by row name.
async function measureOnce(program, xvfb) {
  const home = await freshHome('idle');
  const driver = await startDriver({ ...home.env, DISPLAY: xvfb.display }, home.root);
  const started = Date.now();
  const shares = {};
  try {
    const session = await newSession(driver, program, ['--automation']).catch((error) => {
      throw new Error(`${error.message}; WebKitWebDriver said: ${driver.stderr().trim().slice(-500)}`);
    });
    const [pid] = await processesOf(program, `TAVRIX_DATA_DIR=${home.env.TAVRIX_DATA_DIR}`);
    if (!pid) throw new Error('the program is not running');
    const window = await xWindow(xvfb.display, 'tavrix-desktop');
    const open = async (key, drawn) => {
      await session.run(`document.querySelector('.nav-item[data-view="${key}"]').click(); return true;`);
      await waitUntil(async () => session.run(`return document.querySelector(${JSON.stringify(drawn)}) !== null;`), {
        timeout: 60000,
        what: `the ${key} view`,
      });
    };
    await open('command', VIEWS[0][1]);
    await sleep(Math.max(0, started + SETTLE_AFTER_START_MS - Date.now()));
    for (const [key, drawn] of VIEWS) {
      await open(key, drawn);
      await sleep(SETTLE_AFTER_VIEW_MS);
      await xFocus(xvfb.display, window);
      shares[key] = await cpuShare(pid, xvfb.pid);
    }
    await open('command', VIEWS[0][1]);
    await sleep(SETTLE_AFTER_VIEW_MS);
    await xBlur(xvfb.display, window);
    shares[UNFOCUSED] = await cpuShare(pid, xvfb.pid);
    await xShow(xvfb.display, window.id, false);
    shares[HIDDEN] = await cpuShare(pid, xvfb.pid);
    await xShow(xvfb.display, window.id, true);
    await session.delete('/window').catch(() => {});
    await session.delete().catch(() => {});
  } finally {
    driver.stop();
    await endLeftovers(program, home);
    await removeHome(home);
  }
  return shares;
}

const pct = (value) => value.toFixed(1).padStart(5);

function report(results) {
  const builds = Object.keys(results);
  console.log(`idle CPU, % of one core over ${SECONDS} s, medians of ${runs} runs (program + page + other helpers = total; X server apart)`);
  const header = builds.map((b) => `${b.padEnd(6)} program  page helpers total  X`.padEnd(42)).join(' | ');
  console.log(`${'view'.padEnd(28)} ${header}`);
  let met = true;
  for (const row of ROWS) {
    const cells = builds.map((b) => {
      const m = (part) => median(results[b].map((r) => r[row][part]));
      return `${''.padEnd(6)} ${pct(m('program'))}  ${pct(m('page'))} ${pct(m('helpers'))} ${pct(m('total'))} ${pct(m('xserver'))}`.padEnd(42);
    });
    const mine = median(results.after.map((r) => r[row].total));
    if (mine >= TARGET_PERCENT) met = false;
    console.log(`${row.padEnd(28)} ${cells.join(' | ')}`);
  }
  for (const b of builds) {
    for (const row of ROWS) {
      console.log(`  ${b} ${row}: totals run by run ${results[b].map((r) => r[row].total.toFixed(1)).join(' ')}`);
    }
  }
  console.log(`target: program and page together < ${TARGET_PERCENT}% of one core on every view: ${met ? 'met' : 'MISSED'}`);
}

const xvfb = await startXvfb();
try {
  console.log(`load average at the start ${loadAverage()}`);
  const gpu = (await fs.readdir('/dev/dri').catch(() => [])).some((name) => name.startsWith('renderD'));
  console.log(`painting: ${gpu ? 'GPU compositing (a render node exists)' : 'on the CPU (no GPU render node)'}`);
  const programs = before ? { before, after } : { after };
  const results = Object.fromEntries(Object.keys(programs).map((b) => [b, []]));
  for (let i = 0; i < runs; i += 1) {
    for (const [name, program] of Object.entries(programs)) {
      results[name].push(await repeated(name, () => measureOnce(program, xvfb), 3));
      console.log(`(run ${i + 1} of ${name} done; load average ${loadAverage()})`);
    }
  }
  report(results);
  console.log(`load average at the end ${loadAverage()}`);
} finally {
  xvfb.stop();
}
