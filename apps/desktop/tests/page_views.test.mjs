// The task, memory, device check, device actions, companion link and guard views in Debian's
// chromium, served by the real tavrix-bridge over a real core whose data folder a test program
// seeded through the real stores (task checkpoints, a trust rule).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { describe, test } from 'node:test';

import {
  MARKUP,
  artefactPath,
  assertInert,
  browserForTests,
  editResult,
  failCommand,
  invoke,
  recordArgs,
  required,
  texts,
  toast,
  withBridge,
} from './harness.mjs';

const run = promisify(execFile);

const VIEWS = ['command', 'tasks', 'models', 'compat', 'memory', 'integrations', 'p2p', 'guard'];

const open = browserForTests();

async function openView(page, caption) {
  await page.locator('.nav-item', { hasText: caption }).click();
}

// A task report as the agent writes it, for the seeding program.
function report(id, fields) {
  return {
    task_id: id,
    instruction: `task ${id}`,
    operating_mode: 'offline',
    status: 'completed',
    planning_source: 'keyword planner',
    steps: [],
    pending_confirmation: null,
    assistant_reply: 'done',
    artifacts: [],
    created_at: '2030-01-01T00:00:00Z',
    updated_at: '2030-01-01T00:00:00Z',
    priority: 'normal',
    progress_percent: 100,
    recovered_from_restart: false,
    first_token_ms: null,
    routing_note: null,
    ...fields,
  };
}

function step(index, fields) {
  return {
    index,
    tool: 'open_app',
    description: `step ${index}`,
    args: {},
    scope: 'app_launch',
    risk: 'safe_local',
    status: 'completed',
    output_summary: null,
    verified: false,
    limitation: null,
    artifacts: [],
    ...fields,
  };
}

async function seed(home, { tasks = [], rules = [] }) {
  const args = [home.dataDir];
  for (const [i, task] of tasks.entries()) {
    const file = path.join(home.root, `task-${i}.json`);
    await fs.writeFile(file, JSON.stringify(task));
    args.push('--task', file);
  }
  for (const rule of rules) args.push('--trust-rule', ...rule);
  await run(required('TAVRIX_PAGE_SEED'), args, { env: home.env });
}

describe('the task view', () => {
  const pending = {
    step_index: 1,
    tool: 'whatsapp_draft',
    scope: 'messaging_send',
    risk: 'consequential',
    reason: 'needs approval',
    target: 'Tolvek',
    preview: 'Send to Tolvek',
  };
  const suite = withBridge(async (home) => {
    await seed(home, {
      tasks: [
        report('t-wait', {
          instruction: MARKUP,
          status: 'awaiting_confirmation',
          priority: 'high',
          progress_percent: 0,
          routing_note: MARKUP,
          pending_confirmation: pending,
          steps: [
            step(0, { status: 'completed', verified: true, output_summary: MARKUP }),
            step(1, { tool: 'whatsapp_draft', status: 'awaiting_confirmation', description: MARKUP }),
          ],
        }),
        report('t-done', { instruction: 'Write the "weekly" brief', priority: 'low' }),
        report('t-cut', { instruction: 'Interrupted research', status: 'running', progress_percent: 40 }),
      ],
    });
  });

  test('draws every report of the agent as text, with cancel only where it can run', async () => {
    const { page } = await open(suite.bridge);
    await openView(page, 'Task Agent');
    const tasks = await invoke(page, 'list_tasks');
    assert.equal(tasks.length, 3);
    await page.locator('.task-card').nth(2).waitFor();
    const cards = page.locator('#tasks-list .task-card');
    for (const [i, task] of tasks.entries()) {
      const card = cards.nth(i);
      assert.equal(await card.locator('.task-instruction').textContent(), task.instruction);
      const badges = await texts(card.locator('.mod-badge'));
      const expected = [
        ...(task.recovered_from_restart ? ['RECOVERED'] : []),
        task.priority.toUpperCase(),
        `${task.status.toUpperCase()} (${task.progress_percent}%)`,
      ];
      assert.deepEqual(badges, expected, task.task_id);
      const cancellable = task.status === 'running' || task.status === 'awaiting_confirmation';
      assert.equal(await card.locator('button', { hasText: 'Cancel' }).count(), cancellable ? 1 : 0, task.task_id);
    }
    const waiting = cards.filter({ has: page.locator('.mod-badge', { hasText: 'AWAITING_CONFIRMATION (0%)' }) });
    assert.equal(
      await waiting.locator('.card-line').textContent(),
      `Planner: keyword planner | Mode: OFFLINE | ${MARKUP}`,
    );
    assert.equal(
      await waiting.locator('.step-trace').textContent(),
      `1. [completed] open_app — verified=true — ${MARKUP}\n2. [awaiting_confirmation] whatsapp_draft — verified=false — ${MARKUP}`,
    );
    // A task cut off by the restart is restored as recovered, ended with warnings.
    const cut = cards.filter({ hasText: 'Interrupted research' });
    assert.deepEqual(await texts(cut.locator('.mod-badge')), ['RECOVERED', 'NORMAL', 'COMPLETED_WITH_WARNINGS (40%)']);
    assert.equal(await cut.locator('button', { hasText: 'Cancel' }).count(), 0);
    await assertInert(page, '#tasks-list');
  });

  test('absent progress shows 100 and absent priority NORMAL; zero stays zero', async () => {
    const { page } = await open(suite.bridge);
    const drawn = await page.evaluate(async () => {
      const { taskCard } = await import('/tasks.js');
      const base = { instruction: 'x', status: 'completed', planning_source: 'p', operating_mode: 'online', steps: [] };
      const badges = (r) => [...taskCard(r).querySelectorAll('.mod-badge')].map((b) => b.textContent);
      return {
        absent: badges(base),
        zero: badges({ ...base, priority: 'low', progress_percent: 0 }),
        line: taskCard({ ...base, routing_note: null }).querySelector('.card-line').textContent,
      };
    });
    assert.deepEqual(drawn, {
      absent: ['NORMAL', 'COMPLETED (100%)'],
      zero: ['LOW', 'COMPLETED (0%)'],
      line: 'Planner: p | Mode: ONLINE',
    });
  });

  test('queues a background task and cancels a waiting one through the real commands', async () => {
    const { page } = await open(suite.bridge);
    const queued = recordArgs(page, 'enqueue_background_task');
    const cancelled = recordArgs(page, 'cancel_task');
    await openView(page, 'Task Agent');
    await page.locator('.task-card').first().waitFor();
    await page.locator('#bg-task-input').fill('  Summarise my notes  ');
    await page.locator('#bg-task-priority').selectOption('high');
    await page.locator('#bg-task-form button[type="submit"]').click();
    const outcome = await Promise.race([
      toast(page, 'Task queued in background — feel free to keep chatting.').then(() => 'queued'),
      toast(page, 'enqueue_background_task is not available yet').then(() => 'unavailable'),
    ]);
    assert.deepEqual(queued, [{ sessionId: 'desktop-main', instruction: '  Summarise my notes  ', priority: 'high' }]);
    assert.equal(await page.locator('#bg-task-input').inputValue(), outcome === 'queued' ? '' : '  Summarise my notes  ');

    const waiting = page.locator('.task-card', { has: page.locator('.mod-badge', { hasText: 'AWAITING_CONFIRMATION' }) });
    await waiting.locator('button', { hasText: 'Cancel' }).click();
    await Promise.race([
      toast(page, 'Task cancelled cleanly.'),
      toast(page, 'cancel_task is not available yet'),
    ]);
    assert.deepEqual(cancelled, [{ taskId: 't-wait' }]);
  });
});

describe('a new data folder', () => {
  const suite = withBridge(async (home) => {
    // Desktop entries of the test's own: more than fourteen, two named with markup.
    const apps = path.join(home.root, 'xdg-data', 'applications');
    await fs.mkdir(apps, { recursive: true });
    const names = [MARKUP, '"Quoted" Tool', ...Array.from({ length: 14 }, (_, i) => `Aaa Test App ${String(i).padStart(2, '0')}`)];
    for (const [i, name] of names.entries()) {
      await fs.writeFile(
        path.join(apps, `tavrix-test-${i}.desktop`),
        `[Desktop Entry]\nType=Application\nName=${name}\nExec=/bin/true\n`,
      );
    }
    return ['--voice-program', path.join(required('TAVRIX_STANDINS_DIR'), 'espeak-ng')];
  });

  test('the task view and both memory lists show their empty cards', async () => {
    const { page } = await open(suite.bridge);
    await openView(page, 'Task Agent');
    await page.locator('#tasks-list .empty-card').waitFor();
    assert.equal(await page.locator('#tasks-list').textContent(), 'No tasks executed in this session yet.');
    await openView(page, 'Memory Vault');
    await page.locator('#memories-list .empty-card').waitFor();
    assert.equal(
      await page.locator('#learned-patterns-list').textContent(),
      'No repeated workflows learned yet. DOVRA TAVRIX learns only from user-approved activity when Learning is ON.',
    );
    assert.equal(
      await page.locator('#memories-list').textContent(),
      'No memories saved yet. Add a personal memory above to store encrypted locally.',
    );
    assert.equal(await page.locator('#learning-toggle-btn').textContent(), 'Learning: ON');
    assert.equal(await page.locator('#learning-toggle-btn.active').count(), 1);
  });

  test('exports an empty store and then a filled one, as two-space JSON', async () => {
    const { page } = await open(suite.bridge);
    await openView(page, 'Memory Vault');
    for (const content of [null, MARKUP]) {
      if (content) {
        await page.locator('#mem-tags').fill('export');
        await page.locator('#mem-content').fill(content);
        await page.locator('#memory-add-form button[type="submit"]').click();
        await page.locator('#memories-list .memory-card').first().waitFor();
      }
      const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#export-memories-btn').click()]);
      assert.equal(download.suggestedFilename(), 'dovra-tavrix-memories-export.json');
      const text = await fs.readFile(await download.path(), 'utf8');
      const parsed = JSON.parse(text);
      assert.equal(text, JSON.stringify(parsed, null, 2));
      const fresh = await invoke(page, 'export_memories_json');
      assert.deepEqual({ ...parsed, exported_at_utc: null }, { ...fresh, exported_at_utc: null });
      await toast(page, 'Exported DOVRA TAVRIX memories JSON.');
    }
    await page.locator('#memories-list .memory-card button', { hasText: 'Delete' }).click();
    await page.locator('#memories-list .empty-card').waitFor();
  });

  test('adds, edits, refuses a secret, and deletes a memory, all as text', async () => {
    const { page } = await open(suite.bridge);
    const updates = recordArgs(page, 'update_memory');
    await openView(page, 'Memory Vault');
    await page.locator('#memories-list .empty-card').waitFor();
    assert.equal(await page.locator('#mem-category').inputValue(), 'preference');
    await page.locator('#mem-category').fill(MARKUP);
    await page.locator('#mem-tags').fill(`tolvek ${MARKUP}`);
    await page.locator('#mem-content').fill(`Likes tea ${MARKUP}`);
    await page.locator('#memory-add-form button[type="submit"]').click();
    await toast(page, 'Memory encrypted and committed to SQLite.');
    const card = page.locator('#memories-list .memory-card');
    await card.waitFor();
    assert.equal(await card.locator('.card-title').textContent(), `[${MARKUP}] tags: tolvek ${MARKUP}`);
    assert.equal(await card.locator('.memory-content').textContent(), `Likes tea ${MARKUP}`);
    // Only the content is cleared.
    assert.equal(await page.locator('#mem-content').inputValue(), '');
    assert.equal(await page.locator('#mem-category').inputValue(), MARKUP);
    await assertInert(page, '#memories-list');

    // The prompt offers the content; a cancelled or blank answer changes nothing.
    const answers = [null, '   ', '  Likes green tea  ', 'my password is hunter2'];
    const offered = [];
    page.on('dialog', async (dialog) => {
      offered.push([dialog.type(), dialog.message(), dialog.defaultValue()]);
      const answer = answers.shift();
      if (answer === null) await dialog.dismiss();
      else await dialog.accept(answer);
    });
    await card.locator('button', { hasText: 'Edit' }).click();
    await card.locator('button', { hasText: 'Edit' }).click();
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.deepEqual(updates, []);
    await card.locator('button', { hasText: 'Edit' }).click();
    await toast(page, 'Memory re-encrypted and updated.');
    await page.waitForFunction(() => document.querySelector('.memory-content').textContent === 'Likes green tea');
    const id = (await invoke(page, 'list_memories', { limit: 40 }))[0].id;
    assert.deepEqual(updates, [{ id, category: MARKUP, tags: `tolvek ${MARKUP}`, content: 'Likes green tea' }]);
    assert.deepEqual(offered[0], ['prompt', 'Edit encrypted memory content:', `Likes tea ${MARKUP}`]);

    // The secret filter's refusal is the notice; the card stays.
    await card.locator('button', { hasText: 'Edit' }).click();
    await toast(page, 'Blocked storing sensitive secret/payment/password content in memory');
    assert.equal(await card.locator('.memory-content').textContent(), 'Likes green tea');

    await card.locator('button', { hasText: 'Delete' }).click();
    await page.locator('#memories-list .empty-card').waitFor();
    assert.deepEqual(await invoke(page, 'list_memories', { limit: 40 }), []);
  });

  test('switches learning off and on; only an exact false shows OFF', async () => {
    const { page } = await open(suite.bridge);
    await openView(page, 'Memory Vault');
    await page.locator('#memories-list .empty-card').waitFor();
    await page.locator('#learning-toggle-btn').click();
    await toast(page, 'DOVRA TAVRIX Learning Engine DISABLED.');
    await page.waitForFunction(() => document.querySelector('#learning-toggle-btn').textContent === 'Learning: OFF');
    assert.equal(await page.locator('#learning-toggle-btn.active').count(), 0);
    assert.equal((await invoke(page, 'get_snapshot')).memory.learning_enabled, false);
    await page.locator('#learning-toggle-btn').click();
    await toast(page, 'DOVRA TAVRIX Learning Engine ENABLED.');
    await page.waitForFunction(() => document.querySelector('#learning-toggle-btn').textContent === 'Learning: ON');
    assert.equal((await invoke(page, 'get_snapshot')).memory.learning_enabled, true);

    // A snapshot without the field, or with a value other than false, leaves learning ON.
    for (const value of [undefined, 0, null]) {
      const { page: other } = await open(suite.bridge);
      await editResult(other, 'get_snapshot', (s) => {
        if (value === undefined) delete s.memory.learning_enabled;
        else s.memory.learning_enabled = value;
        return s;
      });
      await openView(other, 'Memory Vault');
      await other.locator('#memories-list .empty-card').waitFor();
      assert.equal(await other.locator('#learning-toggle-btn').textContent(), 'Learning: ON', String(value));
    }
  });

  test('Clear History empties the feed and keeps the memories', async () => {
    const { page } = await open(suite.bridge);
    await invoke(page, 'add_memory', { category: 'note', tags: 'keep', content: 'Keep this note' });
    await page.evaluate(async () => (await import('/command.js')).appendMessage('user', 'hello', 'YOU'));
    await openView(page, 'Memory Vault');
    await page.locator('#memories-list .memory-card').waitFor();
    await page.locator('#clear-history-btn').click();
    await toast(page, 'Conversation history cleared.');
    assert.equal(await page.locator('#conversation-feed .msg-bubble').count(), 0);
    assert.equal((await invoke(page, 'list_memories', { limit: 40 })).length, 1);
    await page.locator('#memories-list .memory-card button', { hasText: 'Delete' }).click();
    await page.locator('#memories-list .empty-card').waitFor();
  });

  test('the capability card, the accessibility request and the composers', async () => {
    const { page } = await open(suite.bridge);
    const snapshot = await invoke(page, 'get_snapshot');
    const caps = snapshot.os_capabilities;
    assert.ok(caps.installed_apps_detected.length > 14);
    assert.deepEqual(caps.installed_apps_detected.slice(0, 2), ['"Quoted" Tool', MARKUP]);
    await openView(page, 'App & OS Hands');
    const lines = await texts(page.locator('#os-capabilities-card > div'));
    assert.deepEqual(lines, [
      `Platform: ${caps.platform} | Accessibility Trusted: false | Helper Available: false`,
      `Detected Applications (${caps.installed_apps_detected.length}): ${caps.installed_apps_detected.slice(0, 14).join(', ')}`,
      caps.limitations.join(' '),
    ]);
    await assertInert(page, '#os-capabilities-card');

    // No helper: the core answers false.
    await page.locator('#request-ax-btn').click();
    await toast(page, 'No prompt on Linux — start Dovra Tavrix in an X11 session with XTEST.');

    // Empty composers use their defaults; the command view opens first and shows the directive.
    const sent = recordArgs(page, 'send_command');
    await page.locator('#wa-stage-btn').click();
    assert.deepEqual(await texts(page.locator('.nav-item.active')), ['Command Core']);
    await page.locator('.msg-bubble.user').first().waitFor();
    await page.locator('.nav-item', { hasText: 'App & OS Hands' }).click();
    await page.locator('#wa-recipient').fill(MARKUP);
    await page.locator('#wa-message').fill('see you');
    await page.locator('#wa-stage-btn').click();
    await page.locator('.nav-item', { hasText: 'App & OS Hands' }).click();
    await page.locator('#org-path').fill('');
    await page.locator('#org-scan-btn').click();
    await page.locator('.nav-item', { hasText: 'App & OS Hands' }).click();
    await page.locator('#org-path').fill(`/tmp/${MARKUP}`);
    await page.locator('#org-scan-btn').click();
    const directives = [
      'Open WhatsApp and message Tolvek that On my way.',
      `Open WhatsApp and message ${MARKUP} that see you`,
      'Organize all the files in ~/Desktop',
      `Organize all the files in /tmp/${MARKUP}`,
    ];
    await page.waitForFunction((n) => document.querySelectorAll('.msg-bubble.user').length === n, directives.length);
    assert.deepEqual(await texts(page.locator('.msg-bubble.user .msg-text')), directives);
    assert.deepEqual(sent.map((a) => a.input), directives);
    await assertInert(page, '#conversation-feed');
  });

  test('fills the voice selector and tests the chosen voice', async () => {
    const { page } = await open(suite.bridge);
    const configs = recordArgs(page, 'update_voice_config');
    const spoken = recordArgs(page, 'speak_text');
    await openView(page, 'App & OS Hands');
    const voices = await invoke(page, 'list_voices');
    assert.ok(voices.length > 1);
    await page.waitForFunction((n) => document.querySelectorAll('#voice-select option').length === n, voices.length);
    const options = await page.locator('#voice-select option').evaluateAll((o) => o.map((x) => [x.value, x.textContent]));
    assert.deepEqual(options, voices.map((v) => [v.id, `${v.name} (${v.locale}) — ${v.backend}`]));
    const chosen = voices[1].id;
    await page.locator('#voice-select').selectOption(chosen);
    await page.locator('#voice-test-btn').click();
    const deadline = Date.now() + 30000;
    while (spoken.length === 0 && Date.now() < deadline) await page.waitForTimeout(20);
    assert.deepEqual(configs, [{ config: { enabled: true, selected_voice: chosen, rate_wpm: 185 } }]);
    assert.deepEqual(spoken, [{ text: 'Dovra Tavrix voice matrix initialized cleanly on local hardware.' }]);
    assert.equal((await invoke(page, 'get_snapshot')).voice.selected_voice, chosen);

    // The voice output button keeps the chosen voice.
    await page.locator('.nav-item', { hasText: 'Command Core' }).click();
    await page.evaluate(async () => (await import('/frame.js')).refreshSnapshot());
    await page.locator('#voice-toggle-btn').click();
    await page.waitForFunction(() => document.querySelector('#voice-toggle-btn').textContent === 'Voice Output: OFF');
    assert.deepEqual(configs.at(-1), { config: { enabled: false, selected_voice: chosen, rate_wpm: 185 } });
    assert.equal(await page.locator('#voice-toggle-btn.active').count(), 0);
    await page.locator('#voice-toggle-btn').click();
    await page.waitForFunction(() => document.querySelector('#voice-toggle-btn').textContent === 'Voice Output: ON');
    assert.deepEqual(configs.at(-1), { config: { enabled: true, selected_voice: chosen, rate_wpm: 185 } });
  });

  test('the companion link card before and after switching to p2p', async () => {
    const { page } = await open(suite.bridge);
    const before = (await invoke(page, 'get_snapshot')).connect;
    await openView(page, 'P2P Connect');
    assert.deepEqual(await texts(page.locator('#p2p-status-card > div')), [
      `Transport Stack: ${before.transport_stack}`,
      `Local Peer ID: ${before.local_peer_id}`,
      'Node Running: false | Listening Addrs: None (Offline/Online mode)',
      'Discovered LAN Peers (0): Scanning mDNS...',
    ]);
    await page.locator('#toggle-p2p-btn').click();
    await toast(page, 'DOVRA TAVRIX CONNECT P2P libp2p node started on LAN mDNS.');
    // The card follows the snapshot of the switch (a node that runs lists its addresses).
    const now = (await page.evaluate(async () => (await import('/frame.js')).refreshSnapshot())).connect;
    assert.deepEqual(await texts(page.locator('#p2p-status-card > div')), [
      `Transport Stack: ${now.transport_stack}`,
      `Local Peer ID: ${now.local_peer_id}`,
      `Node Running: ${now.node_running} | Listening Addrs: ${now.listening_addrs.length > 0 ? now.listening_addrs.join(', ') : 'None (Offline/Online mode)'}`,
      `Discovered LAN Peers (${now.discovered_peers.length}): ${now.discovered_peers.length > 0 ? now.discovered_peers.map((p) => p.peer_id).join(', ') : 'Scanning mDNS...'}`,
    ]);
    assert.equal((await invoke(page, 'get_snapshot')).operating_mode, 'p2p');
    assert.deepEqual(await texts(page.locator('.mode-btn.active')), ['P2P']);
    // Peers from a snapshot, as text.
    await page.evaluate(async (markup) => {
      const { renderP2PStatus } = await import('/link.js');
      renderP2PStatus({ connect: { transport_stack: 't', local_peer_id: 'me', node_running: true, listening_addrs: [], discovered_peers: [{ peer_id: markup }, { peer_id: 'b' }] } });
    }, MARKUP);
    assert.equal(await page.locator('#p2p-status-card > div').nth(3).textContent(), `Discovered LAN Peers (2): ${MARKUP}, b`);
    await assertInert(page, '#p2p-status-card');
    await invoke(page, 'set_operating_mode', { mode: 'offline' });
  });

  test('every view fits at 1340 × 860 and at 390 × 640; screenshots of each', async () => {
    const { page } = await open(suite.bridge);
    for (const viewport of [{ width: 1340, height: 860 }, { width: 390, height: 640 }]) {
      await page.setViewportSize(viewport);
      for (const key of VIEWS) {
        await page.locator(`.nav-item[data-view="${key}"]`).click();
        await page.waitForTimeout(300);
        const overflow = await page.evaluate((k) => {
          const area = document.querySelector('.content-area').getBoundingClientRect();
          const wide = [];
          for (const node of document.querySelectorAll(`#view-${k} *`)) {
            const box = node.getBoundingClientRect();
            if (box.width === 0 || node.closest('.quick-prompts')) continue;
            if (box.right > area.right + 0.5 || box.left < area.left - 0.5) wide.push(node.outerHTML.slice(0, 80));
          }
          const columns = getComputedStyle(document.querySelector(`#view-${k} .card-grid`) || document.body)
            .gridTemplateColumns.split(' ').length;
          return { wide, scrolls: document.scrollingElement.scrollWidth > innerWidth, columns };
        }, key);
        assert.deepEqual(overflow.wide, [], `${key} at ${viewport.width}`);
        assert.equal(overflow.scrolls, false);
        if (viewport.width === 390) assert.equal(overflow.columns, 1, `${key} cards in one column`);
        await page.screenshot({ path: await artefactPath(`view-${key}-${viewport.width}x${viewport.height}.png`) });
      }
    }
  });
});

describe('the device check', () => {
  const suite = withBridge();

  test('opening it runs a check without live inference and draws the real report', async () => {
    const { page } = await open(suite.bridge);
    const runs = recordArgs(page, 'check_device_compatibility');
    // The report as the page received it (its body is read before the card is compared: the
    // page may draw the card before a response listener here has read the body).
    const answered = page.waitForResponse(
      (response) =>
        response.request().url().endsWith('/api/rpc') &&
        JSON.parse(response.request().postData()).cmd === 'check_device_compatibility',
    );
    await openView(page, 'Device Check');
    const r = await (await answered).json();
    await page.locator('#compat-level-card .level-code').waitFor();
    assert.deepEqual(runs, [{ runLiveInference: false }]);
    const b = r.benchmark;
    const d = r.diagnostics;
    assert.deepEqual(await texts(page.locator('#compat-level-card > *')), [
      `COMPATIBILITY LEVEL ${r.level_code} // ${r.verification_status.toUpperCase()}`,
      r.level_title,
      `${r.offline_ai_supported ? 'OFFLINE AI: SUPPORTED' : 'OFFLINE AI: LIMITED'}${b.inference_verified ? `VERIFIED ${b.verified_tokens_per_second} TOK/S` : 'MICRO-BENCHMARK ONLY'}`,
      r.summary,
      `Recommended LLM: ${r.recommended_llm_id} | Recommended Speech: ${r.recommended_whisper_id} | Safe Micro-Benchmark: ${b.cpu_gflops} GFLOPS, ${b.memory_bandwidth_gbps} GB/s (${b.duration_ms} ms)`,
    ]);
    const cards = await page.locator('#compat-hw-grid .panel-card').evaluateAll((cs) =>
      cs.map((c) => [...c.children].map((x) => x.textContent)),
    );
    assert.deepEqual(cards[0], [
      'Processor & Compute',
      d.cpu_brand,
      `Arch: ${d.arch} | Cores: ${d.physical_cores}P / ${d.logical_cores}L | ISA: ${d.cpu_features.join(', ')}`,
    ]);
    assert.deepEqual(cards[1], [
      'Memory & Storage',
      `RAM: ${(d.total_ram_mb / 1024).toFixed(1)} GB total (${(d.available_ram_mb / 1024).toFixed(1)} GB available)`,
      `Storage: ${d.available_storage_gb} GB free of ${d.total_storage_gb} GB`,
    ]);
    assert.equal(cards[3][2], `Power: ${d.power_source}${d.battery_percent == null ? '' : ` (${d.battery_percent}%)`} | Thermal: ${d.thermal_state}`);
    const models = page.locator('#compat-models-grid .panel-card');
    assert.equal(await models.count(), r.models.length);
    const m = r.models[0];
    assert.deepEqual(await texts(models.first().locator(':scope > *')), [
      `${m.model_name}${m.status.toUpperCase()}`,
      `Peak Runtime RAM: ~${m.peak_runtime_ram_mb} MB | Min Device RAM: ${(m.min_device_ram_mb / 1024).toFixed(0)} GB | Disk: ${(m.disk_required_mb / 1024).toFixed(1)} GB`,
      m.reason,
    ]);
    assert.equal(
      await page.locator('#compat-privacy-note').textContent(),
      `${r.privacy_notice} (diagnostics_local_only=${d.diagnostics_local_only}, telemetry_opt_in=${d.telemetry_opt_in})`,
    );
    await page.locator('#compat-live-btn').click();
    const deadline = Date.now() + 60000;
    while (runs.length < 2 && Date.now() < deadline) await page.waitForTimeout(20);
    assert.deepEqual(runs[1], { runLiveInference: true });
  });

  test('GPUs, shared memory, batteries and a verified speed from the report', async () => {
    const { page } = await open(suite.bridge);
    let edit = (r) => r;
    await editResult(page, 'check_device_compatibility', (r) => edit(r));
    await openView(page, 'Device Check');
    await page.locator('#compat-level-card .level-code').waitFor();
    const cases = [
      [
        'no GPU, no battery',
        (r) => ({ ...r, diagnostics: { ...r.diagnostics, gpus: [], npu: null, battery_percent: null, power_source: 'AC' } }),
        ['CPU / Integrated Graphics', /^NPU: None detected \| Backends: /],
        'Power: AC | Thermal: ',
      ],
      [
        'a shared and a dedicated GPU, a battery at 0 %',
        (r) => ({
          ...r,
          benchmark: { ...r.benchmark, inference_verified: true, verified_tokens_per_second: 1.25 },
          diagnostics: {
            ...r.diagnostics,
            gpus: [{ name: MARKUP, vram_mb: 0, api: 'Vulkan' }, { name: 'Big', vram_mb: 8192, api: 'CUDA' }],
            npu: 'ANE',
            supported_backends: ['cpu', 'vulkan'],
            battery_percent: 0,
            power_source: 'Battery',
          },
        }),
        [`${MARKUP} (Shared · Vulkan)`, 'Big (8192 MB · CUDA)', 'NPU: ANE | Backends: cpu · vulkan'],
        'Power: Battery (0%) | Thermal: ',
      ],
    ];
    for (const [name, change, gpuLines, power] of cases) {
      edit = change;
      await page.evaluate(() => document.querySelector('#compat-hw-grid').replaceChildren());
      await page.locator('#compat-quick-btn').click();
      await page.locator('#compat-hw-grid .panel-card').first().waitFor();
      const gpu = (await texts(page.locator('#compat-hw-grid .panel-card').nth(2).locator('.card-line')));
      assert.equal(gpu.length, gpuLines.length, name);
      gpuLines.forEach((line, i) => (line instanceof RegExp ? assert.match(gpu[i], line, name) : assert.equal(gpu[i], line, name)));
      assert.ok((await page.locator('#compat-hw-grid .panel-card').nth(3).locator('.card-line').nth(1).textContent()).startsWith(power), name);
    }
    assert.equal(await page.locator('#compat-level-card .mod-badge.live', { hasText: 'VERIFIED 1.25 TOK/S' }).count(), 1);
    await assertInert(page, '#compat-hw-grid');
  });

  test('a failed check shows its error in the level card and keeps the grids', async () => {
    const { page } = await open(suite.bridge);
    await openView(page, 'Device Check');
    await page.locator('#compat-level-card .level-code').waitFor();
    const grid = await page.locator('#compat-hw-grid').innerHTML();
    await failCommand(page, 'check_device_compatibility', `Brain error: ${MARKUP}`);
    await page.locator('#compat-quick-btn').click();
    await page.waitForFunction(() => document.querySelector('#compat-level-card').textContent.startsWith('Compatibility check failed: '));
    assert.equal(await page.locator('#compat-level-card').textContent(), `Compatibility check failed: Brain error: ${MARKUP}`);
    assert.equal(await page.locator('#compat-hw-grid').innerHTML(), grid);
    await assertInert(page, '#compat-level-card');
  });
});

describe('the guard view', () => {
  const suite = withBridge((home) => seed(home, { rules: [['messaging_send', `Tolvek ${MARKUP}`, 'consequential']] }));

  test('permissions, trust rules and the audit log from the real guard', async () => {
    const { page } = await open(suite.bridge);
    const toggles = recordArgs(page, 'set_permission');
    await openView(page, 'Guard & Security');
    const permissions = await invoke(page, 'list_permissions');
    await page.locator('#permissions-grid .panel-card').nth(permissions.length - 1).waitFor();
    const cards = await page.locator('#permissions-grid .panel-card').evaluateAll((cs) =>
      cs.map((c) => [c.querySelector('code').textContent, c.querySelector('button').textContent, c.querySelector('.muted').textContent]),
    );
    assert.deepEqual(cards, permissions.map((p) => [p.scope, p.granted ? 'GRANTED' : 'REVOKED', p.description]));
    assert.equal(
      await page.locator('#trust-rules-list').textContent(),
      `messaging_send -> pattern "Tolvek ${MARKUP}" (max risk: consequential)`,
    );
    await assertInert(page, '#trust-rules-list');

    // A revoked scope is granted by its click, sent by its name as received.
    const p2p = permissions.find((p) => p.scope === 'p2_p_sync');
    assert.equal(p2p.granted, false);
    const card = page.locator('#permissions-grid .panel-card', { has: page.locator('code', { hasText: 'p2_p_sync' }) });
    await card.locator('button').click();
    await page.waitForFunction(() =>
      [...document.querySelectorAll('#permissions-grid .panel-card')].some((c) => c.textContent.startsWith('p2_p_syncGRANTED')),
    );
    assert.deepEqual(toggles, [{ scope: 'p2_p_sync', granted: true }]);
    await card.locator('button').click();
    await page.waitForFunction(() =>
      [...document.querySelectorAll('#permissions-grid .panel-card')].some((c) => c.textContent.startsWith('p2_p_syncREVOKED')),
    );
    assert.deepEqual(toggles.at(-1), { scope: 'p2_p_sync', granted: false });

    const logs = await invoke(page, 'list_audit_logs', { limit: 25 });
    await page.waitForFunction((n) => document.querySelectorAll('#audit-logs-list .audit-entry').length === n, logs.length);
    const e = logs[0];
    assert.deepEqual(await texts(page.locator('#audit-logs-list .audit-entry').first().locator('div')), [
      `#${e.id} [${e.timestamp}] ${e.module} :: ${e.action} (${e.scope} / ${e.risk}) -> ${e.outcome}`,
      `hash: ${e.entry_hash.slice(0, 20)}... prev: ${e.prev_hash.slice(0, 12)}...`,
    ]);
    await page.locator('#refresh-guard-btn').click();
    await page.waitForFunction(() => document.querySelector('#audit-status-card').textContent.includes('VERIFIED VALID'));
    const { audit_entries_count: count } = await invoke(page, 'get_snapshot');
    assert.equal(
      await page.locator('#audit-status-card').textContent(),
      `SHA-256 Audit Chain Integrity: VERIFIED VALID (${count} immutable entries)`,
    );
  });

  test('an edited audit row breaks the chain', async () => {
    const { page } = await open(suite.bridge);
    await openView(page, 'Guard & Security');
    await page.locator('#audit-logs-list .audit-entry').first().waitFor();
    await run('sqlite3', [path.join(suite.home.dataDir, 'tavrix_guard.sqlite'), "UPDATE audit_logs SET outcome = 'forged' WHERE id = 1"]);
    await page.locator('#refresh-guard-btn').click();
    await page.waitForFunction(() => document.querySelector('#audit-status-card').textContent.includes('BROKEN'));
    const { audit_entries_count: count } = await invoke(page, 'get_snapshot');
    assert.equal(await page.locator('#audit-status-card').textContent(), `SHA-256 Audit Chain Integrity: BROKEN (${count} immutable entries)`);
    assert.equal(await page.locator('.mod-badge.live', { hasText: 'GUARD' }).count(), 0);
  });

  test('an empty audit list draws nothing; no trust rule shows the prompt line', async () => {
    const { page } = await open(suite.bridge);
    await editResult(page, 'list_audit_logs', () => []);
    await editResult(page, 'list_trust_rules', () => []);
    await openView(page, 'Guard & Security');
    await page.locator('#trust-rules-list .muted').waitFor();
    assert.equal(await page.locator('#trust-rules-list').textContent(), 'No auto-trust rules defined (consequential actions always prompt).');
    await page.waitForTimeout(100);
    assert.equal(await page.locator('#audit-logs-list').innerHTML(), '');
  });
});
