#include "tavrix/brain/compatibility.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tavrix::brain {
namespace {

constexpr std::string_view kAdvancedId = "dovra-tavrix-advanced";
constexpr std::string_view kPrivacyNotice =
    "All hardware diagnostics and benchmarks run 100% locally on your device. No hardware profile "
    "or telemetry leaves your machine unless you explicitly opt in.";

// Whole MB of free storage: truncated, a negative or not-a-number figure counting as none and
// one beyond the range as the most.
std::uint64_t free_storage_mb(double available_storage_gb) {
  const double mb = available_storage_gb * 1024.0;
  if (!(mb > 0)) return 0;
  if (mb >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(mb);
}

// One decimal, fixed notation, correctly rounded.
std::string one_decimal(double value) {
  return fmt::format("{:.1f}", value);
}

struct DeviceFacts {
  std::uint64_t total_mb = 0;
  std::string ram_gb;  // shown with one decimal
  std::uint64_t free_mb = 0;
  double storage_gb = 0;
  bool mobile = false;
};

PerModelVerdict judge(const ModelRequirement& row, const DeviceFacts& device) {
  PerModelVerdict v{.model_id = std::string(row.model_id),
                    .model_name = std::string(row.model_name),
                    .kind = row.kind,
                    .expected_runtime_ram_mb = row.expected_runtime_ram_mb,
                    .peak_runtime_ram_mb = row.peak_runtime_ram_mb,
                    .min_device_ram_mb = row.min_device_ram_mb,
                    .disk_required_mb = row.disk_required_mb,
                    .supported = false,
                    .status = {},
                    .reason = {}};
  std::uint64_t comfortable_mb = 0;
  if (__builtin_mul_overflow(row.min_device_ram_mb, std::uint64_t{3}, &comfortable_mb)) {
    comfortable_mb = std::numeric_limits<std::uint64_t>::max();
  }
  comfortable_mb /= 2;

  if (device.mobile && row.model_id == kAdvancedId) {
    v.status = "Desktop Only";
    v.reason =
        "DOVRA TAVRIX ADVANCED (~6.2 GB peak RAM) is restricted to desktop/workstation systems to "
        "prevent mobile thermal throttling and OS memory jetsam.";
  } else if (device.total_mb < row.min_device_ram_mb) {
    v.status = "Insufficient RAM";
    v.reason =
        fmt::format("Requires at least {} GB system RAM ({} MB peak runtime); device has {} GB.",
                    row.min_device_ram_mb / 1024, row.peak_runtime_ram_mb, device.ram_gb);
  } else if (device.free_mb < row.disk_required_mb) {
    v.status = "Insufficient Storage";
    v.reason = fmt::format(
        "Requires {} GB free storage for encrypted vault + temporary runtime lease; {} GB "
        "available.",
        one_decimal(static_cast<double>(row.disk_required_mb) / 1024.0),
        one_decimal(device.storage_gb));
  } else if (device.total_mb < comfortable_mb) {
    v.supported = true;
    v.status = "Compatible";
    v.reason = fmt::format(
        "Supported within memory budget (~{} MB peak runtime); close heavy background apps for "
        "best speed.",
        row.peak_runtime_ram_mb);
  } else {
    v.supported = true;
    v.status = "Optimal";
    v.reason =
        fmt::format("Comfortable headroom ({} GB RAM, ~{} MB peak runtime, {} GB free storage).",
                    device.ram_gb, row.peak_runtime_ram_mb, one_decimal(device.storage_gb));
  }
  return v;
}

bool supported(const std::vector<PerModelVerdict>& verdicts, std::string_view id) {
  for (const PerModelVerdict& v : verdicts) {
    if (v.model_id == id) return v.supported;
  }
  return false;
}

}  // namespace

namespace {

struct LevelTexts {
  std::string_view wire, code, title;
};
// In enumeration order.
constexpr LevelTexts kLevelTexts[] = {
    {"app_compatible", "A", "APP COMPATIBLE"},
    {"local_ai_compatible", "B", "LOCAL AI COMPATIBLE"},
    {"full_assistant_compatible", "C", "FULL ASSISTANT COMPATIBLE"},
    {"advanced_ai_compatible", "D", "ADVANCED AI COMPATIBLE"},
    {"online_assisted_compatible", "E", "ONLINE-ASSISTED COMPATIBLE"},
};

const LevelTexts& texts_of(DeviceCompatibilityLevel level) {
  return kLevelTexts[static_cast<std::size_t>(level)];
}

}  // namespace

std::string_view device_compatibility_level_name(DeviceCompatibilityLevel level) {
  return texts_of(level).wire;
}

std::string_view device_compatibility_level_code(DeviceCompatibilityLevel level) {
  return texts_of(level).code;
}

std::string_view device_compatibility_level_title(DeviceCompatibilityLevel level) {
  return texts_of(level).title;
}

namespace compat {

CompatibilityReport evaluate_compatibility(DeviceDiagnostics diagnostics,
                                           BenchmarkResult benchmark) {
  const std::uint64_t total = diagnostics.total_ram_mb;
  const DeviceFacts device{
      .total_mb = total,
      .ram_gb = one_decimal(static_cast<double>(total) / 1024.0),
      .free_mb = free_storage_mb(diagnostics.available_storage_gb),
      .storage_gb = diagnostics.available_storage_gb,
      .mobile = diagnostics.os == "ios" || diagnostics.os == "android",
  };

  CompatibilityReport report;
  report.checked_at_utc = base::utc_now();
  for (const ModelRequirement& row : kModelRequirements)
    report.models.push_back(judge(row, device));

  const bool nano_ok = supported(report.models, "dovra-tavrix-nano");
  const bool core_ok = supported(report.models, "dovra-tavrix-core");
  const bool adv_ok = supported(report.models, kAdvancedId);
  if (adv_ok && total > 21'999) {
    report.recommended_llm_id = kAdvancedId;
  } else if (core_ok) {
    report.recommended_llm_id = "dovra-tavrix-core";
  } else if (nano_ok) {
    report.recommended_llm_id = "dovra-tavrix-nano";
  } else {
    report.recommended_llm_id = "online-assisted";
  }
  report.recommended_whisper_id =
      total < 16'384 || device.mobile ? "dovra-tavrix-ears-lite" : "dovra-tavrix-ears-pro";
  report.offline_ai_supported = nano_ok;

  const bool verified = benchmark.inference_verified && benchmark.stability_passed;
  const std::string speed = one_decimal(benchmark.verified_tokens_per_second.value_or(0.0));
  if (nano_ok && verified && total >= 15'800 && adv_ok) {
    report.level = DeviceCompatibilityLevel::AdvancedAiCompatible;
    report.summary = fmt::format(
        "Live inference verified ({} tok/s). Workstation-class memory ({} GB RAM) supports DOVRA "
        "TAVRIX CORE, SMART, and ADVANCED 7B offline.",
        speed, device.ram_gb);
  } else if (nano_ok && verified) {
    report.level = DeviceCompatibilityLevel::FullAssistantCompatible;
    report.summary = fmt::format(
        "Live inference and stability verified ({} tok/s). Device supports full offline DOVRA "
        "TAVRIX assistant intelligence with {}.",
        speed, report.recommended_llm_id);
  } else if (nano_ok) {
    report.level = DeviceCompatibilityLevel::LocalAiCompatible;
    report.summary = fmt::format(
        "Hardware meets local AI requirements ({} GB RAM, {} GB free storage). Run live inference "
        "verification to confirm FULL ASSISTANT or ADVANCED AI status.",
        device.ram_gb, one_decimal(diagnostics.available_storage_gb));
  } else if (total >= 3'072) {
    report.level = DeviceCompatibilityLevel::AppCompatible;
    report.summary =
        "DOVRA TAVRIX app installs and runs core controls, encrypted memory, and speech/online "
        "tools, but free RAM or storage is insufficient for a local LLM package.";
  } else {
    report.level = DeviceCompatibilityLevel::OnlineAssistedCompatible;
    report.summary =
        "Device RAM (<3 GB) is below safe offline LLM threshold. Use DOVRA TAVRIX in "
        "Online-Assisted or P2P Companion mode connected to a desktop host.";
  }
  report.verification_status =
      verified ? "benchmark_tested" : "diagnostics_only_unverified_inference";
  report.privacy_notice = std::string(kPrivacyNotice);
  report.diagnostics = std::move(diagnostics);
  report.benchmark = std::move(benchmark);
  return report;
}

}  // namespace compat

base::OrderedJson serialize_model_verdict(const PerModelVerdict& v) {
  base::OrderedJson doc;
  doc["model_id"] = v.model_id;
  doc["model_name"] = v.model_name;
  doc["kind"] = std::string(model_kind_name(v.kind));
  doc["expected_runtime_ram_mb"] = v.expected_runtime_ram_mb;
  doc["peak_runtime_ram_mb"] = v.peak_runtime_ram_mb;
  doc["min_device_ram_mb"] = v.min_device_ram_mb;
  doc["disk_required_mb"] = v.disk_required_mb;
  doc["supported"] = v.supported;
  doc["status"] = v.status;
  doc["reason"] = v.reason;
  return doc;
}

base::OrderedJson serialize_compatibility_report(const CompatibilityReport& r) {
  base::OrderedJson models = base::OrderedJson::array();
  for (const PerModelVerdict& v : r.models) models.push_back(serialize_model_verdict(v));
  base::OrderedJson doc;
  doc["checked_at_utc"] = base::format_rfc3339(r.checked_at_utc, base::UtcSuffix::Z);
  doc["diagnostics"] = serialize_device_diagnostics(r.diagnostics);
  doc["benchmark"] = serialize_benchmark_result(r.benchmark);
  doc["level"] = std::string(device_compatibility_level_name(r.level));
  doc["level_code"] = std::string(device_compatibility_level_code(r.level));
  doc["level_title"] = std::string(device_compatibility_level_title(r.level));
  doc["summary"] = r.summary;
  doc["recommended_llm_id"] = r.recommended_llm_id;
  doc["recommended_whisper_id"] = r.recommended_whisper_id;
  doc["offline_ai_supported"] = r.offline_ai_supported;
  doc["verification_status"] = r.verification_status;
  doc["privacy_notice"] = r.privacy_notice;
  doc["models"] = std::move(models);
  return doc;
}

}  // namespace tavrix::brain
