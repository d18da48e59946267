#include "tavrix/brain/compatibility.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tavrix/base/time.hpp"

namespace tavrix::brain {
namespace {

struct Device {
  std::uint64_t total_ram_mb;
  double available_storage_gb;
  const char* os = "linux";
};

struct LiveRun {
  bool verified = false;
  std::optional<double> tokens_per_second;
};

DeviceDiagnostics diagnostics_for(const Device& device) {
  DeviceDiagnostics d;
  d.os = device.os;
  d.total_ram_mb = device.total_ram_mb;
  d.available_storage_gb = device.available_storage_gb;
  return d;
}

BenchmarkResult benchmark_for(const LiveRun& run) {
  BenchmarkResult b;
  b.inference_verified = run.verified;
  b.stability_passed = run.verified;
  b.verified_tokens_per_second = run.tokens_per_second;
  return b;
}

CompatibilityReport evaluate(const Device& device, const LiveRun& run = {}) {
  return compat::evaluate_compatibility(diagnostics_for(device), benchmark_for(run));
}

std::vector<std::string> statuses(const CompatibilityReport& report) {
  std::vector<std::string> out;
  for (const auto& v : report.models) out.push_back(v.status);
  return out;
}

using Statuses = std::vector<std::string>;

TEST(Compatibility, DeviceLevelsAndRecommendations) {
  const struct {
    const char* what;
    Device device;
    LiveRun run;
    Statuses statuses;
    const char* level_code;
    const char* llm;
    const char* whisper;
    bool offline;
    const char* summary;
  } cases[] = {
      {"16 GiB, verified",
       {16'384, 200.0},
       {true, 12.34},
       {"Optimal", "Optimal", "Optimal", "Compatible", "Optimal", "Optimal"},
       "D",
       "dovra-tavrix-core",
       "dovra-tavrix-ears-pro",
       true,
       "Live inference verified (12.3 tok/s). Workstation-class memory (16.0 GB RAM) supports "
       "DOVRA TAVRIX CORE, SMART, and ADVANCED 7B offline."},
      {"16 GiB, not verified",
       {16'384, 200.0},
       {},
       {"Optimal", "Optimal", "Optimal", "Compatible", "Optimal", "Optimal"},
       "B",
       "dovra-tavrix-core",
       "dovra-tavrix-ears-pro",
       true,
       "Hardware meets local AI requirements (16.0 GB RAM, 200.0 GB free storage). Run live "
       "inference verification to confirm FULL ASSISTANT or ADVANCED AI status."},
      {"32 GiB, verified: the advanced model is recommended",
       {32'768, 500.0},
       {true, 30.0},
       {"Optimal", "Optimal", "Optimal", "Optimal", "Optimal", "Optimal"},
       "D",
       "dovra-tavrix-advanced",
       "dovra-tavrix-ears-pro",
       true,
       "Live inference verified (30.0 tok/s). Workstation-class memory (32.0 GB RAM) supports "
       "DOVRA TAVRIX CORE, SMART, and ADVANCED 7B offline."},
      {"8 GiB, 50 GB free",
       {8'192, 50.0},
       {},
       {"Optimal", "Compatible", "Compatible", "Insufficient RAM", "Optimal", "Optimal"},
       "B",
       "dovra-tavrix-core",
       "dovra-tavrix-ears-lite",
       true,
       "Hardware meets local AI requirements (8.0 GB RAM, 50.0 GB free storage). Run live "
       "inference verification to confirm FULL ASSISTANT or ADVANCED AI status."},
      {"32 GiB with 5 GB free, verified",
       {32'768, 5.0},
       {true, 8.0},
       {"Optimal", "Optimal", "Optimal", "Insufficient Storage", "Optimal", "Optimal"},
       "C",
       "dovra-tavrix-core",
       "dovra-tavrix-ears-pro",
       true,
       "Live inference and stability verified (8.0 tok/s). Device supports full offline DOVRA "
       "TAVRIX assistant intelligence with dovra-tavrix-core."},
      {"verified without a speed shows 0.0",
       {8'192, 50.0},
       {true, std::nullopt},
       {"Optimal", "Compatible", "Compatible", "Insufficient RAM", "Optimal", "Optimal"},
       "C",
       "dovra-tavrix-core",
       "dovra-tavrix-ears-lite",
       true,
       "Live inference and stability verified (0.0 tok/s). Device supports full offline DOVRA "
       "TAVRIX assistant intelligence with dovra-tavrix-core."},
      {"core short of storage: nano, never smart; 2.25 GB shows as 2.2 (ties to even)",
       {8'192, 2.25},
       {},
       {"Optimal", "Insufficient Storage", "Compatible", "Insufficient RAM", "Optimal", "Optimal"},
       "B",
       "dovra-tavrix-nano",
       "dovra-tavrix-ears-lite",
       true,
       "Hardware meets local AI requirements (8.0 GB RAM, 2.2 GB free storage). Run live "
       "inference verification to confirm FULL ASSISTANT or ADVANCED AI status."},
      {"4,095 MiB",
       {4'095, 100.0},
       {true, 5.0},
       {"Insufficient RAM", "Insufficient RAM", "Insufficient RAM", "Insufficient RAM",
        "Compatible", "Insufficient RAM"},
       "A",
       "online-assisted",
       "dovra-tavrix-ears-lite",
       false,
       "DOVRA TAVRIX app installs and runs core controls, encrypted memory, and speech/online "
       "tools, but free RAM or storage is insufficient for a local LLM package."},
      {"3,072 MiB is still A",
       {3'072, 100.0},
       {},
       {"Insufficient RAM", "Insufficient RAM", "Insufficient RAM", "Insufficient RAM",
        "Compatible", "Insufficient RAM"},
       "A",
       "online-assisted",
       "dovra-tavrix-ears-lite",
       false,
       nullptr},
      {"3,071 MiB is E",
       {3'071, 100.0},
       {},
       {"Insufficient RAM", "Insufficient RAM", "Insufficient RAM", "Insufficient RAM",
        "Insufficient RAM", "Insufficient RAM"},
       "E",
       "online-assisted",
       "dovra-tavrix-ears-lite",
       false,
       "Device RAM (<3 GB) is below safe offline LLM threshold. Use DOVRA TAVRIX in "
       "Online-Assisted or P2P Companion mode connected to a desktop host."},
      {"a large machine without storage is A, not E",
       {65'536, 0.5},
       {true, 9.0},
       {"Insufficient Storage", "Insufficient Storage", "Insufficient Storage",
        "Insufficient Storage", "Optimal", "Optimal"},
       "A",
       "online-assisted",
       "dovra-tavrix-ears-pro",
       false,
       nullptr},
      {"ios with 32 GiB",
       {32'768, 500.0, "ios"},
       {true, 20.0},
       {"Optimal", "Optimal", "Optimal", "Desktop Only", "Optimal", "Optimal"},
       "C",
       "dovra-tavrix-core",
       "dovra-tavrix-ears-lite",
       true,
       nullptr},
      {"android with 32 GiB",
       {32'768, 500.0, "android"},
       {},
       {"Optimal", "Optimal", "Optimal", "Desktop Only", "Optimal", "Optimal"},
       "B",
       "dovra-tavrix-core",
       "dovra-tavrix-ears-lite",
       true,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CompatibilityReport report = evaluate(c.device, c.run);
    EXPECT_EQ(statuses(report), c.statuses);
    EXPECT_EQ(device_compatibility_level_code(report.level), c.level_code);
    EXPECT_EQ(report.recommended_llm_id, c.llm);
    EXPECT_EQ(report.recommended_whisper_id, c.whisper);
    EXPECT_EQ(report.offline_ai_supported, c.offline);
    if (c.summary != nullptr) {
      EXPECT_EQ(report.summary, c.summary);
    }
    EXPECT_EQ(report.verification_status,
              c.run.verified ? "benchmark_tested" : "diagnostics_only_unverified_inference");
    for (const auto& v : report.models) {
      EXPECT_EQ(v.supported, v.status == "Optimal" || v.status == "Compatible") << v.model_id;
    }
  }
}

TEST(Compatibility, ReasonTexts) {
  const auto at_8gib = evaluate({8'192, 50.0});
  EXPECT_EQ(at_8gib.models[3].reason,
            "Requires at least 16 GB system RAM (8082 MB peak runtime); device has 8.0 GB.");
  EXPECT_EQ(at_8gib.models[1].reason,
            "Supported within memory budget (~2005 MB peak runtime); close heavy background apps "
            "for best speed.");
  EXPECT_EQ(at_8gib.models[0].reason,
            "Comfortable headroom (8.0 GB RAM, ~676 MB peak runtime, 50.0 GB free storage).");

  const auto short_of_storage = evaluate({32'768, 5.0});
  EXPECT_EQ(short_of_storage.models[3].reason,
            "Requires 9.6 GB free storage for encrypted vault + temporary runtime lease; 5.0 GB "
            "available.");

  const auto small = evaluate({5'000, 0.04});
  EXPECT_EQ(small.models[0].reason,
            "Requires 1.1 GB free storage for encrypted vault + temporary runtime lease; 0.0 GB "
            "available.");
  EXPECT_EQ(small.models[1].reason,
            "Requires at least 8 GB system RAM (2005 MB peak runtime); device has 4.9 GB.");

  const auto mobile = evaluate({32'768, 500.0, "ios"});
  EXPECT_FALSE(mobile.models[3].supported);
  EXPECT_EQ(mobile.models[3].reason,
            "DOVRA TAVRIX ADVANCED (~6.2 GB peak RAM) is restricted to desktop/workstation "
            "systems to prevent mobile thermal throttling and OS memory jetsam.");
}

// Free storage is truncated to whole MB; an unusable figure counts as none and a huge one as
// the most there is.
TEST(Compatibility, StorageFigures) {
  const Statuses no_storage = {"Insufficient Storage", "Insufficient Storage",
                               "Insufficient Storage", "Insufficient Storage",
                               "Insufficient Storage", "Insufficient Storage"};
  for (double storage : {-5.0, std::nan(""), -std::numeric_limits<double>::infinity(), 0.0}) {
    EXPECT_EQ(statuses(evaluate({32'768, storage})), no_storage) << storage;
  }
  const Statuses all_fit = {"Optimal", "Optimal", "Optimal", "Optimal", "Optimal", "Optimal"};
  for (double storage : {1e30, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(statuses(evaluate({32'768, storage})), all_fit) << storage;
  }
  // 1100 MB needs 1100 / 1024 GB: one MB short is refused.
  EXPECT_EQ(evaluate({8'192, 1099.0 / 1024}).models[0].status, "Insufficient Storage");
  EXPECT_EQ(evaluate({8'192, 1100.0 / 1024}).models[0].status, "Optimal");
}

TEST(Compatibility, MemoryBoundaries) {
  const struct {
    std::uint64_t total;
    std::size_t row;
    const char* status;
  } cases[] = {
      {4'095, 0, "Insufficient RAM"},  {4'096, 0, "Compatible"},  {6'143, 0, "Compatible"},
      {6'144, 0, "Optimal"},           {12'287, 1, "Compatible"}, {12'288, 1, "Optimal"},
      {16'383, 3, "Insufficient RAM"}, {24'575, 3, "Compatible"}, {24'576, 3, "Optimal"},
      {3'072, 4, "Compatible"},        {4'608, 4, "Optimal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluate({c.total, 1000.0}).models[c.row].status, c.status)
        << c.total << " row " << c.row;
  }
  // The advanced model is recommended only above 21,999 MiB; the light speech model below
  // 16,384.
  EXPECT_EQ(evaluate({21'999, 1000.0}).recommended_llm_id, "dovra-tavrix-core");
  EXPECT_EQ(evaluate({22'000, 1000.0}).recommended_llm_id, "dovra-tavrix-advanced");
  EXPECT_EQ(evaluate({16'383, 1000.0}).recommended_whisper_id, "dovra-tavrix-ears-lite");
  EXPECT_EQ(evaluate({16'384, 1000.0}).recommended_whisper_id, "dovra-tavrix-ears-pro");
}

// Only both flags together count as verified.
TEST(Compatibility, VerificationNeedsBothFlags) {
  BenchmarkResult half = benchmark_for({true, 10.0});
  half.stability_passed = false;
  const auto report = compat::evaluate_compatibility(diagnostics_for({16'384, 200.0}), half);
  EXPECT_EQ(device_compatibility_level_code(report.level), "B");
  EXPECT_EQ(report.verification_status, "diagnostics_only_unverified_inference");
}

TEST(Compatibility, JsonForm) {
  DeviceDiagnostics d = diagnostics_for({16'384, 200.0});
  d.cpu_brand = "Test CPU";
  const base::Timestamp before = base::utc_now();
  const CompatibilityReport report =
      compat::evaluate_compatibility(d, benchmark_for({true, 12.34}));
  EXPECT_GE(report.checked_at_utc, before);
  EXPECT_LE(report.checked_at_utc, base::utc_now());
  EXPECT_EQ(report.diagnostics.cpu_brand, "Test CPU");
  EXPECT_EQ(report.benchmark.verified_tokens_per_second, 12.34);

  const base::OrderedJson doc = serialize_compatibility_report(report);
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "checked_at_utc", "diagnostics", "benchmark", "level", "level_code",
                      "level_title", "summary", "recommended_llm_id", "recommended_whisper_id",
                      "offline_ai_supported", "verification_status", "privacy_notice", "models"}));
  const std::string stamp = doc["checked_at_utc"].get<std::string>();
  EXPECT_TRUE(stamp.ends_with("Z")) << stamp;
  EXPECT_EQ(base::parse_rfc3339(stamp).value(), report.checked_at_utc);
  EXPECT_EQ(doc["level"], "advanced_ai_compatible");
  EXPECT_EQ(doc["level_title"], "ADVANCED AI COMPATIBLE");
  EXPECT_EQ(doc["privacy_notice"],
            "All hardware diagnostics and benchmarks run 100% locally on your device. No "
            "hardware profile or telemetry leaves your machine unless you explicitly opt in.");
  EXPECT_EQ(doc["diagnostics"]["cpu_brand"], "Test CPU");
  EXPECT_EQ(doc["benchmark"]["verified_tokens_per_second"], 12.34);
  ASSERT_EQ(doc["models"].size(), 6U);
  EXPECT_EQ(base::dump_compact(doc["models"][4]),
            R"({"model_id":"dovra-tavrix-ears-lite","model_name":"DOVRA TAVRIX EARS LITE",)"
            R"("kind":"whisper","expected_runtime_ram_mb":210,"peak_runtime_ram_mb":241,)"
            R"("min_device_ram_mb":3072,"disk_required_mb":200,"supported":true,)"
            R"("status":"Optimal","reason":"Comfortable headroom (16.0 GB RAM, ~241 MB peak )"
            R"(runtime, 200.0 GB free storage)."})");
  EXPECT_EQ(doc["models"][0]["kind"], "llm");
}

TEST(Compatibility, LevelNames) {
  const struct {
    DeviceCompatibilityLevel level;
    const char *wire, *code, *title;
  } cases[] = {
      {DeviceCompatibilityLevel::AppCompatible, "app_compatible", "A", "APP COMPATIBLE"},
      {DeviceCompatibilityLevel::LocalAiCompatible, "local_ai_compatible", "B",
       "LOCAL AI COMPATIBLE"},
      {DeviceCompatibilityLevel::FullAssistantCompatible, "full_assistant_compatible", "C",
       "FULL ASSISTANT COMPATIBLE"},
      {DeviceCompatibilityLevel::AdvancedAiCompatible, "advanced_ai_compatible", "D",
       "ADVANCED AI COMPATIBLE"},
      {DeviceCompatibilityLevel::OnlineAssistedCompatible, "online_assisted_compatible", "E",
       "ONLINE-ASSISTED COMPATIBLE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_compatibility_level_name(c.level), c.wire);
    EXPECT_EQ(device_compatibility_level_code(c.level), c.code);
    EXPECT_EQ(device_compatibility_level_title(c.level), c.title);
  }
}

}  // namespace
}  // namespace tavrix::brain
