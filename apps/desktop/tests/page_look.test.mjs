// How the page shows itself at a wide (1440 px) and the narrowest (390 px) window, in Debian's
// chromium over the real tavrix-bridge: a notice holding a word longer than its box (two
// SHA-256 digests run together), and the focus ring of every control reached with Tab, view by
// view, around the whole cycle.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { browserForTests, withBridge } from './harness.mjs';
import { decodePng, distance, ringSides } from './window_pixels.mjs';

const open = browserForTests();
const WIDTHS = [
  { width: 1440, height: 900 },
  { width: 390, height: 640 },
];
const VIEWS = ['command', 'tasks', 'models', 'compat', 'memory', 'integrations', 'p2p', 'guard'];
const NOTICE_FILL = [4, 11, 24];

describe('notices', () => {
  const suite = withBridge();

  test('a 130-character word wraps inside the notice, which stays in the window and hides what lies behind it', async () => {
    const word = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'.repeat(3).slice(0, 130);
    for (const viewport of WIDTHS) {
      const { page } = await open(suite.bridge, { viewport });
      // A white block under the notice: whatever shows through the notice's fill is seen.
      const seen = await page.evaluate(async (text) => {
        (await import('/frame.js')).showToast(`Digest mismatch: ${text}`);
        const toast = document.querySelector('.toast');
        const box = toast.getBoundingClientRect();
        const under = document.createElement('div');
        under.style.cssText = `position:fixed;z-index:1;background:#fff;left:${box.left}px;top:${box.top}px;width:${box.width}px;height:${box.height}px`;
        document.body.append(under);
        const range = document.createRange();
        range.selectNodeContents(toast);
        const lines = [...range.getClientRects()];
        const style = getComputedStyle(toast);
        const inner = {
          left: box.left + parseFloat(style.borderLeftWidth),
          right: box.right - parseFloat(style.borderRightWidth),
        };
        return {
          box: { left: box.left, top: box.top, right: box.right, bottom: box.bottom },
          fits: toast.scrollWidth <= toast.clientWidth,
          lines: lines.length,
          outside: lines.filter((r) => r.left < inner.left - 0.5 || r.right > inner.right + 0.5).length,
          window: { width: innerWidth, height: innerHeight },
        };
      }, word);
      const at = `at ${viewport.width} px`;
      assert.equal(seen.fits, true, `${at}: the text is wider than its notice`);
      assert.ok(seen.lines >= 2, `${at}: the word wraps`);
      assert.equal(seen.outside, 0, `${at}: text outside the notice`);
      assert.ok(seen.box.left >= 0 && seen.box.right <= seen.window.width, `${at}: ${JSON.stringify(seen.box)}`);
      assert.ok(seen.box.top >= 0 && seen.box.bottom <= seen.window.height, `${at}: ${JSON.stringify(seen.box)}`);
      // The fill between the border and the text: the notice's own colour, not lightened by the
      // white block behind it.
      const shot = decodePng(await page.screenshot({ animations: 'disabled' }));
      const fill = shot.pixel(Math.floor(seen.box.left) + 6, Math.floor((seen.box.top + seen.box.bottom) / 2));
      assert.ok(distance(fill, NOTICE_FILL) <= 2, `${at}: the fill is ${fill}`);
    }
  });
});

// The control that holds the focus: a name for messages and its box; null when nothing does.
function focused() {
  const node = document.activeElement;
  if (!node || node === document.body || node === document.documentElement) return null;
  const r = node.getBoundingClientRect();
  const label = (node.id ? `#${node.id}` : '') || (node.dataset.mode ?? node.dataset.view ?? (node.textContent || node.placeholder || '').trim().slice(0, 30));
  return {
    name: `${node.tagName.toLowerCase()} ${label}`,
    again: node.dataset.tabFirst === 'yes',
    left: r.left,
    top: r.top,
    right: r.right,
    bottom: r.bottom,
  };
}

// Opens view `key`, then presses Tab until the focus is back where the first press put it. At each
// stop: what holds the focus and whether its ring shows all round. Answers the faults.
async function tabAround(page, key, viewport) {
  await page.locator(`.nav-item[data-view="${key}"]`).click();
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
  const faults = [];
  let first = null;
  for (let press = 0; press < 250; press += 1) {
    await page.keyboard.press('Tab');
    const box = await page.evaluate(focused);
    const where = `${key} at ${viewport.width} px, Tab ${press + 1}`;
    if (!box) {
      faults.push(`${where}: nothing holds the focus`);
      continue;
    }
    if (box.again) {
      await page.evaluate(() => delete document.activeElement.dataset.tabFirst);
      return faults;
    }
    if (!first) {
      first = box;
      await page.evaluate(() => {
        document.activeElement.dataset.tabFirst = 'yes';
      });
    }
    const clip = {
      x: Math.max(0, Math.floor(box.left) - 8),
      y: Math.max(0, Math.floor(box.top) - 8),
    };
    clip.width = Math.min(viewport.width, Math.ceil(box.right) + 8) - clip.x;
    clip.height = Math.min(viewport.height, Math.ceil(box.bottom) + 8) - clip.y;
    if (clip.width <= 0 || clip.height <= 0) {
      faults.push(`${where}: ${box.name} is outside the window`);
      continue;
    }
    const withFocus = decodePng(await page.screenshot({ clip, animations: 'disabled' }));
    await page.evaluate(() => {
      window.__stop = document.activeElement;
      window.__stop.blur();
    });
    const without = decodePng(await page.screenshot({ clip, animations: 'disabled' }));
    await page.evaluate(() => window.__stop.focus());
    const sides = ringSides(withFocus, without, clip, box);
    const missing = Object.entries(sides).filter(([, shown]) => !shown).map(([side]) => side);
    if (missing.length) faults.push(`${where}: ${box.name} shows no ring at its ${missing.join(', ')}`);
  }
  faults.push(`${key} at ${viewport.width} px: the focus never came back to ${first?.name}`);
  return faults;
}

describe('the keyboard', () => {
  const suite = withBridge();

  for (const viewport of WIDTHS) {
    test(`every Tab stop of every view shows its focus ring at ${viewport.width} px`, async () => {
      const { page } = await open(suite.bridge, { viewport });
      const faults = [];
      for (const key of VIEWS) faults.push(...(await tabAround(page, key, viewport)));
      assert.deepEqual(faults, []);
    });
  }
});
