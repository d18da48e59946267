#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/base/json.hpp"
#include "tavrix/base/time.hpp"
#include "tavrix/brain/device_diagnostics.hpp"
#include "tavrix/brain/micro_benchmark.hpp"
#include "tavrix/brain/model_kind.hpp"

namespace tavrix::brain {

// What one model needs of a device, as the compatibility check judges it (its own figures, not
// the catalogue's estimates). Memory in MB.
struct ModelRequirement {
  std::string_view model_id;
  std::string_view model_name;
  std::uint64_t expected_runtime_ram_mb;
  std::uint64_t peak_runtime_ram_mb;
  std::uint64_t min_device_ram_mb;
  std::uint64_t disk_required_mb;
  ModelKind kind;
};

// The six models in report order.
inline constexpr std::array<ModelRequirement, 6> kModelRequirements{{
    {"dovra-tavrix-nano", "DOVRA TAVRIX NANO", 657, 676, 4096, 1100, ModelKind::Llm},
    {"dovra-tavrix-core", "DOVRA TAVRIX CORE", 1949, 2005, 8192, 2400, ModelKind::Llm},
    {"dovra-tavrix-smart", "DOVRA TAVRIX SMART", 3303, 3391, 8192, 2300, ModelKind::Llm},
    {"dovra-tavrix-advanced", "DOVRA TAVRIX ADVANCED", 7912, 8082, 16384, 9800, ModelKind::Llm},
    {"dovra-tavrix-ears-lite", "DOVRA TAVRIX EARS LITE", 210, 241, 3072, 200, ModelKind::Whisper},
    {"dovra-tavrix-ears-pro", "DOVRA TAVRIX EARS PRO", 310, 350, 4096, 360, ModelKind::Whisper},
}};

// The verdict on one model. Fields in JSON order.
struct PerModelVerdict {
  std::string model_id;
  std::string model_name;
  ModelKind kind = ModelKind::Llm;
  std::uint64_t expected_runtime_ram_mb = 0;
  std::uint64_t peak_runtime_ram_mb = 0;
  std::uint64_t min_device_ram_mb = 0;
  std::uint64_t disk_required_mb = 0;
  bool supported = false;
  std::string status;  // "Desktop Only", "Insufficient RAM", "Insufficient Storage",
                       // "Compatible" or "Optimal"
  std::string reason;
};

// The device-wide result. The letters do not rise with capability: E is the weakest, A lies
// between E and B.
enum class DeviceCompatibilityLevel {
  AppCompatible,             // "A"
  LocalAiCompatible,         // "B"
  FullAssistantCompatible,   // "C"
  AdvancedAiCompatible,      // "D"
  OnlineAssistedCompatible,  // "E"
};

// "app_compatible", "local_ai_compatible", ...
std::string_view device_compatibility_level_name(DeviceCompatibilityLevel level);
// "A" to "E".
std::string_view device_compatibility_level_code(DeviceCompatibilityLevel level);
// "APP COMPATIBLE", "LOCAL AI COMPATIBLE", ...
std::string_view device_compatibility_level_title(DeviceCompatibilityLevel level);

// The compatibility check's answer. checked_at_utc, diagnostics, benchmark, then the level with
// its code, title and summary, the recommendations, and the verdicts in kModelRequirements order.
struct CompatibilityReport {
  base::Timestamp checked_at_utc;
  DeviceDiagnostics diagnostics;
  BenchmarkResult benchmark;
  DeviceCompatibilityLevel level = DeviceCompatibilityLevel::OnlineAssistedCompatible;
  std::string summary;
  std::string recommended_llm_id;  // a model id or "online-assisted"
  std::string recommended_whisper_id;
  bool offline_ai_supported = false;
  std::string verification_status;  // "benchmark_tested" or "diagnostics_only_unverified_inference"
  std::string privacy_notice;
  std::vector<PerModelVerdict> models;
};

namespace compat {

// Judges every model of kModelRequirements against the device's memory (total_ram_mb), free
// storage (available_storage_gb) and os, and the device as a whole, verified when the benchmark
// carries a passed live inference run. Takes both records into the report. Reads the clock;
// never fails.
CompatibilityReport evaluate_compatibility(DeviceDiagnostics diagnostics,
                                           BenchmarkResult benchmark);

}  // namespace compat

base::OrderedJson serialize_model_verdict(const PerModelVerdict& verdict);
// The JSON object in the order above: the level as its wire name followed by level_code and
// level_title, the time as RFC 3339 UTC with "Z", the nested records as their own objects.
base::OrderedJson serialize_compatibility_report(const CompatibilityReport& report);

}  // namespace tavrix::brain
