// The page in Debian's chromium, served by the real tavrix-bridge over a real core in a
// temporary data folder: header, rail, telemetry, notices, the command bridge and its HTTP
// fallback, the layout, the text rule and the content security policy.
import assert from 'node:assert/strict';
import http from 'node:http';
import { describe, test } from 'node:test';

import { GREETING, GREETING_CAPTION, browserForTests, serveBytes, texts, withBridge, writeCatalogue } from './harness.mjs';
import { waitUntil } from './window_driver.mjs';

const RAIL = [
  ['Command Core', 'command'],
  ['Task Agent', 'tasks'],
  ['Model Manager', 'models'],
  ['Device Check', 'compat'],
  ['Memory Vault', 'memory'],
  ['App & OS Hands', 'integrations'],
  ['P2P Connect', 'p2p'],
  ['Guard & Security', 'guard'],
];

// One bridge over one new data folder per group; a new browser context per test.
const openWith = browserForTests();

describe('the page shell', () => {
  const suite = withBridge();
  const open = (options) => openWith(suite.bridge, options);

  test('is lit from the real snapshot of a new data folder', async () => {
    const { page, calls } = await open();
    assert.equal(await page.title(), 'DOVRA TAVRIX — Sovereign Personal AI');
    assert.equal(await page.locator('.wordmark').textContent(), 'DOVRA TAVRIX');
    assert.equal(await page.locator('.subline').textContent(), 'DAVUV INTELLIGENCE // LOCAL-FIRST OS');
    assert.equal(await page.locator('svg[aria-label="DOVRA TAVRIX Crest"]').count(), 1);

    assert.deepEqual(await texts(page.locator('.mode-btn')), ['OFFLINE', 'ONLINE', 'P2P']);
    assert.deepEqual(await texts(page.locator('.mode-btn.active')), ['OFFLINE']);
    assert.equal(await page.locator('#brain-status-label').textContent(), 'BRAIN: NO BINARY');
    assert.equal(await page.locator('#brain-dot.ok').count(), 0);
    assert.equal(await page.locator('#awake-badge').textContent(), 'AWAKE');
    assert.equal(await page.locator('#awake-badge.awake').count(), 1);

    assert.deepEqual(await texts(page.locator('.nav-item')), RAIL.map(([caption]) => caption));
    assert.deepEqual(await texts(page.locator('.nav-item.active')), ['Command Core']);
    assert.deepEqual(await page.locator('.view.active').evaluateAll((v) => v.map((n) => n.id)), ['view-command']);

    assert.equal(await page.locator('.telemetry-title').textContent(), 'SUBSYSTEM TELEMETRY');
    assert.deepEqual(await texts(page.locator('.mod-badge')), [
      'BRAIN', 'EARS', 'VOICE', 'MEMORY', 'HANDS', 'WEB', 'AGENT', 'CONNECT', 'GUARD',
    ]);
    // A new store: encrypted, a valid audit chain, voice on; offline, no brain, no ears, no node.
    assert.deepEqual(await texts(page.locator('.mod-badge.live')), ['VOICE', 'MEMORY', 'HANDS', 'AGENT', 'GUARD']);

    assert.equal(await page.locator('.msg-bubble.assistant .msg-text').textContent(), GREETING);
    assert.equal(await page.locator('#orb-state-text').textContent(), 'ONLINE & LISTENING READY');
    // After the greeting: the tasks, for a step still waiting for approval (none here).
    await waitUntil(async () => calls.length === 3, { what: 'list_tasks' });
    assert.deepEqual(calls, ['get_performance_preference', 'get_snapshot', 'list_tasks']);
    assert.equal(await page.locator('#confirmation-banner.hidden').count(), 1);
  });

  test('shows the greeting only once the first snapshot has returned', async () => {
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    let snapshotAsked;
    const asked = new Promise((resolve) => {
      snapshotAsked = resolve;
    });
    const { page } = await open({
      wait: false,
      prepare: (p) =>
        p.route('**/api/rpc', async (route) => {
          if (JSON.parse(route.request().postData()).cmd === 'get_snapshot') {
            snapshotAsked();
            await held;
          }
          await route.fallback();
        }),
    });
    await asked;
    assert.equal(await page.locator('.msg-bubble').count(), 0);
    assert.equal(await page.locator('#brain-status-label').textContent(), 'BRAIN: CHECKING');
    release();
    await page.locator('.msg-meta', { hasText: GREETING_CAPTION }).waitFor();
    assert.equal(await page.locator('#brain-status-label').textContent(), 'BRAIN: NO BINARY');
  });

  test('switches the operating mode and back, and shows a refused switch', async () => {
    const { page, calls } = await open();
    await page.locator('.mode-btn[data-mode="online"]').click();
    await page.locator('.toast', { hasText: 'Operating Mode switched to ONLINE' }).waitFor();
    await page.locator('.mod-badge.live', { hasText: 'WEB' }).waitFor();
    assert.deepEqual(await texts(page.locator('.mode-btn.active')), ['ONLINE']);
    const snapshot = await page.evaluate(() => window.__TAVRIX__.core.invoke('get_snapshot'));
    assert.equal(snapshot.operating_mode, 'online');

    await page.locator('.mode-btn[data-mode="offline"]').click();
    await page.locator('.toast', { hasText: 'Operating Mode switched to OFFLINE' }).waitFor();
    await page.waitForFunction(() =>
      [...document.querySelectorAll('.mod-badge')].some((b) => b.textContent === 'WEB' && !b.classList.contains('live')),
    );
    assert.deepEqual(await texts(page.locator('.mode-btn.active')), ['OFFLINE']);

    // A refusal from the core: its text as the notice, nothing repainted, no refresh.
    await page.route('**/api/rpc', async (route) => {
      if (JSON.parse(route.request().postData()).cmd !== 'set_operating_mode') return route.fallback();
      return route.fulfill({
        status: 400,
        contentType: 'application/json',
        body: JSON.stringify({ error: 'Memory error: SQLite error: disk I/O error' }),
      });
    });
    const before = calls.length;
    const switchedBefore = await page.locator('.toast', { hasText: 'switched to ONLINE' }).count();
    await page.locator('.mode-btn[data-mode="online"]').click();
    await page.locator('.toast', { hasText: 'Memory error: SQLite error: disk I/O error' }).waitFor();
    assert.deepEqual(calls.slice(before), ['set_operating_mode']);
    assert.deepEqual(await texts(page.locator('.mode-btn.active')), ['OFFLINE']);
    assert.ok((await page.locator('.toast', { hasText: 'switched to ONLINE' }).count()) <= switchedBefore);
  });

  test('opens one view at a time; P2P Connect and Command Core make no call', async () => {
    const { page, calls } = await open();
    for (const [caption, key] of RAIL) {
      await page.locator('.nav-item', { hasText: caption }).click();
      assert.deepEqual(await texts(page.locator('.nav-item.active')), [caption]);
      assert.deepEqual(await page.locator('.view.active').evaluateAll((v) => v.map((n) => n.id)), [`view-${key}`]);
    }
    // The guard view's loader (opened last) has drawn its last list.
    await page.locator('#audit-logs-list .audit-entry').first().waitFor();
    const before = calls.length;
    await page.locator('.nav-item', { hasText: 'P2P Connect' }).click();
    await page.locator('.nav-item', { hasText: 'Command Core' }).click();
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.deepEqual(calls.slice(before), []);
  });

  test('removes each notice 4.5 s after it appeared', async () => {
    const start = new Date('2030-01-01T00:00:00Z');
    const { page } = await open({ prepare: (p) => p.clock.install({ time: start }) });
    // From here on the page's time moves only when the test moves it.
    await page.clock.pauseAt(new Date(start.getTime() + 10 * 60 * 1000));
    await page.evaluate(async () => (await import('/frame.js')).showToast('first'));
    await page.clock.runFor(2000);
    await page.evaluate(async () => (await import('/frame.js')).showToast('second'));
    assert.deepEqual(await texts(page.locator('.toast')), ['first', 'second']);
    await page.clock.runFor(2499);
    assert.deepEqual(await texts(page.locator('.toast')), ['first', 'second']);
    await page.clock.runFor(1);
    assert.deepEqual(await texts(page.locator('.toast')), ['second']);
    await page.clock.runFor(1999);
    assert.deepEqual(await texts(page.locator('.toast')), ['second']);
    await page.clock.runFor(1);
    assert.equal(await page.locator('.toast').count(), 0);
  });

  test('uses the narrow layout up to 820 px and never scrolls as a whole', async () => {
    const { page } = await open();
    const layout = () =>
      page.evaluate(() => {
        const rail = document.querySelector('.nav-rail');
        const box = document.querySelector('.telemetry-box');
        return {
          direction: getComputedStyle(rail).flexDirection,
          railWidth: Math.round(rail.getBoundingClientRect().width),
          telemetry: getComputedStyle(box).display !== 'none',
          subline: getComputedStyle(document.querySelector('.subline')).display !== 'none',
          crest: Math.round(document.querySelector('.brand-crest').getBoundingClientRect().width),
          orb: Math.round(document.querySelector('#tavrix-orb').getBoundingClientRect().width),
          scrolls: document.scrollingElement.scrollHeight > innerHeight || document.scrollingElement.scrollWidth > innerWidth,
        };
      });
    const cases = [
      [{ width: 1340, height: 860 }, { direction: 'column', railWidth: 230, telemetry: true, subline: true, crest: 38, orb: 82 }],
      [{ width: 821, height: 700 }, { direction: 'column', railWidth: 230, telemetry: true, subline: true, crest: 38, orb: 82 }],
      [{ width: 820, height: 700 }, { direction: 'row', railWidth: 820, telemetry: false, subline: false, crest: 28, orb: 52 }],
      [{ width: 390, height: 640 }, { direction: 'row', railWidth: 390, telemetry: false, subline: false, crest: 28, orb: 52 }],
    ];
    for (const [viewport, expected] of cases) {
      await page.setViewportSize(viewport);
      assert.deepEqual(await layout(), { ...expected, scrolls: false }, `at ${viewport.width} px`);
    }
  });

  test('puts values from results and errors into the page as text', async () => {
    const { page } = await open();
    const markup = '<img src=x onerror="window.__ran=1"></div><script>window.__ran=2</script>';
    // The real bridge refuses the mode and names it in its error text.
    await page.locator('.mode-btn[data-mode="p2p"]').evaluate((btn, mode) => {
      btn.dataset.mode = mode;
    }, markup);
    await page.locator('.mode-btn').nth(2).click();
    const toast = page.locator('.toast', { hasText: 'invalid args `mode`' });
    await toast.waitFor();
    assert.ok((await toast.textContent()).includes(markup));
    assert.equal(await page.locator('#toast-area img, #toast-area script').count(), 0);

    await page.evaluate(async (text) => {
      const { appendMessage } = await import('/command.js');
      appendMessage('assistant', text, text, [{ index: 0, status: 'done', tool: text, output_summary: text }]);
    }, markup);
    const bubble = page.locator('.msg-bubble').last();
    assert.equal(await bubble.locator('.msg-text').textContent(), markup);
    assert.equal(await bubble.locator('.msg-meta').textContent(), markup);
    assert.equal(await bubble.locator('.step-trace').textContent(), `1. [DONE] ${markup}: ${markup}`);
    assert.equal(await page.locator('#conversation-feed img, #conversation-feed script').count(), 0);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
  });
});

describe('the command bridge', () => {
  const suite = withBridge();
  const open = (options) => openWith(suite.bridge, options);

  test('the bridge stand-in resolves with the JSON and rejects with the plain error text', async () => {
    const { page } = await open();
    const outcome = await page.evaluate(async () => {
      const { rpc } = await import('/shell-bridge.js');
      const run = (p) => p.then((ok) => ({ ok }), (error) => ({ error, type: typeof error }));
      return {
        mode: await run(window.__TAVRIX__.core.invoke('get_performance_preference')),
        missing: await run(window.__TAVRIX__.core.invoke('delete_model', { modelId: 'nope' })),
        unknown: await run(window.__TAVRIX__.core.invoke('set_title', { title: 'x' })),
        viaRpc: await run(rpc('delete_model', { modelId: 'nope' })),
      };
    });
    assert.deepEqual(outcome.mode, { ok: 'auto' });
    assert.deepEqual(outcome.missing, { error: 'Model not found: nope', type: 'string' });
    assert.equal(outcome.unknown.type, 'string');
    assert.match(outcome.unknown.error, /set_title/);
    assert.deepEqual(outcome.viaRpc, { error: 'Model not found: nope', type: 'string' });
  });

  test('without the global object, calls go to POST /api/rpc with the fallback rules', async () => {
    let answer = null;
    const bodies = [];
    const { page } = await open({
      prepare: async (p) => {
        await p.route('**/shell-standin.js', (route) => route.abort());
        await p.route('**/api/rpc', async (route) => {
          const request = route.request();
          const body = JSON.parse(request.postData());
          if (body.cmd !== 'fallback_case') {
            // Only the stand-in holds the token: the test adds it to the fallback's calls, as a
            // proxy in front of the bridge would.
            const headers = { ...request.headers(), authorization: `Bearer ${suite.bridge.token}` };
            return route.continue({ headers });
          }
          bodies.push({ body, type: request.headers()['content-type'], method: request.method() });
          return route.fulfill(answer);
        });
      },
    });
    assert.equal(await page.evaluate(() => typeof window.__TAVRIX__), 'undefined');
    // Start-up went through the fallback to the real bridge.
    assert.equal(await page.locator('#brain-status-label').textContent(), 'BRAIN: NO BINARY');

    const json = (status, body) => ({ status, contentType: 'application/json', body });
    const cases = [
      ['a result', json(200, '{"id":"t1","steps":[]}'), { ok: { id: 't1', steps: [] } }],
      ['a null result', json(200, 'null'), { ok: null }],
      ['an error member', json(200, '{"error":"x"}'), { error: 'x' }],
      ['an error with a failure status', json(400, '{"error":"Brain error: no"}'), { error: 'Brain error: no' }],
      ['a failure status without error', json(500, '{"detail":"y"}'), { error: 'RPC call failed' }],
      ['a falsy error member', json(503, '{"error":""}'), { error: 'RPC call failed' }],
      ['a body that is not JSON', json(200, 'not json'), { parseError: true }],
      ['a failure status with a body that is not JSON', json(502, '<html>'), { parseError: true }],
    ];
    for (const [name, response, expected] of cases) {
      answer = response;
      const outcome = await page.evaluate(async () =>
        (await import('/shell-bridge.js')).rpc('fallback_case', { n: 1 }).then(
          (ok) => ({ ok }),
          (err) => ({ error: err.message, parseError: err instanceof SyntaxError }),
        ),
      );
      if (expected.parseError) {
        assert.equal(outcome.parseError, true, name);
      } else if ('error' in expected) {
        assert.deepEqual(outcome, { error: expected.error, parseError: false }, name);
      } else {
        assert.deepEqual(outcome, expected, name);
      }
    }
    assert.deepEqual(bodies[0], {
      body: { cmd: 'fallback_case', args: { n: 1 } },
      type: 'application/json',
      method: 'POST',
    });
    // No arguments: an empty object.
    answer = json(200, '1');
    await page.evaluate(async () => (await import('/shell-bridge.js')).rpc('fallback_case'));
    assert.deepEqual(bodies.at(-1).body, { cmd: 'fallback_case', args: {} });
  });

  test("turns the orb's rings in steps while the orb is seen, and holds them still while it is not", async () => {
    const start = new Date('2030-01-01T00:00:00Z');
    const { page } = await open({ prepare: (p) => p.clock.install({ time: start }) });
    // From here on the page's time moves only when the test moves it.
    await page.clock.pauseAt(new Date(start.getTime() + 60 * 1000));
    await page.evaluate(() => {
      window.__ringMoves = 0;
      const observer = new MutationObserver((records) => {
        window.__ringMoves += records.length;
      });
      for (const ring of document.querySelectorAll('#tavrix-orb .orb-ring')) observer.observe(ring, { attributes: true });
    });
    // Runs the page's clock for `ms`; answers how often the rings moved and each ring's turn in
    // degrees (clockwise positive), as painted.
    const run = async (ms) => {
      const angles = () =>
        page.evaluate(() =>
          [...document.querySelectorAll('#tavrix-orb .orb-ring')].map((ring) => {
            const m = new DOMMatrixReadOnly(getComputedStyle(ring).transform);
            return (Math.atan2(m.b, m.a) * 180) / Math.PI;
          }),
        );
      const [from, moves] = [await angles(), await page.evaluate(() => window.__ringMoves)];
      await page.clock.runFor(ms);
      const to = await angles();
      const turn = to.map((a, i) => Math.round(((((a - from[i]) % 360) + 540) % 360) - 180));
      return { moves: (await page.evaluate(() => window.__ringMoves)) - moves, outer: turn[0], inner: turn[1] };
    };
    // Both rings move together, ten times a second: the outer one a turn in 7 s, the inner one
    // back a turn in 4.5 s.
    const turning = { moves: 20, outer: 51, inner: -80 };
    assert.deepEqual(await run(1000), turning);
    // Thinking: the outer ring a turn a second.
    await page.evaluate(async () => (await import('/frame.js')).setOrbState('thinking', 'DOVRA TAVRIX BRAIN THINKING...'));
    assert.deepEqual(await run(300), { moves: 6, outer: 108, inner: -24 });
    await page.evaluate(async () => (await import('/frame.js')).setOrbState('idle', 'READY'));

    // The page's rendering has caught up with a change of the orb's visibility once a new
    // observer of the orb has been told.
    const rendered = () =>
      page.evaluate(
        () =>
          new Promise((resolve) => {
            new IntersectionObserver((entries, observer) => {
              observer.disconnect();
              resolve();
            }).observe(document.querySelector('#tavrix-orb'));
          }),
      );
    const hidden = (state) => {
      if (state) Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
      else delete document.visibilityState;
      document.dispatchEvent(new Event('visibilitychange'));
    };
    const cases = [
      ['the window loses the focus', (on) => page.evaluate((blur) => window.dispatchEvent(new Event(blur ? 'blur' : 'focus')), on)],
      ['the page is hidden (the window minimised)', (on) => page.evaluate(hidden, on)],
      [
        'reduced motion is asked for',
        async (on) => {
          // The page hears of the change later, before a listener added after its own.
          await page.evaluate(() => {
            window.__motionChanged = new Promise((resolve) => {
              matchMedia('(prefers-reduced-motion: reduce)').addEventListener('change', resolve, { once: true });
            });
          });
          await page.emulateMedia({ reducedMotion: on ? 'reduce' : 'no-preference' });
          await page.evaluate(() => window.__motionChanged);
        },
      ],
      [
        'another view is open',
        async (on) => {
          await page.locator('.nav-item', { hasText: on ? 'Task Agent' : 'Command Core' }).click();
          await rendered();
        },
      ],
    ];
    for (const [what, set] of cases) {
      await set(true);
      assert.deepEqual(await run(1000), { moves: 0, outer: 0, inner: 0 }, `still while ${what}`);
      await set(false);
      assert.deepEqual(await run(1000), turning, `turning again once ${what} no more`);
    }
  });

  test('an idle page makes no calls and writes nothing to browser storage', async () => {
    const { page, calls } = await open({ prepare: (p) => p.clock.install() });
    await page.clock.runFor(10 * 60 * 1000);
    assert.deepEqual(calls, ['get_performance_preference', 'get_snapshot', 'list_tasks']);
    const stored = await page.evaluate(async () => ({
      local: localStorage.length,
      session: Object.entries(sessionStorage),
      databases: (await indexedDB.databases()).length,
      caches: (await caches.keys()).length,
      cookies: document.cookie,
    }));
    // Only the bridge's stand-in keeps something: the token, for this tab alone.
    const session = [['tavrix-bridge-token', suite.bridge.token]];
    assert.deepEqual(stored, { local: 0, session, databases: 0, caches: 0, cookies: '' });
  });

  test('events pushed by the core reach the page', async () => {
    const weights = Buffer.alloc(150 * 1024, 3);
    const served = await serveBytes('nano.gguf', weights);
    try {
      await suite.restart(async (home) => ['--catalogue', await writeCatalogue(home, served, weights.length)]);
      const { page } = await open();
      const events = await page.evaluate(async () => {
        const { rpc } = await import('/shell-bridge.js');
        const { activeDownloads } = await import('/models.js');
        const seen = [];
        await window.__TAVRIX__.event.listen('model-download-progress', (e) => {
          // The page's own listener ran first: the figures its download UI now holds.
          const shown = activeDownloads.get(e.payload.model_id);
          seen.push(['page', [e.payload.model_id, shown.percent, shown.downloaded_bytes, shown.total_bytes]]);
          seen.push([e.event, e.payload]);
        });
        await rpc('set_operating_mode', { mode: 'online' });
        await rpc('download_model', { modelId: 'dovra-tavrix-nano' });
        const deadline = Date.now() + 30000;
        while (seen.filter(([who, p]) => (who === 'page' ? p[1] : p.percent) === 100).length < 2 && Date.now() < deadline) {
          await new Promise((r) => setTimeout(r, 20));
        }
        return seen;
      });
      const last = { model_id: 'dovra-tavrix-nano', downloaded_bytes: weights.length, total_bytes: weights.length, percent: 100 };
      // The page's own listener (from its start) hands each event's figures to the download UI;
      // the one added here gets every event too.
      assert.deepEqual(events.filter(([who]) => who === 'page').at(-1), ['page', [last.model_id, 100, last.downloaded_bytes, last.total_bytes]]);
      assert.deepEqual(events.filter(([who]) => who !== 'page').at(-1), ['model-download-progress', last]);
    } finally {
      await served.close();
    }
  });

  test('a page on another loopback port cannot show the page in a frame', async () => {
    // The user has opened the page; a page on another port of 127.0.0.1 (the same site) frames
    // it. The page's files need no token, so the frame's request is answered: only the browser's
    // refusal to show it keeps the user's clicks away from the page.
    const { context } = await open();
    const framer = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><iframe id="framed" src="${suite.bridge.origin}/" onload="window.framedLoaded = true"></iframe>`);
    });
    await new Promise((resolve) => framer.listen(0, '127.0.0.1', resolve));
    try {
      const other = await context.newPage();
      const framedCalls = [];
      other.on('request', (request) => {
        if (request.url().endsWith('/api/rpc')) framedCalls.push(request.postData());
      });
      const answered = other.waitForResponse((response) => response.url() === `${suite.bridge.origin}/`);
      await other.goto(`http://127.0.0.1:${framer.address().port}/`);
      const response = await answered;
      assert.equal(response.status(), 200, 'the framed request was answered');
      await other.waitForFunction(() => window.framedLoaded === true);
      const frame = other.frames().find((f) => f !== other.mainFrame());
      assert.ok(frame, 'the frame exists');
      // The browser refused to show it: an error page, no page of the bridge, no call from it.
      assert.ok(!frame.url().startsWith(suite.bridge.origin), `the frame shows ${frame.url()}`);
      assert.equal(await frame.evaluate(() => document.querySelector('.wordmark') !== null), false);
      assert.deepEqual(framedCalls, []);
      assert.equal(response.headers()['x-frame-options'], 'DENY');
      assert.match(response.headers()['content-security-policy'], /frame-ancestors 'none'/);
      await other.close();
    } finally {
      await new Promise((resolve) => framer.close(resolve));
    }
  });

  test('the content security policy blocks a fetch outside its sources', async () => {
    const { page } = await open();
    const outcome = await page.evaluate(async (port) => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push([e.violatedDirective, e.blockedURI]));
      const attempt = (url) => fetch(url).then(() => 'answered', () => 'failed');
      const outside = await attempt(`http://127.0.0.2:${port}/api/rpc`);
      const loopback = await attempt(`http://127.0.0.1:${port + 1}/`);
      await new Promise((r) => setTimeout(r, 50));
      return { outside, loopback, violations };
    }, suite.bridge.port);
    assert.equal(outcome.outside, 'failed');
    assert.deepEqual(outcome.violations, [['connect-src', `http://127.0.0.2:${suite.bridge.port}/api/rpc`]]);
  });
});
