// The command view: the conversation, directives and their streamed replies, the confirmation
// banner, the voice output button, and the performance preference.
import { $, errorText, isPresent, upper } from './format.js';
import { attempt, failed, refreshSnapshot, setOrbState, showToast } from './frame.js';
import { rpc } from './shell-bridge.js';

// The one conversation the page sends as `sessionId`.
export const SESSION_ID = 'desktop-main';

let activeTaskAwaitingConfirmation = null;
let voiceOutputEnabled = true;
let activeStreamBubble = null;
// The voice of the last snapshot: the voice output button keeps it when it switches speech on or
// off (the voice picked in the device actions view stays chosen).
let lastSelectedVoice = 'Samantha';

function stepLine(step) {
  const n = Number(step.index) + 1;
  const status = String(step.status ?? '').toUpperCase();
  const summary = step.output_summary ? step.output_summary : step.description;
  return `${n}. [${status}] ${step.tool}: ${summary}`;
}

// Adds one bubble at the end of the feed; answers its text element.
export function appendMessage(role, text, caption, steps) {
  const feed = $('conversation-feed');
  if (!feed) return null;
  const bubble = document.createElement('div');
  bubble.className = `msg-bubble ${role === 'user' ? 'user' : 'assistant'}`;
  if (caption) {
    const meta = document.createElement('div');
    meta.className = 'msg-meta';
    meta.textContent = String(caption);
    bubble.appendChild(meta);
  }
  const body = document.createElement('div');
  body.className = 'msg-text';
  body.textContent = text === undefined || text === null ? '' : String(text);
  bubble.appendChild(body);
  if (Array.isArray(steps) && steps.length > 0) {
    const trace = document.createElement('div');
    trace.className = 'step-trace';
    trace.textContent = steps.map(stepLine).join('\n');
    bubble.appendChild(trace);
  }
  feed.appendChild(bubble);
  feed.scrollTop = feed.scrollHeight;
  return body;
}

// The voice output button and the voice it keeps, from every snapshot.
export function paintVoiceOutput(snapshot) {
  voiceOutputEnabled = Boolean(snapshot.voice && snapshot.voice.enabled);
  if (snapshot.voice && typeof snapshot.voice.selected_voice === 'string') {
    lastSelectedVoice = snapshot.voice.selected_voice;
  }
  const btn = $('voice-toggle-btn');
  if (!btn) return;
  btn.textContent = voiceOutputEnabled ? 'Voice Output: ON' : 'Voice Output: OFF';
  btn.classList.toggle('active', voiceOutputEnabled);
}

// Each "chat-token" event: one piece of the reply being streamed.
export function onChatToken(event) {
  const token = event ? event.payload : undefined;
  if (typeof token !== 'string' || !activeStreamBubble) return;
  activeStreamBubble.textContent += token;
  const feed = $('conversation-feed');
  if (feed) feed.scrollTop = feed.scrollHeight;
}

function reportCaption(report) {
  const ttft = isPresent(report.first_token_ms) ? ` • TTFT ${report.first_token_ms}ms` : '';
  return `${report.planning_source} • ${upper(report.status)}${ttft}`;
}

export function showConfirmation(report) {
  const pending = report.pending_confirmation;
  activeTaskAwaitingConfirmation = report.task_id;
  $('confirm-tool').textContent = `${pending.tool} (${pending.risk})`;
  $('confirm-preview').textContent = String(pending.preview ?? '');
  $('confirm-reason').textContent = String(pending.reason ?? '');
  $('confirmation-banner').classList.remove('hidden');
  // The banner takes its height from the feed, which had been scrolled to its end before: scroll
  // it to the end again once the banner is laid out (reading scrollHeight lays it out), so the
  // reply that asks for approval stays in view.
  const feed = $('conversation-feed');
  if (feed) feed.scrollTop = feed.scrollHeight;
}

function hideConfirmation() {
  activeTaskAwaitingConfirmation = null;
  $('confirmation-banner').classList.add('hidden');
}

const updatedAt = (report) => {
  const time = Date.parse(report.updated_at);
  return Number.isNaN(time) ? 0 : time;
};

// A task that still waits for the user's approval keeps its banner whenever the page opens: the
// page may have been reloaded, opened in a new window, or the task restored from its checkpoint
// after a restart. The most recently updated such task is shown (the task view lists them all).
// A banner a directive has shown meanwhile stays.
export async function showAwaitedConfirmation() {
  let tasks;
  try {
    tasks = await rpc('list_tasks');
  } catch (_) {
    return;
  }
  if (activeTaskAwaitingConfirmation) return;
  const waiting = (Array.isArray(tasks) ? tasks : []).filter(
    (t) => t && t.status === 'awaiting_confirmation' && t.pending_confirmation,
  );
  if (waiting.length === 0) return;
  showConfirmation(waiting.reduce((a, b) => (updatedAt(b) > updatedAt(a) ? b : a)));
  setOrbState('thinking', 'AWAITING USER AUTHORIZATION');
}

export async function submitCommand(text) {
  const directive = String(text ?? '').trim();
  if (!directive) return;
  appendMessage('user', directive, 'YOU');
  setOrbState('thinking', 'DOVRA TAVRIX BRAIN THINKING...');
  const streamText = appendMessage('assistant', '', 'DOVRA TAVRIX // STREAMING...');
  activeStreamBubble = streamText;
  const dropStream = () => {
    activeStreamBubble = null;
    if (streamText) streamText.parentElement.remove();
  };
  let outcome;
  try {
    outcome = await rpc('send_command', { sessionId: SESSION_ID, input: directive, speakReply: voiceOutputEnabled });
  } catch (err) {
    dropStream();
    appendMessage('assistant', `Execution Error: ${errorText(err)}`, 'ERROR');
    setOrbState('idle', 'ERROR');
    return;
  }
  dropStream();
  const o = outcome || {};
  const report = o.task_report;
  if (o.entered_standby === true) {
    appendMessage('assistant', 'Entering standby. Say "Zto MCQON PRQYAG" whenever you need me.', 'STANDBY');
    setOrbState('idle', 'STANDBY — SAY "ZTO MCQON PRQYAG"');
  } else if (report && typeof report === 'object') {
    appendMessage('assistant', report.assistant_reply, reportCaption(report), report.steps);
    if (report.pending_confirmation) {
      showConfirmation(report);
      setOrbState('thinking', 'AWAITING USER AUTHORIZATION');
    } else {
      hideConfirmation();
      setOrbState('idle', 'READY FOR DIRECTIVE');
    }
  } else if (o.wake_triggered === true) {
    appendMessage('assistant', 'DOVRA TAVRIX active and listening.', 'WAKE DETECTED');
    setOrbState('idle', 'AWAKE & READY');
  }
  await refreshSnapshot();
}

// Approves or rejects the step task `taskId` holds, with resolve_confirmation, and shows the
// result in the conversation (a failure as a notice). The banner, shown for this task, is hidden
// first, so that it cannot send the same answer again.
export async function resolveTaskConfirmation(taskId, approve, saveTrustRule) {
  if (activeTaskAwaitingConfirmation === taskId) hideConfirmation();
  setOrbState('thinking', approve ? 'EXECUTING CONFIRMED ACTION...' : 'CANCELLING...');
  let report;
  try {
    report = await rpc('resolve_confirmation', { sessionId: SESSION_ID, taskId, approve, saveTrustRule });
  } catch (err) {
    showToast(errorText(err));
    setOrbState('idle', 'ERROR');
    return;
  }
  const r = report || {};
  appendMessage('assistant', r.assistant_reply, `CONFIRMATION RESULT • ${upper(r.status)}`, r.steps);
  if (r.pending_confirmation) showConfirmation(r);
  setOrbState('idle', 'READY');
  await refreshSnapshot();
}

// The banner's buttons: the task id is forgotten before the call, so a second press sends
// nothing.
async function resolveConfirmation(approve, saveTrustRule) {
  if (!activeTaskAwaitingConfirmation) return;
  await resolveTaskConfirmation(activeTaskAwaitingConfirmation, approve, saveTrustRule);
}

async function toggleVoiceOutput() {
  const previous = voiceOutputEnabled;
  voiceOutputEnabled = !previous;
  const config = { enabled: voiceOutputEnabled, selected_voice: lastSelectedVoice, rate_wpm: 185 };
  if ((await attempt(() => rpc('update_voice_config', { config }))) === failed) {
    voiceOutputEnabled = previous;
    return;
  }
  await refreshSnapshot();
}

async function interruptAll() {
  if ((await attempt(() => rpc('interrupt_all'))) === failed) return;
  setOrbState('idle', 'INTERRUPTED & READY');
  showToast('Stopped speech & active generation immediately.');
}

// The performance selector shows the stored preference; it keeps "auto" when the call fails.
export async function showPerformancePreference() {
  try {
    const preference = await rpc('get_performance_preference');
    const select = $('perf-pref-select');
    if (select && preference) select.value = String(preference);
  } catch (_) {
    // The selector keeps "auto".
  }
}

async function changePerformancePreference(preference) {
  const chosen = await attempt(() => rpc('set_performance_preference', { preference }));
  if (chosen === failed) return;
  showToast(`Unified Brain routing preference: ${upper(chosen)}`);
}

export function bindCommandControls() {
  $('command-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const input = $('command-input');
    const text = input.value;
    input.value = '';
    submitCommand(text);
  });
  document.querySelectorAll('.quick-prompts .chip-btn').forEach((chip) => {
    chip.addEventListener('click', () => submitCommand(chip.dataset.directive));
  });
  $('confirm-approve-btn').addEventListener('click', () => resolveConfirmation(true, false));
  $('confirm-trust-btn').addEventListener('click', () => resolveConfirmation(true, true));
  $('confirm-reject-btn').addEventListener('click', () => resolveConfirmation(false, false));
  $('voice-toggle-btn').addEventListener('click', toggleVoiceOutput);
  $('stop-voice-btn').addEventListener('click', interruptAll);
  const select = $('perf-pref-select');
  select.addEventListener('change', () => changePerformancePreference(select.value));
}
