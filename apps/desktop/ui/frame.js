// What frames the views: the notices, the voice orb, the header (mode switch, brain button,
// awake badge), the telemetry box, and the snapshot refresh that repaints them.
import { $, errorText } from './format.js';
import { rpc } from './shell-bridge.js';

// ---------------------------------------------------------------------------------------------
// Notices
// ---------------------------------------------------------------------------------------------
const NOTICE_MS = 4500;

export function showToast(msg) {
  const area = $('toast-area');
  if (!area) return;
  const toast = document.createElement('div');
  toast.className = 'toast';
  toast.textContent = String(msg);
  area.appendChild(toast);
  setTimeout(() => toast.remove(), NOTICE_MS);
}

// Runs `call`; on failure shows its error text and answers `failed`.
export const failed = Symbol('failed');
export async function attempt(call) {
  try {
    return await call();
  } catch (err) {
    showToast(errorText(err));
    return failed;
  }
}

// ---------------------------------------------------------------------------------------------
// The voice orb
// ---------------------------------------------------------------------------------------------
export function setOrbState(state, label) {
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

export function watchOrbMotion() {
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

// ---------------------------------------------------------------------------------------------
// The keyboard
// ---------------------------------------------------------------------------------------------
// What Tab may stop on, where it is shown.
const FOCUSABLE = 'a[href], button, input, select, textarea, summary, [tabindex]';

function tabStops() {
  return [...document.querySelectorAll(FOCUSABLE)].filter(
    (node) =>
      node.tabIndex >= 0 && !node.disabled && node.getClientRects().length > 0 && getComputedStyle(node).visibility !== 'hidden',
  );
}

// Tab goes round the page's controls, from the last back to the first (Shift+Tab the other way),
// as in a desktop window, instead of stopping once on the page itself with nothing focused. The
// control that takes the focus is brought wholly into view with its ring: in the narrow layout's
// sideways rows the engine leaves a control that shows only in part where it is.
export function bindKeyboard() {
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey || event.defaultPrevented) return;
    const stops = tabStops();
    if (stops.length === 0) return;
    const from = event.shiftKey ? stops[0] : stops[stops.length - 1];
    if (document.activeElement !== from) return;
    event.preventDefault();
    (event.shiftKey ? stops[stops.length - 1] : stops[0]).focus();
  });
  document.addEventListener('focusin', (event) => {
    if (event.target instanceof Element) event.target.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  });
}

// ---------------------------------------------------------------------------------------------
// Snapshot
// ---------------------------------------------------------------------------------------------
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

// What the views repaint from every snapshot (cards shown whether or not their view is open), in
// the order they were added. Each painter gets the snapshot; a painter whose elements are absent
// does nothing.
const snapshotPainters = [];

export function onSnapshot(paint) {
  snapshotPainters.push(paint);
}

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

// Fetches the snapshot and repaints the header, the telemetry and every painter; answers the
// snapshot, or nothing when the call failed (its error is shown, nothing is repainted).
export async function refreshSnapshot() {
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
// Header controls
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

export function bindHeaderControls() {
  document.querySelectorAll('.mode-btn').forEach((btn) => {
    btn.addEventListener('click', () => switchMode(btn.dataset.mode));
  });
  const brain = $('brain-power-btn');
  if (brain) brain.addEventListener('click', toggleBrain);
}
