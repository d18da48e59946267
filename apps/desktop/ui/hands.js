// The device actions view ("hands"): the operating system card, the accessibility request, the
// composers that hand a directive to the command view, and the voices.
import { $, el, flagText, joined } from './format.js';
import { attempt, failed, refreshSnapshot, showToast } from './frame.js';
import { rpc } from './shell-bridge.js';
import { submitCommand } from './command.js';

const SHOWN_APPS = 14;

export function renderOsCapabilities(snapshot) {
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

export async function loadVoicesDropdown() {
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

export function bindHandsControls() {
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
}
