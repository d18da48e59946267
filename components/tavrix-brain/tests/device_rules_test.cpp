#include "lib/device_rules.hpp"

#include <gtest/gtest.h>

namespace tavrix::brain::detail {
namespace {

bool operator_eq(const GpuInfo& a, const GpuInfo& b) {
  return a.name == b.name && a.vendor == b.vendor && a.vram_mb == b.vram_mb && a.api == b.api &&
         a.discrete == b.discrete;
}

std::string describe(const GpuInfo& g) {
  return "{" + g.name + ", " + g.vendor + ", " +
         (g.vram_mb ? std::to_string(*g.vram_mb) : std::string("null")) + ", " + g.api + ", " +
         (g.discrete ? "true" : "false") + "}";
}

void expect_gpus(const std::vector<GpuInfo>& got, const std::vector<GpuInfo>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(operator_eq(got[i], want[i])) << describe(got[i]) << " != " << describe(want[i]);
  }
}

constexpr std::string_view kTwoGpus =
    "Graphics/Displays:\r\n"
    "\r\n"
    "    Intel UHD Graphics 630:\r\n"
    "\r\n"
    "      Chipset Model: Intel UHD Graphics 630\r\n"
    "      Type: GPU\r\n"
    "      Bus: Built-In\r\n"
    "      VRAM (Dynamic, Max): 1536 MB\r\n"
    "      Vendor: Intel\r\n"
    "      Metal Support: Metal 3\r\n"
    "\n"
    "    AMD Radeon Pro 5500M:\n"
    "\n"
    "      Chipset Model: AMD Radeon Pro 5500M\n"
    "      Bus: PCIe\n"
    "      VRAM (Total): 8 GB\n"
    "      Vendor: AMD (0x1002)\n"
    "      Displays:\n"
    "        Color LCD:\n"
    "          Resolution: 3072 x 1920 Retina";

TEST(DisplayProfile, ParsesBlocks) {
  expect_gpus(parse_display_profile(kTwoGpus),
              {{"Intel UHD Graphics 630", "Intel", 1536, "Metal 3", false},
               {"AMD Radeon Pro 5500M", "AMD (0x1002)", 8192, "Metal", true}});
  const auto gpus = parse_display_profile(kTwoGpus);
  const auto backends = supported_backends({"SSE4.2", "AVX"}, "macos", gpus, std::nullopt);
  EXPECT_EQ(backends, (std::vector<std::string>{
                          "CPU (SSE4.2/AVX)", "Apple Accelerate / BLAS",
                          "Metal 3 Detected (CPU-primary for x86_64 thermal stability)"}));
}

TEST(DisplayProfile, EdgeCases) {
  const struct {
    const char* what;
    std::string_view text;
    std::vector<GpuInfo> gpus;
  } cases[] = {
      {"fractional VRAM is not a figure",
       "Chipset Model: X\nVRAM (Total): 1.5 GB\n",
       {{"X", "Unknown", std::nullopt, "Metal", false}}},
      {"a later VRAM line that does not parse keeps the earlier figure",
       "Chipset Model: X\nVRAM (Total): 2 GB\nVRAM (Dynamic): many\n",
       {{"X", "Unknown", 2048, "Metal", false}}},
      {"text after a second colon is not read; a plus sign is allowed",
       "Chipset Model: X\nVRAM: +512 MB: 4 GB\n",
       {{"X", "Unknown", 512, "Metal", false}}},
      {"a VRAM line without a colon reads the whole line",
       "Chipset Model: X\nVRAM 64 GB\n",
       {{"X", "Unknown", std::nullopt, "Metal", false}}},
      {"a huge figure saturates",
       "Chipset Model: X\nVRAM: 18446744073709551615 GB\n",
       {{"X", "Unknown", UINT64_MAX, "Metal", false}}},
      {"fields before the first block are dropped",
       "Vendor: Early\nBus: PCIe\nMetal Support: Metal 2\nChipset Model: Late\n",
       {{"Late", "Unknown", std::nullopt, "Metal", false}}},
      {"prefixes are case-sensitive; the bus test is not",
       "Chipset Model:  Y  \nvendor: no\nBus: PCIE x16\n",
       {{"Y", "Unknown", std::nullopt, "Metal", true}}},
      {"no blocks", "Graphics/Displays:\n\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_gpus(parse_display_profile(c.text), c.gpus);
  }
}

TEST(BatteryReport, SourceAndCharge) {
  const struct {
    std::string_view text;
    const char* source;
    std::optional<std::uint8_t> percent;
  } cases[] = {
      {"Now drawing from 'Battery Power'\n -InternalBattery-0 (id=1)\t85%; discharging; 3:10",
       "Battery Power", 85},
      {"Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t100%; charged; 0:00", "AC Power",
       100},
      {"Now drawing from 'Battery Power'\n 300%; +42%; later 7%;", "Battery Power", 42},
      {"AC Power and Battery Power both named", "AC Power", std::nullopt},
      {"Now drawing from 'AC Power'\n", "AC Power", std::nullopt},
      {"85% 85%, %; -5%; 256%;", "Unknown", std::nullopt},
      {"Now drawing from 'UPS Power'\n 0%;", "Unknown", 0},
      {"", "Unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    const PowerReading reading = parse_battery_report(c.text);
    EXPECT_EQ(reading.power_source, c.source) << c.text;
    EXPECT_EQ(reading.battery_percent, c.percent) << c.text;
  }
}

TEST(ThermalReport, SpeedLimitTexts) {
  const std::pair<std::string_view, const char*> cases[] = {
      {"CPU_Speed_Limit = 100", "Nominal (CPU_Speed_Limit=100%)"},
      {"CPU_Speed_Limit \t= 95\r\n", "Nominal (CPU_Speed_Limit=95%)"},
      {"CPU_Speed_Limit = 94", "Warm / Mild Throttle (CPU_Speed_Limit=94%)"},
      {"CPU_Speed_Limit = 75", "Warm / Mild Throttle (CPU_Speed_Limit=75%)"},
      {"CPU_Speed_Limit = 74", "Throttled (CPU_Speed_Limit=74%)"},
      {"CPU_Speed_Limit = 0", "Throttled (CPU_Speed_Limit=0%)"},
      {"CPU_Speed_Limit = +80 = 20", "Warm / Mild Throttle (CPU_Speed_Limit=80%)"},
      {"CPU_Speed_Limit = fast", "Nominal"},
      {"CPU_Speed_Limit = 4294967296", "Nominal"},
      {"CPU_Speed_Limit 50", "Nominal"},
      {"Note: No thermal warning level has been recorded\n", "Nominal"},
      // Only the first line naming the limit counts.
      {"CPU_Scheduler_Limit = 100\nCPU_Speed_Limit = x\nCPU_Speed_Limit = 10", "Nominal"},
      {"CPU_Scheduler_Limit = 100\nCPU_Available_CPUs = 8\nCPU_Speed_Limit = 60\n",
       "Throttled (CPU_Speed_Limit=60%)"},
      {"", "Nominal"},
  };
  for (const auto& [text, state] : cases) EXPECT_EQ(parse_thermal_report(text), state) << text;
  EXPECT_EQ(thermal_state_for_limit(std::nullopt), "Nominal");
}

TEST(DeviceRules, CpuFeatures) {
  const struct {
    std::string_view flags, arch;
    std::vector<std::string> features;
  } cases[] = {
      {"fpu sse sse2 ssse3 fma sse4_1 sse4_2 avx avx2 avx512f avx512bw",
       "x86_64",
       {"SSE4.2", "AVX", "AVX2", "FMA", "AVX-512"}},
      {"avx2 sse4_2 fma", "x86_64", {"SSE4.2", "AVX2", "FMA"}},
      {"fpu sse sse2 avx512bw avx_vnni", "x86_64", {"x86_64-scalar"}},
      {"fp asimd evtstrm aes pmull sha1 sha2 crc32", "aarch64", {"aarch64-scalar"}},
      {"", "x86_64", {"x86_64-scalar"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_features_from_flags(c.flags, c.arch), c.features);
}

TEST(DeviceRules, NpuAndBackends) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"Intel(R) Core(TM) Ultra 7 155H", "Intel AI Boost NPU"},
      {"Intel Core Ultra 5", "Intel AI Boost NPU"},
      {"AMD Ryzen 7 7840U w/ Radeon 780M Graphics", "AMD Ryzen AI XDNA NPU"},
      {"AMD Ryzen AI 9 HX 370", "AMD Ryzen AI XDNA NPU"},
      {"AMD Ryzen 9 8945HS", "AMD Ryzen AI XDNA NPU"},
      {"Snapdragon X Elite - X1E78100", "Qualcomm Hexagon NPU (45 TOPS)"},
      {"ORYON core ULTRA", "Qualcomm Hexagon NPU (45 TOPS)"},  // the first rule wins
      {"AMD EPYC 9B14", std::nullopt},
      {"Intel(R) Core(TM) i7-9750H", std::nullopt},
  };
  for (const auto& [brand, npu] : cases) EXPECT_EQ(npu_for_brand(brand), npu) << brand;

  const std::vector<GpuInfo> metal_gpu = {{"G", "V", std::nullopt, "Metal 3", false}};
  EXPECT_EQ(supported_backends({"SSE4.2", "AVX", "AVX2", "FMA"}, "linux", metal_gpu,
                               "Intel AI Boost NPU"),
            (std::vector<std::string>{"CPU (SSE4.2/AVX/AVX2/FMA)", "NPU (Intel AI Boost NPU)"}));
  EXPECT_EQ(supported_backends({"x86_64-scalar"}, "macos", {}, std::nullopt),
            (std::vector<std::string>{"CPU (x86_64-scalar)", "Apple Accelerate / BLAS"}));
  const std::vector<GpuInfo> no_metal = {{"G", "V", std::nullopt, "DRM (i915)", false}};
  EXPECT_EQ(supported_backends({"AVX"}, "macos", no_metal, "Intel AI Boost NPU"),
            (std::vector<std::string>{"CPU (AVX)", "Apple Accelerate / BLAS",
                                      "NPU (Intel AI Boost NPU)"}));
}

TEST(DeviceRules, Numbers) {
  const struct {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"255", 255, 255},
      {"+7", 255, 7},
      {"256", 255, std::nullopt},
      {"", 255, std::nullopt},
      {"+", 255, std::nullopt},
      {"-1", 255, std::nullopt},
      {" 5", 255, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text, c.max), c.value) << c.text;

  constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;
  EXPECT_EQ(gib_one_decimal(0), 0.0);
  EXPECT_EQ(gib_one_decimal(500 * kGiB), 500.0);
  EXPECT_EQ(gib_one_decimal(kGiB / 4), 0.3);  // 2.5 tenths: the half goes away from zero
  EXPECT_EQ(gib_one_decimal(kGiB / 4 - 1), 0.2);
  EXPECT_EQ(gib_one_decimal(kGiB * 3 / 4), 0.8);
}

}  // namespace
}  // namespace tavrix::brain::detail
