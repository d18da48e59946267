// What the window's benchmarks share: a fresh home and data folder outside the checkout (the
// program starts there, so the programs built into the checkout's binaries/ are not found), its
// removal, medians and the load average.
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { processesOf } from '../apps/desktop/tests/window_driver.mjs';

export const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

export const loadAverage = () => os.loadavg().map((l) => l.toFixed(2)).join(' ');

// A new temporary folder `root` holding the home and an empty data folder, and the environment
// that points the program at them.
export async function freshHome(prefix) {
  const root = await fs.mkdtemp(path.join(os.tmpdir(), `tavrix-bench-${prefix}-`));
  const env = {
    ...process.env,
    HOME: path.join(root, 'home'),
    XDG_DATA_HOME: path.join(root, 'home/.local/share'),
    XDG_CACHE_HOME: path.join(root, 'home/.cache'),
    XDG_CONFIG_HOME: path.join(root, 'home/.config'),
    TAVRIX_DATA_DIR: path.join(root, 'data'),
    TAVRIX_OUTPUT_DIR: path.join(root, 'output'),
  };
  await fs.mkdir(env.HOME, { recursive: true });
  return { root, env };
}

// WebKit's helper processes outlive a killed browser by a moment and may still be writing
// into the home: removal tries again for a while.
export const removeHome = (home) => fs.rm(home.root, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });

// Ends whatever is left of `program` started in `home` (a start whose session never came leaves
// its program running), before the home goes.
export async function endLeftovers(program, home) {
  for (const pid of await processesOf(program, `TAVRIX_DATA_DIR=${home.env.TAVRIX_DATA_DIR}`)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // Ended meanwhile.
    }
  }
}

// Now and then, under load, a start shows nothing: MiniBrowser paints nothing and says nothing on
// its standard error, or WebKitWebDriver never answers the session request (seen with every
// build of ours). Such a start is reported and repeated, up to `attempts` starts in all.
export async function repeated(what, start, attempts = 2) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await start();
    } catch (error) {
      if (attempt >= attempts) throw error;
      console.log(`(${what} start repeated: ${String(error.message).trim()})`);
    }
  }
}
