// The bridge's token in Debian's chromium, over two real tavrix-bridge test builds: the token
// comes in the address's fragment and goes only to its own bridge, in a header the page adds;
// another local server (another port of 127.0.0.1, or localhost) never sees a byte of it, two
// bridges in one browser profile keep their own tokens, and a reload keeps the page working.
import assert from 'node:assert/strict';
import http from 'node:http';
import { describe, test } from 'node:test';

import { GREETING_CAPTION, browserForTests, invoke, withBridge } from './harness.mjs';

const open = browserForTests();

const greeting = (page) => page.locator('.msg-bubble.assistant .msg-meta', { hasText: GREETING_CAPTION }).waitFor();

// A local server on another port that records every request it gets, whole. Its page asks for
// its icon, fetches from its own origin with credentials, reports what storage and cookies it
// can see, and tries a call of the bridge.
async function recordingServer(bridgePort) {
  const requests = [];
  const page = `<!doctype html><html><head><link rel="icon" href="/favicon.ico"></head><body><script>
    (async () => {
      await fetch('/probe', { credentials: 'include' });
      await fetch('/probe', { method: 'POST', credentials: 'include', body: 'probe' });
      const seen = [Object.entries(sessionStorage), Object.entries(localStorage), document.cookie];
      await fetch('/report', { method: 'POST', body: JSON.stringify(seen) });
      const call = JSON.stringify({ cmd: 'add_memory', args: { category: 'note', tags: 't', content: 'from another server' } });
      window.bridgeAnswer = await fetch('http://127.0.0.1:${bridgePort}/api/rpc', { method: 'POST', credentials: 'include', body: call })
        .then((r) => r.status, () => 'failed');
      document.title = 'done';
    })();
  </script></body></html>`;
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('latin1');
      requests.push({ host: req.headers.host, url: req.url, text: [req.method, req.url, ...req.rawHeaders, body].join('\n') });
      if (req.url === '/') {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(page);
      } else if (req.url === '/favicon.ico') {
        res.writeHead(200, { 'Content-Type': 'image/x-icon' });
        res.end();
      } else {
        res.writeHead(200, { 'Content-Type': 'text/plain' });
        res.end('ok');
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Waits until `check()` holds (polling), or fails saying `what`.
async function until(check, what, timeout = 30000) {
  const deadline = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The Authorization and Cookie headers of each request `page` sends to `origin`'s API.
function recordApiHeaders(page, origin) {
  const seen = [];
  page.on('request', async (request) => {
    if (!request.url().startsWith(`${origin}/api/`)) return;
    const headers = await request.allHeaders();
    seen.push({ path: new URL(request.url()).pathname, authorization: headers.authorization, cookie: headers.cookie });
  });
  return seen;
}

describe('the bridge token in a browser', () => {
  const first = withBridge();
  const second = withBridge();

  test('another local server never receives the token, on 127.0.0.1 or localhost', async () => {
    const { page, context } = await open(first.bridge);
    const { token } = first.bridge;
    // The address bar no longer shows the token.
    assert.equal(page.url(), `${first.bridge.origin}/`);
    const other = await recordingServer(first.bridge.port);
    try {
      for (const host of ['127.0.0.1', 'localhost']) {
        const tab = await context.newPage();
        await tab.goto(`http://${host}:${other.port}/`);
        await tab.waitForFunction(() => document.title === 'done');
        const fromHost = () => other.requests.filter((r) => r.host === `${host}:${other.port}`);
        await until(() => fromHost().some((r) => r.url === '/favicon.ico'), `the icon request of ${host}`);
        const report = fromHost().find((r) => r.url === '/report');
        assert.ok(report, `the report of ${host}`);
        // Nothing of the bridge's origin is visible there: no storage, no cookie.
        assert.ok(report.text.endsWith('[[],[],""]'), report.text);
        // The page's own call of the bridge is refused (its origin is foreign) and runs nothing.
        assert.equal(await tab.evaluate(() => window.bridgeAnswer), 'failed');
        await tab.close();
      }
      const paths = other.requests.map((r) => `${r.host.split(':')[0]} ${r.url}`).sort();
      assert.deepEqual([...new Set(paths)], [
        '127.0.0.1 /', '127.0.0.1 /favicon.ico', '127.0.0.1 /probe', '127.0.0.1 /report',
        'localhost /', 'localhost /favicon.ico', 'localhost /probe', 'localhost /report',
      ]);
      for (const request of other.requests) {
        // Not the token, nor any long piece of it.
        for (let at = 0; at + 8 <= token.length; at += 8) {
          assert.ok(!request.text.includes(token.slice(at, at + 8)), `${request.url} carries the token:\n${request.text}`);
        }
      }
      assert.deepEqual(await context.cookies(), []);
      assert.deepEqual(await invoke(page, 'list_memories', { limit: 10 }), []);
    } finally {
      await other.close();
    }
  });

  test('two bridges in one profile keep their own tokens, and a reload keeps the page working', async () => {
    const { page: pageA, context } = await open(first.bridge);
    const headersA = recordApiHeaders(pageA, first.bridge.origin);
    // The second bridge's address, opened in another tab of the same profile.
    const pageB = await context.newPage();
    const headersB = recordApiHeaders(pageB, second.bridge.origin);
    await pageB.goto(second.bridge.url);
    await greeting(pageB);

    // Each page calls its own bridge with its own token, and both keep working.
    const tasksA = await invoke(pageA, 'list_tasks');
    const tasksB = await invoke(pageB, 'list_tasks');
    assert.deepEqual([tasksA, tasksB], [[], []]);
    await invoke(pageA, 'add_memory', { category: 'note', tags: 'a', content: 'kept by bridge A' });
    const memoriesB = await invoke(pageB, 'list_memories', { limit: 10 });
    assert.deepEqual(memoriesB, []);

    // A reload in A's tab: the page comes up again and calls with the same token; the address
    // keeps no token.
    const eventsAnswered = pageA.waitForResponse((response) => response.url() === `${first.bridge.origin}/api/events`);
    await pageA.reload();
    await greeting(pageA);
    assert.equal((await eventsAnswered).status(), 200);
    assert.equal(pageA.url(), `${first.bridge.origin}/`);
    const memoriesA = await invoke(pageA, 'list_memories', { limit: 10 });
    assert.deepEqual(memoriesA.map((m) => m.content), ['kept by bridge A']);
    assert.deepEqual(await invoke(pageB, 'list_tasks'), []);

    for (const [seen, bridge] of [[headersA, first.bridge], [headersB, second.bridge]]) {
      assert.ok(seen.some((h) => h.path === '/api/events'), 'the event stream was asked for');
      for (const h of seen) assert.deepEqual([h.path, h.authorization, h.cookie], [h.path, `Bearer ${bridge.token}`, undefined]);
    }
    assert.notEqual(first.bridge.token, second.bridge.token);

    // A new tab opened at the bare address has no token: the address with the token is needed.
    const bare = await context.newPage();
    await bare.goto(`${first.bridge.origin}/`);
    const refused = await bare.evaluate(() => window.__TAVRIX__.core.invoke('list_tasks', {}).then(() => 'answered', (error) => error));
    assert.equal(refused, 'unauthorized: missing or wrong token');
  });
});
