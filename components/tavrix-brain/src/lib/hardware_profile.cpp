#include "tavrix/brain/hardware_profile.hpp"

#include "hardware_facts.hpp"

namespace tavrix::brain {

namespace {
constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;
constexpr std::uint64_t kWorkstationBytes = 22'000ULL * 1024 * 1024;  // 23,068,672,000
}  // namespace

std::string_view device_tier_name(DeviceTier tier) {
  switch (tier) {
    case DeviceTier::UltraCompact:
      return "ultra_compact";
    case DeviceTier::Compact:
      return "compact";
    case DeviceTier::Balanced16GB:
      return "balanced16_gb";
    case DeviceTier::Workstation:
      return "workstation";
  }
  return "ultra_compact";
}

DeviceTier device_tier_for_memory(std::uint64_t total_ram_bytes) {
  if (total_ram_bytes < 4 * kGiB) return DeviceTier::UltraCompact;
  if (total_ram_bytes < 8 * kGiB) return DeviceTier::Compact;
  if (total_ram_bytes < kWorkstationBytes) return DeviceTier::Balanced16GB;
  return DeviceTier::Workstation;
}

std::string_view device_tier_notes(DeviceTier tier) {
  switch (tier) {
    case DeviceTier::UltraCompact:
      return "Compact-RAM device (<4 GB). Recommending DOVRA TAVRIX NANO + EARS LITE.";
    case DeviceTier::Compact:
      return "Compact hardware (4-8 GB RAM). Ideal for DOVRA TAVRIX NANO or CORE.";
    case DeviceTier::Balanced16GB:
      return "Balanced desktop hardware (8-20 GB RAM). Recommending DOVRA TAVRIX CORE (~1.35 GB "
             "RAM) + EARS LITE.";
    case DeviceTier::Workstation:
      return "Workstation hardware (>20 GB RAM). Supports DOVRA TAVRIX ADVANCED (~5.8 GB RAM) + "
             "EARS PRO.";
  }
  return {};
}

HardwareProfile HardwareProfile::detect() {
  return detail::profile_from_facts(detail::read_hardware_facts(), "linux", detail::build_arch());
}

base::OrderedJson serialize_hardware_profile(const HardwareProfile& profile) {
  base::OrderedJson doc;
  doc["os"] = profile.os;
  doc["arch"] = profile.arch;
  doc["cpu_brand"] = profile.cpu_brand;
  doc["physical_cores"] = profile.physical_cores;
  doc["logical_cores"] = profile.logical_cores;
  doc["total_ram_mb"] = profile.total_ram_mb;
  doc["available_ram_mb"] = profile.available_ram_mb;
  doc["recommended_threads"] = profile.recommended_threads;
  doc["recommended_tier"] = std::string(device_tier_name(profile.recommended_tier));
  doc["device_class"] = profile.device_class;
  doc["inference_config"] = serialize_inference_config(profile.inference_config);
  doc["notes"] = profile.notes;
  return doc;
}

}  // namespace tavrix::brain
