// The page's start: it wires the views into the frame (navigation, snapshot painters, controls,
// events) and shows the first snapshot and the greeting. Each view is a module of its own.
import { $ } from './format.js';
import { bindHeaderControls, bindKeyboard, onSnapshot, refreshSnapshot, watchOrbMotion } from './frame.js';
import { listenToEvents } from './shell-bridge.js';
import {
  appendMessage,
  bindCommandControls,
  onChatToken,
  paintVoiceOutput,
  showAwaitedConfirmation,
  showPerformancePreference,
} from './command.js';
import { bindVoiceControls } from './voice.js';
import { bindTaskControls, loadTasksView } from './tasks.js';
import { bindModelControls, loadModelsView, onDownloadProgress } from './models.js';
import { bindDeviceCheckControls, loadCompatView } from './device-check.js';
import { bindMemoryControls, loadMemoryView } from './memory.js';
import { bindHandsControls, loadVoicesDropdown, renderOsCapabilities } from './hands.js';
import { bindLinkControls, renderP2PStatus } from './link.js';
import { bindGuardControls, loadGuardView, renderAuditStatus } from './guard.js';

// What opening a view loads, or nothing.
const VIEW_LOADERS = {
  command: null,
  tasks: loadTasksView,
  models: loadModelsView,
  compat: () => loadCompatView(false),
  memory: loadMemoryView,
  integrations: loadVoicesDropdown,
  p2p: null,
  guard: loadGuardView,
};

async function openView(key) {
  document.querySelectorAll('.nav-item').forEach((btn) => btn.classList.remove('active'));
  document.querySelectorAll('.view').forEach((view) => view.classList.remove('active'));
  const button = document.querySelector(`.nav-item[data-view="${key}"]`);
  if (button) button.classList.add('active');
  const view = $(`view-${key}`);
  if (view) view.classList.add('active');
  const loader = Object.hasOwn(VIEW_LOADERS, key) ? VIEW_LOADERS[key] : null;
  if (loader) await loader();
}

function bindControls() {
  bindKeyboard();
  bindHeaderControls();
  document.querySelectorAll('.nav-item').forEach((btn) => {
    btn.addEventListener('click', () => openView(btn.dataset.view));
  });
  bindCommandControls();
  bindVoiceControls();
  bindModelControls();
  bindTaskControls();
  bindMemoryControls();
  bindDeviceCheckControls();
  bindHandsControls();
  bindLinkControls();
  bindGuardControls();
}

// Marks the moment the first snapshot is on screen (read by the start-up benchmark).
function markFirstSnapshotPainted() {
  requestAnimationFrame(() =>
    requestAnimationFrame(() => performance.mark('tavrix-first-snapshot-painted')),
  );
}

async function startPage() {
  watchOrbMotion();
  // Cards repainted from every snapshot, whether or not their view is open.
  onSnapshot(paintVoiceOutput);
  onSnapshot(renderOsCapabilities);
  onSnapshot(renderP2PStatus);
  onSnapshot(renderAuditStatus);
  bindControls();
  listenToEvents({ 'model-download-progress': onDownloadProgress, 'chat-token': onChatToken });
  await showPerformancePreference();
  await refreshSnapshot();
  markFirstSnapshotPainted();
  appendMessage(
    'assistant',
    'DOVRA TAVRIX initialized locally. Say "Zto Mcqon Prqyag" or enter a directive below.',
    'DOVRA TAVRIX LOCAL CORE READY',
  );
  await showAwaitedConfirmation();
}

// A module runs once the document is parsed.
startPage();
