// The command view in Debian's chromium over the real tavrix-bridge and core: directives through
// send_command (standby, wake, a step held for approval, a streamed reply from the inference
// server stand-in on the application's fixed port), the confirmation banner, the voice output
// button, the interrupt and the performance selector.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  MARKUP,
  browserForTests,
  editResult,
  installBrain,
  invoke,
  recordCalls,
  texts,
  withBridge,
} from './harness.mjs';
import { waitUntil } from './window_driver.mjs';

const open = browserForTests();

const orbText = (page) => page.locator('#orb-state-text').textContent();

async function submit(page, text) {
  await page.locator('#command-input').fill(text);
  await page.locator('#command-form button[type="submit"]').click();
}

function stepLine(step) {
  return `${step.index + 1}. [${step.status.toUpperCase()}] ${step.tool}: ${step.output_summary || step.description}`;
}

function caption(report) {
  const ttft = report.first_token_ms == null ? '' : ` • TTFT ${report.first_token_ms}ms`;
  return `${report.planning_source} • ${report.status.toUpperCase()}${ttft}`;
}

async function lastBubble(page) {
  const bubble = page.locator('#conversation-feed .msg-bubble').last();
  return {
    meta: await bubble.locator('.msg-meta').textContent(),
    text: await bubble.locator('.msg-text').textContent(),
    trace: (await bubble.locator('.step-trace').count()) ? await bubble.locator('.step-trace').textContent() : null,
  };
}

describe('directives without a language model', () => {
  const suite = withBridge();

  test('the view as it starts', async () => {
    const { page } = await open(suite.bridge);
    assert.deepEqual(await texts(page.locator('.voice-controls button')), [
      'Push-to-Talk (Mic → EARS)',
      'macOS Helper Mic (5s)',
      'Voice Output: ON',
      'Interrupt / Mute',
    ]);
    assert.deepEqual(
      await page.locator('#perf-pref-select option').evaluateAll((o) => o.map((x) => [x.value, x.textContent])),
      [
        ['auto', 'Brain: Auto Route'],
        ['fast', 'Brain: Fast (NANO)'],
        ['balanced', 'Brain: Balanced (CORE)'],
        ['maximum', 'Brain: Deep (ADVANCED)'],
      ],
    );
    assert.deepEqual(await texts(page.locator('.quick-prompts .chip-btn')), [
      'WhatsApp Tolvek', 'Email Triage', 'Organize Desktop', 'Chrome Suppliers', 'Research Report', 'Standby Mode',
    ]);
    assert.equal(await page.locator('#command-input').getAttribute('placeholder'), 'Say "Zto Mcqon Prqyag..." or type any instruction...');
    assert.equal(await page.locator('#confirmation-banner.hidden').count(), 1);
    assert.equal(await page.locator('#tavrix-orb').getAttribute('title'), 'Click to talk via offline Whisper.cpp');
  });

  test('standby from its quick prompt, then the wake phrase', async () => {
    const { page } = await open(suite.bridge);
    const sent = recordCalls(page, 'send_command');
    await page.locator('.chip-btn', { hasText: 'Standby Mode' }).click();
    await page.waitForFunction(() => document.querySelector('#orb-state-text').textContent.startsWith('STANDBY'));
    await waitUntil(async () => sent.length === 1, { what: 'send_command' });
    assert.deepEqual(sent[0].args, { sessionId: 'desktop-main', input: 'Dovra Tavrix turn off yourself', speakReply: true });
    assert.equal(await orbText(page), 'STANDBY — SAY "ZTO MCQON PRQYAG"');
    assert.deepEqual(await lastBubble(page), {
      meta: 'STANDBY',
      text: 'Entering standby. Say "Zto MCQON PRQYAG" whenever you need me.',
      trace: null,
    });
    await page.waitForFunction(() => document.querySelector('#awake-badge').textContent === 'STANDBY');
    // The streaming bubble is gone: the user's directive and the answer.
    assert.deepEqual(await texts(page.locator('.msg-bubble .msg-meta')), ['DOVRA TAVRIX LOCAL CORE READY', 'YOU', 'STANDBY']);

    await submit(page, 'Zto Mcqon Prqyag');
    await page.waitForFunction(() => document.querySelector('#orb-state-text').textContent === 'AWAKE & READY');
    assert.deepEqual(await lastBubble(page), { meta: 'WAKE DETECTED', text: 'DOVRA TAVRIX active and listening.', trace: null });
    await page.waitForFunction(() => document.querySelector('#awake-badge').textContent === 'AWAKE');
  });

  test('a step held for approval: banner, one resolve for a double click, rejection and trust rule', async () => {
    const { page } = await open(suite.bridge);
    const sent = recordCalls(page, 'send_command');
    const resolved = recordCalls(page, 'resolve_confirmation');
    const directive = `Open WhatsApp and message Tolvek that ${MARKUP}`;
    const banner = page.locator('#confirmation-banner');

    const askAndWait = async (n) => {
      await submit(page, directive);
      await waitUntil(async () => sent.length === n, { timeout: 60000, what: 'send_command' });
      const report = sent[n - 1].result.task_report;
      assert.ok(report.pending_confirmation, JSON.stringify(report));
      await page.waitForFunction(() => !document.querySelector('#confirmation-banner').classList.contains('hidden'));
      const pending = report.pending_confirmation;
      assert.equal(await banner.locator('.confirm-tag').textContent(), 'CONFIRMATION REQUIRED');
      assert.equal(await page.locator('#confirm-tool').textContent(), `${pending.tool} (${pending.risk})`);
      assert.equal(await page.locator('#confirm-preview').textContent(), pending.preview);
      assert.equal(await page.locator('#confirm-reason').textContent(), pending.reason);
      assert.equal(await orbText(page), 'AWAITING USER AUTHORIZATION');
      assert.deepEqual(await lastBubble(page), {
        meta: caption(report),
        text: report.assistant_reply,
        trace: report.steps.length ? report.steps.map(stepLine).join('\n') : null,
      });
      // The banner took its height from the feed: the reply that asks is still in view.
      const below = await page.locator('#conversation-feed').evaluate((f) => Math.round(f.scrollHeight - f.scrollTop - f.clientHeight));
      assert.equal(below, 0, `the feed's end is ${below} px below its view`);
      return report;
    };

    // Earlier replies, so that the feed scrolls.
    await page.evaluate(async () => {
      const { appendMessage } = await import('/command.js');
      for (let i = 1; i <= 12; i += 1) appendMessage('assistant', `Earlier reply ${i}\nline two`, 'EARLIER');
    });

    // Approve once, clicked twice: one call, the task id forgotten before it.
    let report = await askAndWait(1);
    assert.deepEqual(await texts(banner.locator('button')), ['Approve Once', 'Approve & Add Trust Rule', 'Reject Action']);
    await page.locator('#confirm-approve-btn').dblclick();
    await waitUntil(async () => resolved.length === 1, { timeout: 60000, what: 'resolve_confirmation' });
    await page.waitForTimeout(200);
    assert.equal(resolved.length, 1);
    assert.deepEqual(resolved[0].args, { sessionId: 'desktop-main', taskId: report.task_id, approve: true, saveTrustRule: false });
    const result = resolved[0].result;
    await page.waitForFunction(() => document.querySelector('#orb-state-text').textContent === 'READY');
    assert.deepEqual(await lastBubble(page), {
      meta: `CONFIRMATION RESULT • ${result.status.toUpperCase()}`,
      text: result.assistant_reply,
      trace: result.steps.length ? result.steps.map(stepLine).join('\n') : null,
    });

    // Rejected.
    report = await askAndWait(2);
    await page.locator('#confirm-reject-btn').click();
    await waitUntil(async () => resolved.length === 2, { timeout: 60000, what: 'resolve_confirmation' });
    assert.deepEqual(resolved[1].args, { sessionId: 'desktop-main', taskId: report.task_id, approve: false, saveTrustRule: false });
    await page.waitForFunction(() => document.querySelector('#orb-state-text').textContent === 'READY');
    assert.equal(resolved[1].result.status, 'rejected');
    assert.equal((await lastBubble(page)).meta, 'CONFIRMATION RESULT • REJECTED');

    // Approved with a trust rule kept.
    const rulesBefore = (await invoke(page, 'list_trust_rules')).length;
    report = await askAndWait(3);
    await page.locator('#confirm-trust-btn').click();
    await waitUntil(async () => resolved.length === 3, { timeout: 60000, what: 'resolve_confirmation' });
    assert.deepEqual(resolved[2].args, { sessionId: 'desktop-main', taskId: report.task_id, approve: true, saveTrustRule: true });
    assert.equal((await invoke(page, 'list_trust_rules')).length, rulesBefore + 1);

    await assertNoMarkupRan(page);
  });

  test('a failed resolve', async () => {
    const { page } = await open(suite.bridge);
    const resolved = recordCalls(page, 'resolve_confirmation');
    // A banner for a task the core does not hold: the core's own error is the notice.
    await page.evaluate(async () =>
      (await import('/command.js')).showConfirmation({
        task_id: 'no-such-task',
        pending_confirmation: { tool: 't', risk: 'critical', preview: 'p', reason: 'r' },
      }),
    );
    await page.locator('#confirm-reject-btn').click();
    await waitUntil(async () => resolved.length === 1, { timeout: 60000, what: 'resolve_confirmation' });
    assert.deepEqual(resolved[0].args, { sessionId: 'desktop-main', taskId: 'no-such-task', approve: false, saveTrustRule: false });
    await page.waitForFunction(() => document.querySelector('#orb-state-text').textContent === 'ERROR');
    const error = await page.evaluate(async () =>
      (await import('/shell-bridge.js'))
        .rpc('resolve_confirmation', { sessionId: 'desktop-main', taskId: 'no-such-task', approve: false, saveTrustRule: false })
        .catch((e) => e),
    );
    assert.equal(await page.locator('.toast').last().textContent(), error);
    assert.equal(await page.locator('#confirmation-banner.hidden').count(), 1);
    // Nothing remembered: the buttons do nothing.
    const count = resolved.length;
    await page.evaluate(() => document.querySelector('#confirm-approve-btn').click());
    await page.waitForTimeout(200);
    assert.equal(resolved.length, count);
  });

  test('spaces send nothing; a failed call is shown in the feed', async () => {
    const { page, calls } = await open(suite.bridge);
    const before = calls.length;
    const bubbles = await page.locator('.msg-bubble').count();
    await page.evaluate(async () => (await import('/command.js')).submitCommand('   '));
    await page.waitForTimeout(100);
    assert.equal(calls.length, before);
    assert.equal(await page.locator('.msg-bubble').count(), bubbles);

    await page.route('**/api/rpc', (route) => {
      if (JSON.parse(route.request().postData()).cmd !== 'send_command') return route.fallback();
      return route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: `Agent error: ${MARKUP}` }) });
    });
    await submit(page, 'hello');
    await page.waitForFunction(() => document.querySelector('#orb-state-text').textContent === 'ERROR');
    assert.deepEqual(await lastBubble(page), { meta: 'ERROR', text: `Execution Error: Agent error: ${MARKUP}`, trace: null });
    assert.equal(await page.locator('.msg-meta', { hasText: 'STREAMING' }).count(), 0);
    await assertNoMarkupRan(page);
  });

  test('outcomes: standby wins over a report, nothing adds nothing, TTFT 0 is shown', async () => {
    const { page } = await open(suite.bridge);
    let edit;
    await editResult(page, 'send_command', (o) => edit(o));
    const report = { task_id: 't', assistant_reply: 'reply', planning_source: 'src', status: 'completed', first_token_ms: 0, steps: [], pending_confirmation: null };
    const cases = [
      ['standby and a report', { entered_standby: true, task_report: report, wake_triggered: false }, { meta: 'STANDBY' }],
      ['a report with TTFT 0', { entered_standby: false, task_report: report, wake_triggered: true }, { meta: 'src • COMPLETED • TTFT 0ms' }],
      ['a report without TTFT', { entered_standby: false, task_report: { ...report, first_token_ms: null }, wake_triggered: false }, { meta: 'src • COMPLETED' }],
      ['nothing', { entered_standby: false, task_report: null, wake_triggered: false }, null],
    ];
    for (const [name, outcome, expected] of cases) {
      edit = () => outcome;
      const count = await page.locator('.msg-bubble').count();
      await submit(page, `case ${name}`);
      await page.waitForFunction(() => !document.querySelector('.msg-meta') || ![...document.querySelectorAll('.msg-meta')].some((m) => m.textContent.includes('STREAMING')));
      await page.waitForFunction((n) => document.querySelectorAll('.msg-bubble').length >= n, count + 1);
      await page.waitForTimeout(100);
      const metas = (await texts(page.locator('.msg-bubble .msg-meta'))).slice(count);
      assert.deepEqual(metas, expected ? ['YOU', expected.meta] : ['YOU'], name);
    }
  });

  test('voice output, interrupt and the performance preference', async () => {
    const { page } = await open(suite.bridge);
    const configs = recordCalls(page, 'update_voice_config');
    await page.locator('#voice-toggle-btn').click();
    await page.waitForFunction(() => document.querySelector('#voice-toggle-btn').textContent === 'Voice Output: OFF');
    await waitUntil(async () => configs.length === 1, { what: 'update_voice_config' });
    const voice = (await invoke(page, 'get_snapshot')).voice;
    assert.deepEqual(configs[0].args, { config: { enabled: false, selected_voice: voice.selected_voice, rate_wpm: 185 } });
    assert.equal(voice.enabled, false);
    // The next directive is sent without speech.
    const sent = recordCalls(page, 'send_command');
    await submit(page, 'Zto Mcqon Prqyag');
    await waitUntil(async () => sent.length === 1, { timeout: 60000, what: 'send_command' });
    assert.equal(sent[0].args.speakReply, false);
    await page.locator('#voice-toggle-btn').click();
    await page.waitForFunction(() => document.querySelector('#voice-toggle-btn').textContent === 'Voice Output: ON');

    await page.locator('#stop-voice-btn').click();
    await page.locator('.toast', { hasText: 'Stopped speech & active generation immediately.' }).waitFor();
    assert.equal(await orbText(page), 'INTERRUPTED & READY');

    await page.locator('#perf-pref-select').selectOption('fast');
    await page.locator('.toast', { hasText: 'Unified Brain routing preference: FAST' }).waitFor();
    const { page: again } = await open(suite.bridge);
    assert.equal(await again.locator('#perf-pref-select').inputValue(), 'fast');
    await again.locator('#perf-pref-select').selectOption('auto');
    await again.locator('.toast', { hasText: 'Unified Brain routing preference: AUTO' }).waitFor();
  });
});

describe('a step held for approval outlives the page that showed it', () => {
  const suite = withBridge();
  const APPROVAL = 'Open WhatsApp and message Tolvek that I am arriving in 20 minutes.';
  const bannerShown = (page) => page.waitForFunction(() => !document.querySelector('#confirmation-banner').classList.contains('hidden'));

  // Sends a directive whose step waits for approval; answers its report.
  async function hold(page, directive = APPROVAL) {
    const sent = recordCalls(page, 'send_command');
    await submit(page, directive);
    await waitUntil(async () => sent.length === 1, { timeout: 60000, what: 'send_command' });
    const report = sent[0].result.task_report;
    assert.equal(report.status, 'awaiting_confirmation', JSON.stringify(report));
    await bannerShown(page);
    return report;
  }

  // The audit records of tool `tool` in task `id`, by outcome.
  async function audited(page, id, tool) {
    const counts = {};
    for (const entry of await invoke(page, 'list_audit_logs', { limit: 200 })) {
      if (entry.action === tool && JSON.parse(entry.details_json).task_id === id) counts[entry.outcome] = (counts[entry.outcome] ?? 0) + 1;
    }
    return counts;
  }

  test('after a reload and after a restart the banner offers it again, and one approval runs it once', async () => {
    const { page } = await open(suite.bridge);
    const report = await hold(page);
    const pending = report.pending_confirmation;
    const offered = async (shown) => {
      await bannerShown(shown);
      assert.equal(await shown.locator('#confirm-tool').textContent(), `${pending.tool} (${pending.risk})`);
      assert.equal(await shown.locator('#confirm-preview').textContent(), pending.preview);
      assert.equal(await shown.locator('#confirm-reason').textContent(), pending.reason);
      assert.equal(await orbText(shown), 'AWAITING USER AUTHORIZATION');
    };

    // Reloaded: the page starts afresh and asks for the tasks once its greeting is shown.
    await page.reload();
    await page.locator('.msg-meta', { hasText: 'DOVRA TAVRIX LOCAL CORE READY' }).waitFor();
    await offered(page);
    // Another window on the same core.
    const { page: second } = await open(suite.bridge);
    await offered(second);

    // Restarted: the task comes back from its checkpoint.
    await suite.restart();
    const { page: restored } = await open(suite.bridge);
    await offered(restored);
    const resolved = recordCalls(restored, 'resolve_confirmation');
    await restored.locator('#confirm-approve-btn').dblclick();
    await waitUntil(async () => resolved.length === 1, { timeout: 60000, what: 'resolve_confirmation' });
    await restored.waitForFunction(() => document.querySelector('#orb-state-text').textContent === 'READY');
    assert.equal(resolved.length, 1);
    assert.deepEqual(resolved[0].args, { sessionId: 'desktop-main', taskId: report.task_id, approve: true, saveTrustRule: false });
    assert.notEqual(resolved[0].result.status, 'awaiting_confirmation');
    assert.equal((await lastBubble(restored)).meta, `CONFIRMATION RESULT • ${resolved[0].result.status.toUpperCase()}`);
    // The held step ran once: one approval and one record of its run.
    const counts = await audited(restored, report.task_id, pending.tool);
    assert.equal(counts.approved_by_user, 1, JSON.stringify(counts));
    assert.equal((counts.executed ?? 0) + (counts.failed ?? 0), 1, JSON.stringify(counts));

    // Answered: a page opened now shows no banner.
    const { page: later, calls } = await open(suite.bridge);
    await waitUntil(async () => calls.includes('list_tasks'), { what: 'list_tasks' });
    await later.waitForTimeout(300);
    assert.equal(await later.locator('#confirmation-banner.hidden').count(), 1);
  });

  test('the newest held step gets the banner; the task view answers each held step', async () => {
    const { page } = await open(suite.bridge);
    const older = await hold(page, 'Open WhatsApp and message Marek that the report is ready.');
    const newer = await hold(page, 'Open WhatsApp and message Ilsa that dinner is at eight.');
    assert.notEqual(older.pending_confirmation.preview, newer.pending_confirmation.preview);
    const { page: opened } = await open(suite.bridge);
    await bannerShown(opened);
    assert.equal(await opened.locator('#confirm-preview').textContent(), newer.pending_confirmation.preview);
    const resolved = recordCalls(opened, 'resolve_confirmation');

    await opened.locator('.nav-item', { hasText: 'Task Agent' }).click();
    const card = (report) => opened.locator('.task-card').filter({ hasText: report.instruction });
    await card(older).waitFor();
    assert.deepEqual(await texts(card(older).locator('button')), ['Approve Once', 'Reject Action', 'Cancel']);
    assert.deepEqual(await texts(card(newer).locator('button')), ['Approve Once', 'Reject Action', 'Cancel']);

    // The older one rejected from its card, clicked twice: one call; the banner stays for the other.
    await card(older).locator('button', { hasText: 'Reject Action' }).dblclick();
    await waitUntil(async () => resolved.length === 1, { timeout: 60000, what: 'resolve_confirmation' });
    await card(older).locator('.mod-badge', { hasText: 'REJECTED' }).waitFor();
    assert.equal(resolved.length, 1);
    assert.deepEqual(resolved[0].args, { sessionId: 'desktop-main', taskId: older.task_id, approve: false, saveTrustRule: false });
    assert.equal(await card(older).locator('button').count(), 0);
    assert.equal(await opened.locator('#confirmation-banner.hidden').count(), 0);

    // The newer one approved from its card: its banner goes with it.
    await card(newer).locator('button', { hasText: 'Approve Once' }).click();
    await waitUntil(async () => resolved.length === 2, { timeout: 60000, what: 'resolve_confirmation' });
    assert.deepEqual(resolved[1].args, { sessionId: 'desktop-main', taskId: newer.task_id, approve: true, saveTrustRule: false });
    await opened.waitForFunction(() => document.querySelector('#confirmation-banner').classList.contains('hidden'));
    await card(newer).locator('.mod-badge', { hasText: resolved[1].result.status.toUpperCase() }).waitFor();
    assert.equal(await opened.locator('.task-card button', { hasText: 'Approve Once' }).count(), 0);
  });
});

describe('a streamed reply', () => {
  const suite = withBridge(async (home) => {
    await installBrain(home);
    // The stand-in stalls after its second piece, long enough to look at the stream.
    home.env.TAVRIX_STANDIN_REPLY = `Hello ${MARKUP} from the stand-in`;
    home.env.TAVRIX_STANDIN_STALL_MS = '2500';
    home.env.TAVRIX_STANDIN_STALL_AFTER = '2';
  });

  test('tokens show while the reply stalls and the final reply replaces them', async () => {
    const { page } = await open(suite.bridge);
    await waitUntil(async () => (await invoke(page, 'get_snapshot')).brain.running, { timeout: 60000, what: 'the boot task' });
    const sent = recordCalls(page, 'send_command');
    await submit(page, 'hi, how are you today?');
    const streaming = page.locator('.msg-bubble', { has: page.locator('.msg-meta', { hasText: 'DOVRA TAVRIX // STREAMING...' }) });
    await page.waitForFunction(() => {
      const meta = [...document.querySelectorAll('.msg-meta')].find((m) => m.textContent === 'DOVRA TAVRIX // STREAMING...');
      return meta && meta.parentElement.querySelector('.msg-text').textContent.length > 0;
    });
    const partial = await streaming.locator('.msg-text').textContent();
    assert.ok(`Hello ${MARKUP} from the stand-in`.startsWith(partial), partial);
    assert.equal(sent.length, 0);
    await assertNoMarkupRan(page);
    await waitUntil(async () => sent.length === 1, { timeout: 60000, what: 'send_command' });
    await page.waitForFunction(() => ![...document.querySelectorAll('.msg-meta')].some((m) => m.textContent.includes('STREAMING')));
    const report = sent[0].result.task_report;
    assert.deepEqual(await lastBubble(page), {
      meta: caption(report),
      text: report.assistant_reply,
      trace: report.steps.length ? report.steps.map(stepLine).join('\n') : null,
    });
    assert.ok(report.first_token_ms != null);
    assert.equal(await orbText(page), 'READY FOR DIRECTIVE');
    await assertNoMarkupRan(page);
  });
});

async function assertNoMarkupRan(page) {
  assert.equal(await page.locator('#conversation-feed img, #conversation-feed script, #confirmation-banner img').count(), 0);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
}
