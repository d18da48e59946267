#include "tavrix/brain/hardware_profile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/hardware_facts.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::brain {
namespace {

namespace fs = std::filesystem;
using detail::HardwareFacts;
using detail::profile_from_facts;

constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;

HardwareFacts facts_with_memory(std::uint64_t bytes) {
  return {.cpu_brand = "CPU",
          .physical_cores = 4,
          .logical_cores = 8,
          .total_ram_bytes = bytes,
          .available_ram_bytes = bytes / 2,
          .cpu_flags = ""};
}

TEST(HardwareProfile, ThisMachine) {
  const HardwareProfile profile = HardwareProfile::detect();
  EXPECT_EQ(profile.os, "linux");
  EXPECT_EQ(profile.arch, detail::build_arch());
  EXPECT_EQ(profile.device_class, "desktop-linux-" + profile.arch);
  EXPECT_EQ(profile.inference_config.device_profile, "linux-" + profile.arch);
  EXPECT_FALSE(profile.cpu_brand.empty());
  EXPECT_GE(profile.physical_cores, 1U);
  EXPECT_LE(profile.physical_cores, profile.logical_cores);
  EXPECT_GT(profile.total_ram_mb, 0U);
  EXPECT_GT(profile.available_ram_mb, 0U);
  EXPECT_LE(profile.available_ram_mb, profile.total_ram_mb);
  EXPECT_EQ(profile.recommended_tier, device_tier_for_memory(profile.total_ram_mb << 20));
  EXPECT_FALSE(profile.notes.empty());

  const base::OrderedJson doc = serialize_hardware_profile(profile);
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "arch", "cpu_brand", "physical_cores",
                                            "logical_cores", "total_ram_mb", "available_ram_mb",
                                            "recommended_threads", "recommended_tier",
                                            "device_class", "inference_config", "notes"}));
  EXPECT_TRUE(doc["inference_config"].is_object());
}

TEST(HardwareProfile, TierBoundaries) {
  const struct {
    std::uint64_t bytes;
    std::uint64_t total_mb;
    const char* tier;
  } cases[] = {
      {4 * kGiB - 1, 4095, "ultra_compact"},
      {4 * kGiB, 4096, "compact"},
      {8 * kGiB - 1, 8191, "compact"},
      {8 * kGiB, 8192, "balanced16_gb"},
      {16 * kGiB, 16384, "balanced16_gb"},
      {21 * kGiB, 21504, "balanced16_gb"},
      {23'068'672'000 - 1, 21999, "balanced16_gb"},
      {23'068'672'000, 22000, "workstation"},
      {24 * kGiB, 24576, "workstation"},
  };
  for (const auto& c : cases) {
    const HardwareProfile p = profile_from_facts(facts_with_memory(c.bytes), "linux", "x86_64");
    EXPECT_EQ(p.total_ram_mb, c.total_mb) << c.bytes;
    EXPECT_EQ(device_tier_name(p.recommended_tier), c.tier) << c.bytes;
    EXPECT_EQ(p.notes, device_tier_notes(p.recommended_tier));
  }
  // 21 GiB is below the 22,000 MiB boundary and gets the "8-20 GB" note.
  EXPECT_EQ(profile_from_facts(facts_with_memory(21 * kGiB), "linux", "x86_64").notes,
            "Balanced desktop hardware (8-20 GB RAM). Recommending DOVRA TAVRIX CORE (~1.35 GB "
            "RAM) + EARS LITE.");
}

TEST(HardwareProfile, CoreCountsAndThreads) {
  const struct {
    std::optional<std::uint64_t> physical;
    std::uint64_t logical;
    std::uint64_t physical_cores, logical_cores, recommended, calibrated;
  } cases[] = {
      {1, 1, 1, 1, 2, 2},
      {2, 4, 2, 4, 2, 2},
      {4, 8, 4, 8, 4, 4},
      {6, 12, 6, 12, 6, 6},
      {8, 8, 8, 8, 6, 8},
      {12, 24, 12, 24, 6, 8},
      {std::nullopt, 8, 8, 8, 6, 8},  // no topology: the logical count stands in
      {0, 0, 1, 1, 2, 2},             // zero counts become 1
  };
  for (const auto& c : cases) {
    HardwareFacts facts = facts_with_memory(16 * kGiB);
    facts.physical_cores = c.physical;
    facts.logical_cores = c.logical;
    const HardwareProfile p = profile_from_facts(facts, "linux", "x86_64");
    EXPECT_EQ(p.physical_cores, c.physical_cores);
    EXPECT_EQ(p.logical_cores, c.logical_cores);
    EXPECT_EQ(p.recommended_threads, c.recommended);
    EXPECT_EQ(p.inference_config.threads, c.calibrated);
  }
}

TEST(HardwareProfile, CpuBrand) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Generic CPU"}, {"   \t ", "Generic CPU"}, {"  AMD  EPYC 7B13 \n", "AMD  EPYC 7B13"}};
  for (auto [raw, brand] : cases) {
    HardwareFacts facts = facts_with_memory(8 * kGiB);
    facts.cpu_brand = raw;
    EXPECT_EQ(profile_from_facts(facts, "linux", "x86_64").cpu_brand, brand);
  }
}

TEST(HardwareFacts, ParsesProcFiles) {
  // The first processor's brand, as found (the profile trims it).
  auto brand = detail::parse_cpu_brand(
      "processor\t: 0\nvendor_id\t: X\nmodel name\t: AMD EPYC  \nprocessor\t: 1\nmodel name\t: "
      "Other\n");
  ASSERT_TRUE(brand);
  EXPECT_EQ(base::trim(*brand), "AMD EPYC");
  EXPECT_EQ(detail::parse_cpu_brand("processor\t: 0\nCPU part\t: 0xd0c\n"), std::nullopt);
  // The first processor's flags: "flags" on x86, "Features" on ARM; "vmx flags" is another list.
  EXPECT_EQ(
      base::trim(detail::parse_cpu_flags("vmx flags\t: ept\nflags\t\t: fpu avx2 \nflags\t\t: fpu\n")
                     .value_or("")),
      "fpu avx2");
  EXPECT_EQ(
      base::trim(detail::parse_cpu_flags("processor\t: 0\nFeatures\t: fp asimd\n").value_or("")),
      "fp asimd");
  EXPECT_EQ(detail::parse_cpu_flags("processor\t: 0\n"), std::nullopt);

  const auto mem = detail::parse_meminfo(
      "MemTotal:       16318540 kB\nMemFree:         1000 kB\nMemAvailable:   12000000 kB\n");
  EXPECT_EQ(mem.total_bytes, 16318540ULL * 1024);
  EXPECT_EQ(mem.available_bytes, 12000000ULL * 1024);
  EXPECT_EQ(detail::parse_meminfo("MemTotal: lots\n").total_bytes, std::nullopt);
}

// Four logical CPUs on two cores (two threads each), a fifth offline, a sixth without topology.
TEST(HardwareFacts, CountsPhysicalCoresFromTopology) {
  tavrix::testing::TempDir dir;
  auto put = [&](const fs::path& rel, const std::string& text) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << text;
  };
  put("cpu0/topology/core_cpus_list", "0,2\n");
  put("cpu1/topology/core_cpus_list", "1,3\n");
  put("cpu2/topology/core_cpus_list", "0,2\n");
  put("cpu3/topology/thread_siblings_list", "1,3\n");
  put("cpu4/online", "0\n");
  put("cpu4/topology/core_cpus_list", "4\n");
  fs::create_directories(dir / "cpu5");
  put("cpufreq/topology/core_cpus_list", "9\n");
  EXPECT_EQ(detail::count_physical_cores(dir.path()), 2U);

  tavrix::testing::TempDir empty;
  EXPECT_EQ(detail::count_physical_cores(empty.path()), std::nullopt);
  EXPECT_EQ(detail::count_physical_cores(empty / "absent"), std::nullopt);
}

TEST(RuntimeInferenceConfig, Calibrates) {
  const struct {
    std::uint64_t ram_mb, cores;
    const char *platform, *arch;
    std::uint64_t context, threads;
    const char* gpu;
  } cases[] = {
      {4095, 1, "linux", "x86_64", 2048, 2, "0"},      {4096, 2, "linux", "x86_64", 4096, 2, "0"},
      {8191, 8, "linux", "x86_64", 4096, 8, "0"},      {8192, 9, "linux", "x86_64", 8192, 8, "0"},
      {16000, 4, "linux", "aarch64", 8192, 4, "auto"}, {2000, 4, "ios", "x86_64", 2048, 4, "auto"},
      {2000, 4, "macos", "arm64", 2048, 4, "0"},
  };
  for (const auto& c : cases) {
    const auto config = RuntimeInferenceConfig::calibrate(c.ram_mb, c.cores, c.platform, c.arch);
    EXPECT_EQ(config.context_size, c.context) << c.ram_mb;
    EXPECT_EQ(config.threads, c.threads) << c.cores;
    EXPECT_EQ(config.gpu_layers, c.gpu) << c.platform << " " << c.arch;
    EXPECT_EQ(config.device_profile, std::string(c.platform) + "-" + c.arch);
  }
  EXPECT_EQ(base::dump_compact(serialize_inference_config(
                RuntimeInferenceConfig::calibrate(16384, 8, "linux", "x86_64"))),
            R"({"context_size":8192,"threads":8,"gpu_layers":"0","temperature":0.35,)"
            R"("max_tokens":1024,"quantization_format":"Q4_K_M","device_profile":"linux-x86_64"})");
}

}  // namespace
}  // namespace tavrix::brain
