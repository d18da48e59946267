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
// The voice of the last snapshot: the voice output button keeps it when it switches speech on or
// off (the voice picked in the device actions view stays chosen).
let lastSelectedVoice = 'Samantha';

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

// The orb's rings turn in steps, ten a second, moved by one timer: a window painted on the
// CPU pays for every frame it paints, and WebKit renders at the display's rate for as long as a
// CSS animation runs, even one that moves in steps(). A turn of seconds still reads as motion at
// this pace. The rings stand still while nobody sees them: the orb off screen (another view
// open), the window hidden, minimised or not focused, or reduced motion asked for.
const ORB_STEPS_PER_SECOND = 10;
// Seconds per turn of the outer ring (clockwise) in each orb state, and of the inner ring
// (anticlockwise) in every state.
const ORB_OUTER_TURN_SECONDS = { idle: 7, listening: 1.4, thinking: 1 };
const ORB_INNER_TURN_SECONDS = 4.5;
const orbMotion = { onScreen: false, focused: true, timer: null, at: 0, outer: 0, inner: 0 };
const reducedMotion = window.matchMedia('(prefers-reduced-motion: reduce)');

function stepOrbRings() {
  const orb = $('tavrix-orb');
  const now = performance.now();
  const seconds = (now - orbMotion.at) / 1000;
  orbMotion.at = now;
  const state = Object.keys(ORB_OUTER_TURN_SECONDS).find((name) => orb.classList.contains(name)) ?? 'idle';
  orbMotion.outer = (orbMotion.outer + (360 * seconds) / ORB_OUTER_TURN_SECONDS[state]) % 360;
  orbMotion.inner = (orbMotion.inner - (360 * seconds) / ORB_INNER_TURN_SECONDS) % 360;
  orb.querySelector('.orb-ring.outer').style.transform = `rotate(${orbMotion.outer.toFixed(2)}deg)`;
  orb.querySelector('.orb-ring.inner').style.transform = `rotate(${orbMotion.inner.toFixed(2)}deg)`;
}

function updateOrbMotion() {
  const seen = orbMotion.onScreen && orbMotion.focused && document.visibilityState === 'visible';
  const turning = seen && !reducedMotion.matches;
  if (turning && orbMotion.timer === null) {
    orbMotion.at = performance.now();
    orbMotion.timer = setInterval(stepOrbRings, 1000 / ORB_STEPS_PER_SECOND);
  } else if (!turning && orbMotion.timer !== null) {
    clearInterval(orbMotion.timer);
    orbMotion.timer = null;
  }
}

function watchOrbMotion() {
  const orb = $('tavrix-orb');
  if (!orb) return;
  orbMotion.focused = document.hasFocus();
  new IntersectionObserver((entries) => {
    orbMotion.onScreen = entries[entries.length - 1].isIntersecting;
    updateOrbMotion();
  }).observe(orb);
  for (const [event, focused] of [['focus', true], ['blur', false]]) {
    window.addEventListener(event, () => {
      orbMotion.focused = focused;
      updateOrbMotion();
    });
  }
  document.addEventListener('visibilitychange', updateOrbMotion);
  reducedMotion.addEventListener('change', updateOrbMotion);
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
  if (s.voice && typeof s.voice.selected_voice === 'string') lastSelectedVoice = s.voice.selected_voice;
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
  const p = event ? event.payload : undefined;
  if (!p || typeof p !== 'object') return;
  callIfDefined('updateDownloadUi', p.model_id, p.percent, p.downloaded_bytes, p.total_bytes);
}

function listenToEvents() {
  const shell = shellObject();
  if (!shell || !shell.event || typeof shell.event.listen !== 'function') return;
  shell.event.listen('model-download-progress', onDownloadProgress);
  shell.event.listen('chat-token', onChatToken);
}

// Handlers of the later views attach themselves here.
const controlBinders = [];

// ---------------------------------------------------------------------------------------------
// Building blocks of the views: every value goes in as text.
// ---------------------------------------------------------------------------------------------
function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function actionButton(caption, classes, onClick) {
  const btn = el('button', classes ? `action-btn ${classes}` : 'action-btn', caption);
  btn.type = 'button';
  if (onClick) btn.addEventListener('click', onClick);
  return btn;
}

function badge(text, live) {
  return el('span', live ? 'mod-badge live' : 'mod-badge', text);
}

function emptyCard(text) {
  return el('div', 'panel-card empty-card', text);
}

const isPresent = (value) => value !== undefined && value !== null;
const flagText = (value) => (value === true ? 'true' : 'false');
const joined = (list, separator) => (Array.isArray(list) ? list.map(String).join(separator) : '');
const upper = (value) => String(value ?? '').toUpperCase();

// Runs `call`; on failure shows its error text and answers `failed`.
const failed = Symbol('failed');
async function attempt(call) {
  try {
    return await call();
  } catch (err) {
    showToast(errorText(err));
    return failed;
  }
}

// ---------------------------------------------------------------------------------------------
// Command view: directives, streaming, confirmation
// ---------------------------------------------------------------------------------------------
function reportCaption(report) {
  const ttft = isPresent(report.first_token_ms) ? ` • TTFT ${report.first_token_ms}ms` : '';
  return `${report.planning_source} • ${upper(report.status)}${ttft}`;
}

function showConfirmation(report) {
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

async function submitCommand(text) {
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

async function resolveConfirmation(approve, saveTrustRule) {
  if (!activeTaskAwaitingConfirmation) return;
  const taskId = activeTaskAwaitingConfirmation;
  hideConfirmation();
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

async function changePerformancePreference(preference) {
  const chosen = await attempt(() => rpc('set_performance_preference', { preference }));
  if (chosen === failed) return;
  showToast(`Unified Brain routing preference: ${upper(chosen)}`);
}

controlBinders.push(() => {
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
});

// ---------------------------------------------------------------------------------------------
// Voice capture: push-to-talk in the page, five seconds through the helper
// ---------------------------------------------------------------------------------------------
const PTT_BLOCK_FRAMES = 4096;
const PTT_RATE = 16000;
// Base64 is built from slices of this many bytes: one spread of a long recording would overflow
// the stack.
const BASE64_SLICE = 0x8000;

function bytesToBase64(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += BASE64_SLICE) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + BASE64_SLICE));
  }
  return btoa(binary);
}

function encodeFloatChunksToWavBase64(chunks, sampleRate) {
  let n = 0;
  for (const chunk of chunks) n += chunk.length;
  const bytes = new Uint8Array(44 + 2 * n);
  const view = new DataView(bytes.buffer);
  const ascii = (offset, text) => {
    for (let i = 0; i < text.length; i += 1) view.setUint8(offset + i, text.charCodeAt(i));
  };
  ascii(0, 'RIFF');
  view.setUint32(4, 36 + 2 * n, true);
  ascii(8, 'WAVE');
  ascii(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, 2 * sampleRate, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, 'data');
  view.setUint32(40, 2 * n, true);
  let offset = 44;
  for (const chunk of chunks) {
    for (let i = 0; i < chunk.length; i += 1) {
      let x = Number(chunk[i]);
      if (Number.isNaN(x)) x = 0;
      x = Math.min(1, Math.max(-1, x));
      view.setInt16(offset, Math.trunc(x < 0 ? x * 32768 : x * 32767), true);
      offset += 2;
    }
  }
  return bytesToBase64(bytes);
}

function releaseCapture(stream, context) {
  if (stream) stream.getTracks().forEach((track) => track.stop());
  if (context && context.state !== 'closed') context.close().catch(() => {});
}

async function startBrowserMic() {
  let stream = null;
  let context = null;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    context = new AudioContext({ sampleRate: PTT_RATE });
    const source = context.createMediaStreamSource(stream);
    const node = context.createScriptProcessor(PTT_BLOCK_FRAMES, 1, 1);
    const ownContext = context;
    node.onaudioprocess = (event) => {
      // Blocks of a replaced or stopped capture are not part of the recording.
      if (!isRecordingBrowserMic || audioCtx !== ownContext) return;
      pcmChunks.push(new Float32Array(event.inputBuffer.getChannelData(0)));
    };
    source.connect(node);
    node.connect(context.destination);
  } catch (_) {
    releaseCapture(stream, context);
    showToast('Mic permission blocked or unavailable; use macOS Helper Mic button or text bar.');
    return;
  }
  // A start that finished while another recording runs replaces it: that one's microphone and
  // context are released, so only one stream feeds the recording.
  if (isRecordingBrowserMic) releaseCapture(mediaStream, audioCtx);
  mediaStream = stream;
  audioCtx = context;
  pcmChunks = [];
  isRecordingBrowserMic = true;
  $('mic-browser-btn').textContent = 'Stop & Transcribe (Whisper.cpp)';
  setOrbState('listening', 'RECORDING AUDIO LOCALLY...');
}

async function stopBrowserMic() {
  isRecordingBrowserMic = false;
  $('mic-browser-btn').textContent = 'Push-to-Talk (Mic -> Whisper)';
  if (mediaStream) mediaStream.getTracks().forEach((track) => track.stop());
  const rate = audioCtx ? audioCtx.sampleRate : PTT_RATE;
  const wavBase64 = encodeFloatChunksToWavBase64(pcmChunks, rate);
  if (audioCtx && audioCtx.state !== 'closed') audioCtx.close().catch(() => {});
  setOrbState('thinking', 'TRANSCRIBING VIA WHISPER.CPP...');
  let result;
  try {
    result = await rpc('transcribe_audio_base64', { wavBase64 });
  } catch (err) {
    showToast(errorText(err));
    setOrbState('idle', 'ERROR');
    return;
  }
  const text = result && typeof result.text === 'string' ? result.text : '';
  if (text.trim()) {
    await submitCommand(text);
  } else {
    showToast('No speech detected (VAD energy gate).');
    setOrbState('idle', 'READY');
  }
}

function toggleBrowserMic() {
  return isRecordingBrowserMic ? stopBrowserMic() : startBrowserMic();
}

async function captureNativeMic() {
  setOrbState('listening', 'CAPTURING 5 SECONDS VIA NATIVE HELPER MIC...');
  let result;
  try {
    result = await rpc('record_and_transcribe_mic', { seconds: 5 });
  } catch (err) {
    showToast(errorText(err));
    setOrbState('idle', 'READY');
    return;
  }
  const text = result && typeof result.text === 'string' ? result.text : '';
  if (text.trim()) {
    await submitCommand(text);
  } else {
    showToast('Captured audio contained silence or no recognizable speech.');
    setOrbState('idle', 'READY');
  }
}

controlBinders.push(() => {
  $('mic-browser-btn').addEventListener('click', toggleBrowserMic);
  $('tavrix-orb').addEventListener('click', toggleBrowserMic);
  $('mic-native-btn').addEventListener('click', captureNativeMic);
});
// ---------------------------------------------------------------------------------------------
// Model manager view
// ---------------------------------------------------------------------------------------------
const MIB = 1048576;
// The parts of each model card on screen, by model id (rebuilt with the cards).
let modelCards = new Map();
// The rows of the last list_models, for the download dialog.
let modelRows = [];

const mbText = (bytes) => ((Number(bytes) || 0) / MIB).toFixed(1);

function downloadCaption(percent) {
  return percent >= 99.9 ? 'Encrypting Vault...' : `Downloading ${percent.toFixed(0)}%`;
}

function setButtonDisabled(btn, disabled) {
  btn.disabled = disabled;
  btn.classList.toggle('disabled', disabled);
}

function updateDownloadUi(modelId, percent, downloadedBytes, totalBytes, label) {
  const pct = typeof percent === 'number' && Number.isFinite(percent) ? Math.min(100, Math.max(0, percent)) : 0;
  let text = label;
  if (!text) {
    if (pct >= 99.9) {
      text = `Verifying SHA-256 & encrypting ${modelId} into vault...`;
    } else {
      const total = isPresent(totalBytes) && Number(totalBytes) !== 0 ? ` / ${mbText(totalBytes)} MB` : '';
      text = `Downloading ${modelId}: ${mbText(downloadedBytes)}${total} (${pct.toFixed(1)}%)`;
    }
  }
  activeDownloads.set(modelId, {
    percent: pct,
    downloaded_bytes: downloadedBytes,
    total_bytes: totalBytes,
    label: text,
  });
  $('download-progress-bar').classList.remove('hidden');
  $('download-progress-fill').style.width = `${pct.toFixed(1)}%`;
  $('download-progress-text').textContent = text;
  const card = modelCards.get(modelId);
  if (!card) return;
  if (card.progress) {
    card.progress.box.classList.remove('hidden');
    card.progress.label.textContent = text;
    card.progress.fill.style.width = `${pct.toFixed(1)}%`;
  }
  if (card.download) {
    setButtonDisabled(card.download, true);
    card.download.textContent = downloadCaption(pct);
  }
}

function hideCardProgress(modelId) {
  const card = modelCards.get(modelId);
  if (card && card.progress) card.progress.box.classList.add('hidden');
}

function hideDownloadBarWhenIdle() {
  if (activeDownloads.size === 0) $('download-progress-bar').classList.add('hidden');
}

function downloadDialogText(row) {
  const peak = Math.round(Number(row.storage_mb) * 2 + 128);
  return [
    'Approve DOVRA TAVRIX Model Download?',
    '',
    `Model: ${row.name} (${row.version})`,
    `Download Size: ${row.storage_mb} MiB`,
    `Temporary Disk Needed During Encryption: ~${peak} MiB`,
    'SHA-256 Verification & ChaCha20-Poly1305 Vault Sealing: Enabled',
    'Wi-Fi recommended for large downloads.',
    '',
    'Proceed with download?',
  ].join('\n');
}

async function startDownload(modelId, button) {
  if (activeDownloads.has(modelId)) {
    showToast(`${modelId} is already downloading — track progress in the bar above.`);
    return;
  }
  const row = modelRows.find((r) => r.id === modelId);
  if (row && !window.confirm(downloadDialogText(row))) {
    showToast('Model download cancelled before starting.');
    return;
  }
  activeDownloadingId = modelId;
  setButtonDisabled(button, true);
  button.textContent = 'Connecting...';
  updateDownloadUi(modelId, 0, 0, row ? row.download_bytes : null, `Connecting & streaming ${modelId}...`);
  let reload = null;
  try {
    await rpc('download_model', { modelId });
    showToast(`Downloaded, verified SHA-256 & encrypted ${modelId}`);
    activeDownloads.delete(modelId);
    reload = loadModelsView();
  } catch (err) {
    showToast(errorText(err));
    activeDownloads.delete(modelId);
    hideCardProgress(modelId);
    // The card may have been rebuilt while the download ran.
    const card = modelCards.get(modelId);
    const current = card && card.download ? card.download : button;
    setButtonDisabled(current, false);
    current.textContent = 'Download & Encrypt';
  }
  activeDownloads.delete(modelId);
  if (activeDownloadingId === modelId) {
    const next = activeDownloads.keys().next();
    activeDownloadingId = next.done ? null : next.value;
  }
  hideDownloadBarWhenIdle();
  if (reload) await reload;
}

async function pauseActiveDownload() {
  const modelId = activeDownloadingId;
  if (!modelId) return;
  if ((await attempt(() => rpc('pause_download', { modelId }))) === failed) return;
  showToast(`Pausing ${modelId} (partial bytes preserved for HTTP Range resume)...`);
}

async function cancelActiveDownload() {
  const modelId = activeDownloadingId;
  if (!modelId) return;
  if ((await attempt(() => rpc('cancel_download', { modelId, wipePartial: true }))) === failed) return;
  showToast(`Cancelled ${modelId}.`);
  activeDownloads.delete(modelId);
  hideCardProgress(modelId);
  hideDownloadBarWhenIdle();
}

async function activateModel(modelId) {
  setOrbState('thinking', `ACTIVATING ${upper(modelId)}...`);
  try {
    await rpc('select_model', { modelId });
    showToast(`Activated ${modelId}`);
    await refreshSnapshot();
    await loadModelsView();
  } catch (err) {
    showToast(errorText(err));
  }
  setOrbState('idle', 'READY');
}

async function deactivateModel(modelId) {
  if ((await attempt(() => rpc('deactivate_model', { modelId }))) === failed) return;
  showToast(`Deactivated ${modelId} & wiped temporary runtime cache.`);
  await refreshSnapshot();
  await loadModelsView();
}

async function sealModel(modelId) {
  showToast(`Encrypting ${modelId} into AEAD vault...`);
  const sealed = await attempt(() => rpc('seal_model_encrypted', { modelId, removePlaintext: false }));
  if (sealed === failed) return;
  const s = sealed || {};
  showToast(`Sealed (${s.key_backend}): ${s.package_path}`);
  await loadModelsView();
}

async function verifyModel(modelId) {
  showToast(`Verifying AEAD vault & SHA-256 for ${modelId}...`);
  const result = await attempt(() => rpc('verify_model_integrity', { modelId }));
  if (result === failed) return;
  const r = result || {};
  const verdict = r.matches === true ? 'VERIFIED OK' : 'TAMPER / MISMATCH!';
  const kind = r.encrypted_vault === true ? 'AEAD .tvm' : 'Plaintext';
  showToast(`${r.model_id}: ${verdict} (${kind} | ${String(r.actual_sha256 ?? '').slice(0, 14)}...)`);
}

async function checkModelUpdate(modelId) {
  const result = await attempt(() => rpc('check_model_updates', { modelId }));
  if (result === failed) return;
  const r = result || {};
  showToast(`${r.model_id}: ${r.status}`);
}

async function deleteModel(modelId) {
  if ((await attempt(() => rpc('delete_model', { modelId }))) === failed) return;
  showToast(`Deleted local vault & weights for ${modelId}`);
  await loadModelsView();
}

async function sealLegacyModels() {
  const rows = await attempt(() => rpc('list_models'));
  if (rows === failed) return;
  let count = 0;
  for (const row of Array.isArray(rows) ? rows : []) {
    if (!row.installed || row.encrypted_vault) continue;
    const sealed = await attempt(() => rpc('seal_model_encrypted', { modelId: row.id, removePlaintext: false }));
    if (sealed === failed) return;
    count += 1;
  }
  showToast(count !== 0 ? `Encrypted ${count} local model(s) into TVRX vault.` : 'All installed models are already sealed.');
  await loadModelsView();
}

function paintHardwareCard(snapshot) {
  const hw = snapshot.hardware || {};
  const brain = snapshot.brain || {};
  const config = hw.inference_config || {};
  const first = el('div', 'card-row');
  first.append(
    el('span', 'card-strong', `Device Profile: ${hw.device_class} · ${hw.cpu_brand}`),
    badge(`Keystore: ${brain.key_backend}`, false),
  );
  $('hardware-card').replaceChildren(
    first,
    el(
      'div',
      'card-line',
      `RAM: ${hw.total_ram_mb} MB total / ${hw.available_ram_mb} MB free | Cores: ${hw.physical_cores} phys | ` +
        `Optimal Tier: ${hw.recommended_tier} | Ctx: ${config.context_size}`,
    ),
    el('div', 'muted', hw.notes),
  );
}

function modelState(row) {
  if (!row.installed) return 'Not Installed';
  return row.encrypted_vault ? 'Encrypted Vault (.tvm)' : 'Installed (Unsealed)';
}

function modelCard(row) {
  const id = row.id;
  const card = el('div', 'panel-card model-card');
  const head = el('div', 'card-row');
  head.append(el('span', 'card-title', row.name));
  if (row.recommended) head.append(badge('RECOMMENDED', true));
  head.append(row.active ? badge('ACTIVE', true) : badge(upper(row.speed_profile), false));
  card.append(
    head,
    el('div', 'card-line', `Role: ${row.role_label} | Version: ${row.version}`),
    el('div', 'card-line', `Download Size: ${row.storage_mb} MiB | Required RAM: ${row.estimated_ram_mb} MB`),
    el('div', 'card-line', `Compatibility: ${upper(row.compatibility)} | Status: ${modelState(row)}`),
    el('div', 'card-line', `Platforms: ${joined(row.supported_platforms, ', ')}`),
    el('div', 'muted', row.description),
  );
  const download = activeDownloads.get(id);
  const box = el('div', download ? 'card-dl-progress' : 'card-dl-progress hidden');
  const label = el('div', 'card-dl-label', download && download.label ? download.label : 'Connecting...');
  const track = el('div', 'progress-track');
  const fill = el('div', 'progress-fill');
  fill.style.width = `${(download ? download.percent : 0).toFixed(1)}%`;
  track.append(fill);
  box.append(label, track);
  card.append(box);
  const parts = { progress: { box, label, fill }, download: null };
  const actions = el('div', 'card-actions');
  if (row.installed) {
    actions.append(
      row.active
        ? actionButton('Deactivate', '', () => deactivateModel(id))
        : actionButton('Activate', 'primary', () => activateModel(id)),
    );
    if (!row.encrypted_vault) actions.append(actionButton('Encrypt Vault', 'primary', () => sealModel(id)));
    actions.append(
      actionButton('Verify Vault', '', () => verifyModel(id)),
      actionButton('Check Update', '', () => checkModelUpdate(id)),
      actionButton('Delete', 'danger', () => deleteModel(id)),
    );
  } else {
    const btn = actionButton('Download & Encrypt', 'primary');
    btn.addEventListener('click', () => startDownload(id, btn));
    if (download) {
      setButtonDisabled(btn, true);
      btn.textContent = `Downloading ${download.percent.toFixed(0)}%`;
    }
    parts.download = btn;
    actions.append(btn, actionButton('Check Availability', '', () => checkModelUpdate(id)));
  }
  card.append(actions);
  modelCards.set(id, parts);
  return card;
}

function legalBlock(entry) {
  const p = entry.provenance || {};
  const block = el('div', 'legal-block');
  const sha = entry.expected_sha256 ? entry.expected_sha256 : 'N/A';
  block.append(
    el('div', '', `${entry.dovra_tavrix_name} (v${entry.version}) — Foundation: ${p.foundation_name} | Architecture: ${p.architecture}`),
    el('div', '', `Copyright: ${p.copyright_holder} | License: ${p.license} | Quantization: ${p.quantization}`),
    el('div', '', `Tokenizer: ${p.tokenizer_vocab} | Repo: ${p.source_repo}`),
    el('div', '', `Expected SHA-256: ${sha}`),
  );
  return block;
}

async function loadLegalNotices() {
  let notices;
  try {
    notices = await rpc('get_legal_notices');
  } catch (_) {
    return; // the box keeps what it shows
  }
  if (!notices || !Array.isArray(notices.models)) return;
  $('legal-notices-content').replaceChildren(
    el('p', 'legal-note', notices.proprietary_license_note),
    ...notices.models.map(legalBlock),
  );
}

async function loadModelsView() {
  const snapshot = await attempt(() => rpc('get_snapshot'));
  if (snapshot === failed) return;
  paintHardwareCard(snapshot || {});
  const rows = await attempt(() => rpc('list_models'));
  if (rows === failed) return;
  modelRows = Array.isArray(rows) ? rows : [];
  modelCards = new Map();
  $('models-grid').replaceChildren(...modelRows.map(modelCard));
  await loadLegalNotices();
}

controlBinders.push(() => {
  $('seal-all-btn').addEventListener('click', sealLegacyModels);
  $('refresh-models-btn').addEventListener('click', loadModelsView);
  $('download-pause-btn').addEventListener('click', pauseActiveDownload);
  $('download-cancel-btn').addEventListener('click', cancelActiveDownload);
});
// ---------------------------------------------------------------------------------------------
// Task view
// ---------------------------------------------------------------------------------------------
function taskStepLine(step) {
  const summary = step.output_summary ? step.output_summary : step.description;
  return `${Number(step.index) + 1}. [${step.status}] ${step.tool} — verified=${flagText(step.verified)} — ${summary}`;
}

function taskCard(report) {
  const card = el('div', 'panel-card task-card');
  const head = el('div', 'card-row');
  head.append(el('strong', 'task-instruction', report.instruction));
  if (report.recovered_from_restart) head.append(badge('RECOVERED', false));
  head.append(badge(isPresent(report.priority) ? upper(report.priority) : 'NORMAL', false));
  const progress = isPresent(report.progress_percent) ? report.progress_percent : 100;
  head.append(badge(`${upper(report.status)} (${progress}%)`, true));
  if (report.status === 'running' || report.status === 'awaiting_confirmation') {
    head.append(actionButton('Cancel', 'danger', () => cancelTask(report.task_id)));
  }
  const note = isPresent(report.routing_note) && report.routing_note !== '' ? ` | ${report.routing_note}` : '';
  card.append(head, el('div', 'card-line', `Planner: ${report.planning_source} | Mode: ${upper(report.operating_mode)}${note}`));
  if (Array.isArray(report.steps) && report.steps.length > 0) {
    card.append(el('div', 'step-trace', report.steps.map(taskStepLine).join('\n')));
  }
  return card;
}

async function loadTasksView() {
  const tasks = await attempt(() => rpc('list_tasks'));
  if (tasks === failed) return;
  const list = Array.isArray(tasks) ? tasks : [];
  $('tasks-list').replaceChildren(
    ...(list.length === 0 ? [emptyCard('No tasks executed in this session yet.')] : list.map(taskCard)),
  );
}

async function queueBackgroundTask() {
  const input = $('bg-task-input');
  const args = { sessionId: SESSION_ID, instruction: input.value, priority: $('bg-task-priority').value };
  if ((await attempt(() => rpc('enqueue_background_task', args))) === failed) return;
  input.value = '';
  showToast('Task queued in background — feel free to keep chatting.');
  await loadTasksView();
}

async function cancelTask(taskId) {
  if ((await attempt(() => rpc('cancel_task', { taskId }))) === failed) return;
  showToast('Task cancelled cleanly.');
  await loadTasksView();
}

controlBinders.push(() => {
  $('refresh-tasks-btn').addEventListener('click', loadTasksView);
  $('bg-task-form').addEventListener('submit', (event) => {
    event.preventDefault();
    queueBackgroundTask();
  });
});

// ---------------------------------------------------------------------------------------------
// Memory view
// ---------------------------------------------------------------------------------------------
const EXPORT_FILE_NAME = 'dovra-tavrix-memories-export.json';

function paintLearningButton() {
  const btn = $('learning-toggle-btn');
  btn.textContent = learningEnabled ? 'Learning: ON' : 'Learning: OFF';
  btn.classList.toggle('active', learningEnabled);
}

function patternCard(pattern) {
  const card = el('div', 'panel-card');
  const head = el('div', 'card-row');
  const approved = pattern.approved_automation === true;
  head.append(
    el('span', 'card-title', pattern.trigger_key),
    badge(`Repeated ${pattern.repeat_count}x · ${approved ? 'Approved Shortcut' : 'Suggestion Only'}`, approved),
  );
  card.append(head, el('div', 'muted', pattern.sample_instruction));
  return card;
}

function memoryCard(item) {
  const card = el('div', 'panel-card memory-card');
  const head = el('div', 'card-row');
  head.append(
    el('span', 'card-title', `[${item.category}] tags: ${item.tags}`),
    actionButton('Edit', '', () => editMemory(item)),
    actionButton('Delete', 'danger', () => deleteMemory(item.id)),
  );
  card.append(head, el('div', 'memory-content', item.content));
  return card;
}

async function loadMemoryView() {
  const snapshot = await attempt(() => rpc('get_snapshot'));
  if (snapshot === failed) return;
  const memory = snapshot && snapshot.memory ? snapshot.memory : {};
  learningEnabled = memory.learning_enabled !== false;
  paintLearningButton();
  try {
    const patterns = await rpc('list_learned_patterns');
    const list = Array.isArray(patterns) ? patterns : [];
    $('learned-patterns-list').replaceChildren(
      ...(list.length === 0
        ? [emptyCard('No repeated workflows learned yet. DOVRA TAVRIX learns only from user-approved activity when Learning is ON.')]
        : list.map(patternCard)),
    );
  } catch (_) {
    // The pattern list keeps what it shows.
  }
  const items = await attempt(() => rpc('list_memories', { limit: 40 }));
  if (items === failed) return;
  const list = Array.isArray(items) ? items : [];
  $('memories-list').replaceChildren(
    ...(list.length === 0
      ? [emptyCard('No memories saved yet. Add a personal memory above to store encrypted locally.')]
      : list.map(memoryCard)),
  );
}

async function editMemory(item) {
  const text = window.prompt('Edit encrypted memory content:', String(item.content ?? ''));
  if (text === null || !text.trim()) return;
  const args = { id: item.id, category: item.category, tags: item.tags, content: text.trim() };
  if ((await attempt(() => rpc('update_memory', args))) === failed) return;
  showToast('Memory re-encrypted and updated.');
  await loadMemoryView();
}

async function deleteMemory(id) {
  if ((await attempt(() => rpc('delete_memory', { id }))) === failed) return;
  await loadMemoryView();
  await refreshSnapshot();
}

async function addMemory() {
  const content = $('mem-content');
  const args = { category: $('mem-category').value, tags: $('mem-tags').value, content: content.value };
  if ((await attempt(() => rpc('add_memory', args))) === failed) return;
  content.value = '';
  await loadMemoryView();
  await refreshSnapshot();
  showToast('Memory encrypted and committed to SQLite.');
}

async function toggleLearning() {
  const previous = learningEnabled;
  learningEnabled = !previous;
  if ((await attempt(() => rpc('set_learning_enabled', { enabled: learningEnabled }))) === failed) {
    learningEnabled = previous;
    return;
  }
  showToast(learningEnabled ? 'DOVRA TAVRIX Learning Engine ENABLED.' : 'DOVRA TAVRIX Learning Engine DISABLED.');
  await loadMemoryView();
}

async function exportMemories() {
  const result = await attempt(() => rpc('export_memories_json'));
  if (result === failed) return;
  const blob = new Blob([JSON.stringify(result, null, 2)], { type: 'application/json' });
  const address = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = address;
  link.download = EXPORT_FILE_NAME;
  document.body.appendChild(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(address);
  showToast('Exported DOVRA TAVRIX memories JSON.');
}

async function clearHistory() {
  if ((await attempt(() => rpc('clear_history'))) === failed) return;
  $('conversation-feed').replaceChildren();
  showToast('Conversation history cleared.');
  await refreshSnapshot();
}

controlBinders.push(() => {
  $('learning-toggle-btn').addEventListener('click', toggleLearning);
  $('export-memories-btn').addEventListener('click', exportMemories);
  $('clear-history-btn').addEventListener('click', clearHistory);
  $('memory-add-form').addEventListener('submit', (event) => {
    event.preventDefault();
    addMemory();
  });
});

// ---------------------------------------------------------------------------------------------
// Device check
// ---------------------------------------------------------------------------------------------
function hardwareCard(title, ...lines) {
  const card = el('div', 'panel-card');
  card.append(el('div', 'card-title', title), ...lines.map((line) => el('div', 'card-line', line)));
  return card;
}

function gpuLines(gpus) {
  if (!Array.isArray(gpus) || gpus.length === 0) return ['CPU / Integrated Graphics'];
  return gpus.map((gpu) => {
    const memory = Number(gpu.vram_mb) !== 0 ? `${gpu.vram_mb} MB` : 'Shared';
    return `${gpu.name} (${memory} · ${gpu.api})`;
  });
}

function compatModelCard(model) {
  const card = el('div', 'panel-card');
  const head = el('div', 'card-row');
  head.append(el('span', 'card-title', model.model_name), badge(upper(model.status), model.supported === true));
  const min = (Number(model.min_device_ram_mb) / 1024).toFixed(0);
  const disk = (Number(model.disk_required_mb) / 1024).toFixed(1);
  card.append(
    head,
    el('div', 'card-line', `Peak Runtime RAM: ~${model.peak_runtime_ram_mb} MB | Min Device RAM: ${min} GB | Disk: ${disk} GB`),
    el('div', 'muted', model.reason),
  );
  return card;
}

async function loadCompatView(runLiveInference = false) {
  const live = runLiveInference === true;
  const level = $('compat-level-card');
  level.textContent = live
    ? 'Running real local hardware diagnostics, micro-benchmark, and live encrypted model inference verification...'
    : 'Running 100% local hardware diagnostics and safe compute/memory micro-benchmark...';
  let report;
  try {
    report = await rpc('check_device_compatibility', { runLiveInference: live });
  } catch (err) {
    level.textContent = `Compatibility check failed: ${errorText(err)}`;
    return;
  }
  const r = report || {};
  const bench = r.benchmark || {};
  const d = r.diagnostics || {};
  const badges = el('div', 'card-row');
  badges.append(
    r.offline_ai_supported === true ? badge('OFFLINE AI: SUPPORTED', true) : badge('OFFLINE AI: LIMITED', false),
    bench.inference_verified === true
      ? badge(`VERIFIED ${bench.verified_tokens_per_second} TOK/S`, true)
      : badge('MICRO-BENCHMARK ONLY', false),
  );
  level.replaceChildren(
    el('div', 'level-code', `COMPATIBILITY LEVEL ${r.level_code} // ${upper(r.verification_status)}`),
    el('h3', 'level-title', r.level_title),
    badges,
    el('div', 'muted', r.summary),
    el(
      'div',
      'card-line',
      `Recommended LLM: ${r.recommended_llm_id} | Recommended Speech: ${r.recommended_whisper_id} | ` +
        `Safe Micro-Benchmark: ${bench.cpu_gflops} GFLOPS, ${bench.memory_bandwidth_gbps} GB/s (${bench.duration_ms} ms)`,
    ),
  );
  const battery = isPresent(d.battery_percent) ? ` (${d.battery_percent}%)` : '';
  const npu = isPresent(d.npu) && d.npu !== '' ? d.npu : 'None detected';
  $('compat-hw-grid').replaceChildren(
    hardwareCard(
      'Processor & Compute',
      d.cpu_brand,
      `Arch: ${d.arch} | Cores: ${d.physical_cores}P / ${d.logical_cores}L | ISA: ${joined(d.cpu_features, ', ')}`,
    ),
    hardwareCard(
      'Memory & Storage',
      `RAM: ${(Number(d.total_ram_mb) / 1024).toFixed(1)} GB total (${(Number(d.available_ram_mb) / 1024).toFixed(1)} GB available)`,
      `Storage: ${d.available_storage_gb} GB free of ${d.total_storage_gb} GB`,
    ),
    hardwareCard(
      'GPU / NPU & Backends',
      ...gpuLines(d.gpus),
      `NPU: ${npu} | Backends: ${joined(d.supported_backends, ' · ')}`,
    ),
    hardwareCard('OS, Power & Thermals', d.os_version, `Power: ${d.power_source}${battery} | Thermal: ${d.thermal_state}`),
  );
  $('compat-models-grid').replaceChildren(...(Array.isArray(r.models) ? r.models : []).map(compatModelCard));
  $('compat-privacy-note').textContent =
    `${r.privacy_notice} (diagnostics_local_only=${flagText(d.diagnostics_local_only)}, ` +
    `telemetry_opt_in=${flagText(d.telemetry_opt_in)})`;
}

controlBinders.push(() => {
  $('compat-quick-btn').addEventListener('click', () => loadCompatView(false));
  $('compat-live-btn').addEventListener('click', () => loadCompatView(true));
});

// ---------------------------------------------------------------------------------------------
// Device actions (hands)
// ---------------------------------------------------------------------------------------------
const SHOWN_APPS = 14;

function renderOsCapabilities(snapshot) {
  const caps = snapshot.os_capabilities;
  if (!caps || typeof caps !== 'object') return;
  const apps = Array.isArray(caps.installed_apps_detected) ? caps.installed_apps_detected : [];
  $('os-capabilities-card').replaceChildren(
    el(
      'div',
      'card-line',
      `Platform: ${caps.platform} | Accessibility Trusted: ${flagText(caps.accessibility_trusted)} | ` +
        `Helper Available: ${flagText(caps.mac_helper_available)}`,
    ),
    el('div', 'card-line', `Detected Applications (${apps.length}): ${joined(apps.slice(0, SHOWN_APPS), ', ')}`),
    el('div', 'muted', joined(caps.limitations, ' ')),
  );
}
snapshotPainters.push(renderOsCapabilities);

async function requestAccessibility() {
  const trusted = await attempt(() => rpc('request_macos_accessibility'));
  if (trusted === failed) return;
  showToast(
    trusted === true
      ? 'macOS Accessibility permission trusted.'
      : 'No prompt on Linux — start Dovra Tavrix in an X11 session with XTEST.',
  );
  await refreshSnapshot();
}

// Opens the command view first, so its feed shows the directive at once; the result is not
// awaited.
function submitFromComposer(directive) {
  document.querySelector('.nav-item[data-view="command"]').click();
  submitCommand(directive);
}

function valueOr(id, fallback) {
  const value = $(id).value;
  return value.trim() === '' ? fallback : value;
}

async function loadVoicesDropdown() {
  let voices;
  try {
    voices = await rpc('list_voices');
  } catch (_) {
    return; // the selector keeps its options
  }
  const list = Array.isArray(voices) ? voices : [];
  $('voice-select').replaceChildren(
    ...list.map((voice) => {
      const option = el('option', '', `${voice.name} (${voice.locale}) — ${voice.backend}`);
      option.value = String(voice.id ?? '');
      return option;
    }),
  );
}

async function testSelectedVoice() {
  const config = { enabled: true, selected_voice: $('voice-select').value, rate_wpm: 185 };
  if ((await attempt(() => rpc('update_voice_config', { config }))) === failed) return;
  await attempt(() => rpc('speak_text', { text: 'Dovra Tavrix voice matrix initialized cleanly on local hardware.' }));
}

controlBinders.push(() => {
  $('request-ax-btn').addEventListener('click', requestAccessibility);
  $('wa-stage-btn').addEventListener('click', () => {
    const recipient = valueOr('wa-recipient', 'Tolvek');
    const message = valueOr('wa-message', 'On my way.');
    submitFromComposer(`Open WhatsApp and message ${recipient} that ${message}`);
  });
  $('org-scan-btn').addEventListener('click', () => {
    submitFromComposer(`Organize all the files in ${valueOr('org-path', '~/Desktop')}`);
  });
  $('voice-test-btn').addEventListener('click', testSelectedVoice);
});

// ---------------------------------------------------------------------------------------------
// Companion link
// ---------------------------------------------------------------------------------------------
function renderP2PStatus(snapshot) {
  const connect = snapshot.connect;
  if (!connect || typeof connect !== 'object') return;
  const addrs = Array.isArray(connect.listening_addrs) ? connect.listening_addrs : [];
  const peers = Array.isArray(connect.discovered_peers) ? connect.discovered_peers : [];
  $('p2p-status-card').replaceChildren(
    el('div', 'card-line', `Transport Stack: ${connect.transport_stack}`),
    el('div', 'card-line mono', `Local Peer ID: ${connect.local_peer_id}`),
    el(
      'div',
      'card-line',
      `Node Running: ${flagText(connect.node_running)} | Listening Addrs: ` +
        `${addrs.length > 0 ? joined(addrs, ', ') : 'None (Offline/Online mode)'}`,
    ),
    el(
      'div',
      'card-line',
      `Discovered LAN Peers (${peers.length}): ` +
        `${peers.length > 0 ? peers.map((peer) => String(peer.peer_id)).join(', ') : 'Scanning mDNS...'}`,
    ),
  );
}
snapshotPainters.push(renderP2PStatus);

async function enableP2P() {
  if ((await attempt(() => rpc('set_operating_mode', { mode: 'p2p' }))) === failed) return;
  await refreshSnapshot();
  showToast('DOVRA TAVRIX CONNECT P2P libp2p node started on LAN mDNS.');
}

controlBinders.push(() => {
  $('toggle-p2p-btn').addEventListener('click', enableP2P);
});

// ---------------------------------------------------------------------------------------------
// Guard
// ---------------------------------------------------------------------------------------------
function renderAuditStatus(snapshot) {
  const state = snapshot.audit_chain_valid === true ? 'VERIFIED VALID' : 'BROKEN';
  $('audit-status-card').textContent =
    `SHA-256 Audit Chain Integrity: ${state} (${snapshot.audit_entries_count} immutable entries)`;
}
snapshotPainters.push(renderAuditStatus);

function permissionCard(permission) {
  const card = el('div', 'panel-card');
  const head = el('div', 'card-row');
  const granted = permission.granted === true;
  head.append(
    el('code', 'scope', permission.scope),
    actionButton(granted ? 'GRANTED' : 'REVOKED', granted ? 'primary' : '', () => togglePermission(permission.scope, !granted)),
  );
  card.append(head, el('div', 'muted', permission.description));
  return card;
}

function auditCard(entry) {
  const card = el('div', 'panel-card audit-entry');
  card.append(
    el(
      'div',
      'card-line mono',
      `#${entry.id} [${entry.timestamp}] ${entry.module} :: ${entry.action} (${entry.scope} / ${entry.risk}) -> ${entry.outcome}`,
    ),
    el(
      'div',
      'muted mono',
      `hash: ${String(entry.entry_hash ?? '').slice(0, 20)}... prev: ${String(entry.prev_hash ?? '').slice(0, 12)}...`,
    ),
  );
  return card;
}

async function loadGuardView() {
  const permissions = await attempt(() => rpc('list_permissions'));
  if (permissions === failed) return;
  $('permissions-grid').replaceChildren(...(Array.isArray(permissions) ? permissions : []).map(permissionCard));
  const rules = await attempt(() => rpc('list_trust_rules'));
  if (rules === failed) return;
  const ruleList = Array.isArray(rules) ? rules : [];
  $('trust-rules-list').replaceChildren(
    ...(ruleList.length === 0
      ? [el('div', 'muted', 'No auto-trust rules defined (consequential actions always prompt).')]
      : ruleList.map((rule) =>
          el('div', 'card-line mono', `${rule.scope} -> pattern "${rule.target_pattern}" (max risk: ${rule.max_risk})`),
        )),
  );
  const logs = await attempt(() => rpc('list_audit_logs', { limit: 25 }));
  if (logs === failed) return;
  $('audit-logs-list').replaceChildren(...(Array.isArray(logs) ? logs : []).map(auditCard));
}

async function togglePermission(scope, granted) {
  if ((await attempt(() => rpc('set_permission', { scope, granted }))) === failed) return;
  await loadGuardView();
  await refreshSnapshot();
}

controlBinders.push(() => {
  $('refresh-guard-btn').addEventListener('click', async () => {
    await refreshSnapshot();
    await loadGuardView();
  });
});

// ---------------------------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------------------------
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
  watchOrbMotion();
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
