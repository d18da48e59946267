#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavrix/base/json.hpp"

namespace tavrix::brain {

// One graphics processor.
struct GpuInfo {
  std::string name;
  std::string vendor;                    // "Unknown" when the device does not say
  std::optional<std::uint64_t> vram_mb;  // dedicated memory, when the driver reports it
  std::string api;                       // the interface the system drives it through
  bool discrete = false;                 // a separate card rather than one built into the CPU
};

// The live facts of this machine, taken afresh on every call (every chat turn and every
// compatibility check). Fields are in JSON order.
struct DeviceDiagnostics {
  std::string os;          // "linux"
  std::string os_version;  // e.g. "Debian GNU/Linux 12 (bookworm)"; else the version number;
                           // else "linux"
  std::string arch;        // the build target's architecture, e.g. "x86_64"
  std::string cpu_brand;   // first CPU's brand, trimmed, or "Generic CPU"
  std::uint64_t physical_cores = 1;
  std::uint64_t logical_cores = 1;
  // Of "SSE4.2", "AVX", "AVX2", "FMA", "AVX-512" those present, in that order; "<arch>-scalar"
  // alone when none is.
  std::vector<std::string> cpu_features;
  std::uint64_t total_ram_mb = 0;
  std::uint64_t available_ram_mb = 0;
  std::string storage_path;         // the folder asked about, as text
  double total_storage_gb = 0;      // the volume holding that folder, GiB to one decimal
  double available_storage_gb = 0;  // space ordinary users may still fill there, likewise
  std::vector<GpuInfo> gpus;
  std::optional<std::string> npu;
  std::vector<std::string> supported_backends;
  std::string power_source = "Unknown";  // "AC Power", "Battery Power" or "Unknown"
  std::optional<std::uint8_t> battery_percent;
  std::string thermal_state = "Nominal";  // or one of the three "CPU_Speed_Limit=" texts
  bool diagnostics_local_only = true;
  bool telemetry_opt_in = false;
};

// Gathers the diagnostics of this machine with `storage_path` (the models folder) as the folder
// whose volume is measured. Reads /proc, /sys, /etc/os-release and one statvfs of the volume
// chosen from the mount table (only that one, so an unrelated dead network mount cannot stall
// it). Never fails: a source that cannot be read leaves its default. Blocking, on the caller's
// thread; concurrent calls are independent.
DeviceDiagnostics collect_device_diagnostics(const std::filesystem::path& storage_path);

// The JSON objects, fields in declaration order, empty optionals as null.
base::OrderedJson serialize_gpu_info(const GpuInfo& gpu);
base::OrderedJson serialize_device_diagnostics(const DeviceDiagnostics& diagnostics);

}  // namespace tavrix::brain
