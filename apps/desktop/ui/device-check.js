// The device check view: the compatibility level, the hardware cards and each model's fit, from a
// quick check or one with live inference.
import { $, badge, el, errorText, flagText, isPresent, joined, upper } from './format.js';
import { rpc } from './shell-bridge.js';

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

export async function loadCompatView(runLiveInference = false) {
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

export function bindDeviceCheckControls() {
  $('compat-quick-btn').addEventListener('click', () => loadCompatView(false));
  $('compat-live-btn').addEventListener('click', () => loadCompatView(true));
}
