// The window test's driver against a real Xvfb: reading the X windows through xdotool tells "no
// window is shown" from "the windows could not be read".
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startXvfb, xWindows } from './window_driver.mjs';

// A display number no X server answers on.
function deadDisplay() {
  for (let n = 4000; ; n += 1) {
    if (!existsSync(`/tmp/.X11-unix/X${n}`) && !existsSync(`/tmp/.X${n}-lock`)) return `:${n}`;
  }
}

describe('the X windows of a class', () => {
  let xvfb;
  let emptyFolder;
  before(async () => {
    xvfb = await startXvfb();
    emptyFolder = await fs.mkdtemp(path.join(os.tmpdir(), 'tavrix-no-xdotool-'));
  });
  after(async () => {
    xvfb?.stop();
    await fs.rm(emptyFolder, { recursive: true, force: true });
  });

  test('are none when no window of the class is shown', async () => {
    assert.deepEqual(await xWindows(xvfb.display, 'tavrix-no-such-class'), []);
  });

  test('cannot be read without xdotool or without an X server, and say so', async () => {
    const cases = [
      ['xdotool missing', { PATH: emptyFolder }, () => xvfb.display, /^xdotool could not be started: .*ENOENT/],
      ['no X server on the display', {}, deadDisplay, /^xdotool search .* exited with 1: .*display/i],
    ];
    for (const [what, env, display, message] of cases) {
      const saved = { ...process.env };
      Object.assign(process.env, env);
      try {
        await assert.rejects(xWindows(display(), 'tavrix-desktop'), { message }, what);
      } finally {
        for (const name of Object.keys(env)) process.env[name] = saved[name];
      }
    }
  });
});
