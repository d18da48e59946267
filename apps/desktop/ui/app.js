'use strict';

// ---------------------------------------------------------------------------------------------
// Page state (one instance per page load).
// ---------------------------------------------------------------------------------------------
const SESSION_ID = 'desktop-main';
let activeTaskAwaitingConfirmation = null;
let voiceOutputEnabled = true;
let activeStreamBubble = null;
let learningEnabled = true;
let isRecordingBrowserMic = false;
let mediaStream = null;
let audioCtx = null;
let pcmChunks = [];
let activeDownloadingId = null;
const activeDownloads = new Map();

const NOTICE_MS = 4500;

// Views register what they repaint from every snapshot (cards shown whether or not their view is
// open). Each painter gets the snapshot; a painter whose elements are absent does nothing.
const snapshotPainters = [];

// What opening a view loads: the name of its loader, or nothing.
const VIEW_LOADERS = {
  command: null,
  tasks: 'loadTasksView',
  models: 'loadModelsView',
  compat: 'loadCompatView',
  memory: 'loadMemoryView',
  integrations: 'loadVoicesDropdown',
  p2p: null,
  guard: 'loadGuardView',
};

// Badge, and when it shows "live".
const TELEMETRY = [
  ['BRAIN', (s) => Boolean(s.brain && s.brain.running)],
  ['EARS', (s) => Boolean(s.ears && s.ears.whisper_binary_found && s.ears.model_found)],
  ['VOICE', (s) => Boolean(s.voice && s.voice.enabled)],
  ['MEMORY', (s) => Boolean(s.memory && s.memory.encrypted_at_rest)],
  ['HANDS', () => true],
  ['WEB', (s) => s.operating_mode !== 'offline'],
  ['AGENT', () => true],
  ['CONNECT', (s) => Boolean(s.connect && s.connect.node_running)],
  ['GUARD', (s) => Boolean(s.audit_chain_valid)],
];

// ---------------------------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------------------------
const $ = (id) => document.getElementById(id);

// The text of a failure: the shell rejects with a plain string, fetch failures are errors.
function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// Escapes a value for a card built from markup.
function escapeHtml(value) {
  return String(value ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function callIfDefined(name, ...args) {
  const fn = name ? globalThis[name] : null;
  return typeof fn === 'function' ? fn(...args) : undefined;
}

// The shell's global object, when the page runs inside it (or the bridge's stand-in).
function shellObject() {
  const shell = globalThis.__TAVRIX__;
  return shell && typeof shell === 'object' ? shell : null;
}

// ---------------------------------------------------------------------------------------------
// Command bridge
// ---------------------------------------------------------------------------------------------
async function rpc(cmd, args) {
  const payload = args === undefined || args === null ? {} : args;
  const shell = shellObject();
  if (shell && shell.core && typeof shell.core.invoke === 'function') {
    return shell.core.invoke(cmd, payload);
  }
  const response = await fetch('/api/rpc', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ cmd, args: payload }),
  });
  const data = await response.json();
  const failure = data !== null && typeof data === 'object' ? data.error : undefined;
  if (!response.ok || failure) {
    throw new Error(failure ? String(failure) : 'RPC call failed');
  }
  return data;
}

// ---------------------------------------------------------------------------------------------
// Notices, orb, conversation
// ---------------------------------------------------------------------------------------------
function showToast(msg) {
  const area = $('toast-area');
  if (!area) return;
  const toast = document.createElement('div');
  toast.className = 'toast';
  toast.textContent = String(msg);
  area.appendChild(toast);
  setTimeout(() => toast.remove(), NOTICE_MS);
}

function setOrbState(state, label) {
  const orb = $('tavrix-orb');
  if (orb) {
    orb.classList.remove('idle', 'listening', 'thinking');
    orb.classList.add(state);
  }
  const line = $('orb-state-text');
  if (line) line.textContent = String(label);
}

function stepLine(step) {
  const n = Number(step.index) + 1;
  const status = String(step.status ?? '').toUpperCase();
  const summary = step.output_summary ? step.output_summary : step.description;
  return `${n}. [${status}] ${step.tool}: ${summary}`;
}

// Adds one bubble at the end of the feed; answers its text element.
function appendMessage(role, text, caption, steps) {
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

// ---------------------------------------------------------------------------------------------
// Snapshot
// ---------------------------------------------------------------------------------------------
function paintModes(mode) {
  document.querySelectorAll('.mode-btn').forEach((btn) => {
    btn.classList.toggle('active', btn.dataset.mode === mode);
  });
}

function paintAwake(awake) {
  const badge = $('awake-badge');
  if (!badge) return;
  badge.textContent = awake ? 'AWAKE' : 'STANDBY';
  badge.classList.toggle('awake', Boolean(awake));
  badge.classList.toggle('standby', !awake);
}

function paintBrain(brain) {
  const dot = $('brain-dot');
  const label = $('brain-status-label');
  const b = brain || {};
  let text;
  if (b.running) {
    text = `BRAIN: ${b.active_model_name || b.active_model_id || 'ONLINE'}`;
  } else if (b.binary_found) {
    text = 'BRAIN: CLICK TO BOOT';
  } else {
    text = 'BRAIN: NO BINARY';
  }
  if (dot) dot.classList.toggle('ok', Boolean(b.running));
  if (label) label.textContent = text;
}

function paintTelemetry(snapshot) {
  const grid = $('telemetry-grid');
  if (!grid) return;
  grid.replaceChildren(
    ...TELEMETRY.map(([name, live]) => {
      const badge = document.createElement('span');
      badge.className = live(snapshot) ? 'mod-badge live' : 'mod-badge';
      badge.textContent = name;
      return badge;
    }),
  );
}

function paintVoiceButton(enabled) {
  const btn = $('voice-toggle-btn');
  if (!btn) return;
  btn.textContent = enabled ? 'Voice Output: ON' : 'Voice Output: OFF';
  btn.classList.toggle('active', enabled);
}

async function refreshSnapshot() {
  let snapshot;
  try {
    snapshot = await rpc('get_snapshot');
  } catch (err) {
    showToast(errorText(err));
    return null;
  }
  const s = snapshot || {};
  paintModes(s.operating_mode);
  paintAwake(s.active_awake);
  paintBrain(s.brain);
  paintTelemetry(s);
  voiceOutputEnabled = Boolean(s.voice && s.voice.enabled);
  paintVoiceButton(voiceOutputEnabled);
  for (const paint of snapshotPainters) {
    try {
      paint(s);
    } catch (err) {
      console.error(err);
    }
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Header and navigation
// ---------------------------------------------------------------------------------------------
async function switchMode(mode) {
  try {
    await rpc('set_operating_mode', { mode });
  } catch (err) {
    showToast(errorText(err));
    return;
  }
  showToast(`Operating Mode switched to ${String(mode).toUpperCase()}`);
  await refreshSnapshot();
}

async function toggleBrain() {
  let snapshot;
  try {
    snapshot = await rpc('get_snapshot');
  } catch (err) {
    showToast(errorText(err));
    return;
  }
  if (snapshot && snapshot.brain && snapshot.brain.running) {
    try {
      await rpc('stop_local_brain');
    } catch (err) {
      showToast(errorText(err));
      return;
    }
    showToast('Local LLM server stopped.');
  } else {
    setOrbState('thinking', 'BOOTING LOCAL LLAMA.CPP...');
    try {
      await rpc('start_local_brain');
      showToast('Local llama-server online.');
    } catch (err) {
      showToast(errorText(err));
    }
    setOrbState('idle', 'READY');
  }
  await refreshSnapshot();
}

async function openView(key) {
  document.querySelectorAll('.nav-item').forEach((btn) => btn.classList.remove('active'));
  document.querySelectorAll('.view').forEach((view) => view.classList.remove('active'));
  const button = document.querySelector(`.nav-item[data-view="${key}"]`);
  if (button) button.classList.add('active');
  const view = $(`view-${key}`);
  if (view) view.classList.add('active');
  const loader = VIEW_LOADERS[key];
  if (loader) await callIfDefined(loader);
}

// ---------------------------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------------------------
function onChatToken(event) {
  const token = event ? event.payload : undefined;
  if (typeof token !== 'string' || !activeStreamBubble) return;
  activeStreamBubble.textContent += token;
  const feed = $('conversation-feed');
  if (feed) feed.scrollTop = feed.scrollHeight;
}

function onDownloadProgress(event) {
  callIfDefined('updateDownloadUi', event ? event.payload : undefined);
}

function listenToEvents() {
  const shell = shellObject();
  if (!shell || !shell.event || typeof shell.event.listen !== 'function') return;
  shell.event.listen('model-download-progress', onDownloadProgress);
  shell.event.listen('chat-token', onChatToken);
}

// ---------------------------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------------------------
// Handlers of the later views attach themselves here.
const controlBinders = [];

function bindShellControls() {
  document.querySelectorAll('.mode-btn').forEach((btn) => {
    btn.addEventListener('click', () => switchMode(btn.dataset.mode));
  });
  const brain = $('brain-power-btn');
  if (brain) brain.addEventListener('click', toggleBrain);
  document.querySelectorAll('.nav-item').forEach((btn) => {
    btn.addEventListener('click', () => openView(btn.dataset.view));
  });
  for (const bind of controlBinders) bind();
}

// Marks the moment the first snapshot is on screen (read by the start-up benchmark).
function markFirstSnapshotPainted() {
  requestAnimationFrame(() =>
    requestAnimationFrame(() => performance.mark('tavrix-first-snapshot-painted')),
  );
}

async function startPage() {
  bindShellControls();
  listenToEvents();
  try {
    const preference = await rpc('get_performance_preference');
    const select = $('perf-pref-select');
    if (select && preference) select.value = String(preference);
  } catch (_) {
    // The selector keeps "auto".
  }
  await refreshSnapshot();
  markFirstSnapshotPainted();
  appendMessage(
    'assistant',
    'DOVRA TAVRIX initialized locally. Say "Zto Mcqon Prqyag" or enter a directive below.',
    'DOVRA TAVRIX LOCAL CORE READY',
  );
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', startPage);
} else {
  startPage();
}
