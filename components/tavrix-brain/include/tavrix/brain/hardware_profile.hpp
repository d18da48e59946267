#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavrix/base/json.hpp"
#include "tavrix/brain/inference_config.hpp"

namespace tavrix::brain {

// Hardware classes by installed memory, smallest first.
enum class DeviceTier {
  UltraCompact,  // below 4 GiB
  Compact,       // 4 GiB to below 8 GiB
  Balanced16GB,  // 8 GiB to below 22,000 MiB
  Workstation,   // 22,000 MiB and above
};

// "ultra_compact", "compact", "balanced16_gb", "workstation".
std::string_view device_tier_name(DeviceTier tier);
// The tier of a machine with `total_ram_bytes` of installed memory.
DeviceTier device_tier_for_memory(std::uint64_t total_ram_bytes);
// The advisory sentence shown for a tier.
std::string_view device_tier_notes(DeviceTier tier);

// The one-time description of this machine that the rest of the system plans with. A plain
// value: built once at start-up by detect() and copied freely; never refreshed.
struct HardwareProfile {
  std::string os;    // "linux"
  std::string arch;  // the build target's processor architecture, e.g. "x86_64"
  std::string cpu_brand;
  std::uint64_t physical_cores = 1;
  std::uint64_t logical_cores = 1;
  std::uint64_t total_ram_mb = 0;
  std::uint64_t available_ram_mb = 0;
  std::uint64_t recommended_threads = 2;  // physical cores clamped to 2..6
  DeviceTier recommended_tier = DeviceTier::UltraCompact;
  std::string device_class;  // "desktop-<os>-<arch>"
  RuntimeInferenceConfig inference_config;
  std::string notes;

  // Reads this machine's facts from /proc/cpuinfo, /proc/meminfo, the CPU topology under
  // /sys/devices/system/cpu and sysconf. Never fails: every missing fact has a fallback
  // ("Generic CPU", the logical count for physical cores, counts of at least 1). Blocking, on
  // the caller's thread.
  static HardwareProfile detect();
};

// The JSON object with the twelve fields in order; the tier as its wire name and
// inference_config as its own object.
base::OrderedJson serialize_hardware_profile(const HardwareProfile& profile);

}  // namespace tavrix::brain
