// The model manager view: the hardware card, the model cards and their actions, the downloads
// (the bar above the cards, each card's progress, the approval dialog), and the legal notices.
import { $, actionButton, badge, el, errorText, isPresent, joined, upper } from './format.js';
import { attempt, failed, refreshSnapshot, setOrbState, showToast } from './frame.js';
import { rpc } from './shell-bridge.js';

// The model id the download bar's Pause and Cancel act on.
export let activeDownloadingId = null;
// Model id → {percent, downloaded_bytes, total_bytes, label} of the downloads in progress.
export const activeDownloads = new Map();

const MIB = 1048576;
// The parts of each model card on screen, by model id (rebuilt with the cards).
export let modelCards = new Map();
// The rows of the last list_models, for the download dialog.
export let modelRows = [];

const mbText = (bytes) => ((Number(bytes) || 0) / MIB).toFixed(1);

function downloadCaption(percent) {
  return percent >= 99.9 ? 'Encrypting Vault...' : `Downloading ${percent.toFixed(0)}%`;
}

function setButtonDisabled(btn, disabled) {
  btn.disabled = disabled;
  btn.classList.toggle('disabled', disabled);
}

export function updateDownloadUi(modelId, percent, downloadedBytes, totalBytes, label) {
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

export function downloadDialogText(row) {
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

export async function startDownload(modelId, button) {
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

export async function verifyModel(modelId) {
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

export async function loadModelsView() {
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

// Each "model-download-progress" event: its figures go to the download bar and the card.
export function onDownloadProgress(event) {
  const p = event ? event.payload : undefined;
  if (!p || typeof p !== 'object') return;
  updateDownloadUi(p.model_id, p.percent, p.downloaded_bytes, p.total_bytes);
}

export function bindModelControls() {
  $('seal-all-btn').addEventListener('click', sealLegacyModels);
  $('refresh-models-btn').addEventListener('click', loadModelsView);
  $('download-pause-btn').addEventListener('click', pauseActiveDownload);
  $('download-cancel-btn').addEventListener('click', cancelActiveDownload);
}
