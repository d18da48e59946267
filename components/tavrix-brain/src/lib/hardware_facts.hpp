#pragma once

// The raw machine facts behind HardwareProfile::detect, and the rules that turn them into a
// profile. Separate so the rules can be checked on fixture values.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/brain/hardware_profile.hpp"

namespace tavrix::brain::detail {

struct HardwareFacts {
  std::string cpu_brand;                        // as found, untrimmed; empty when unknown
  std::optional<std::uint64_t> physical_cores;  // nullopt when the topology cannot be read
  std::uint64_t logical_cores = 0;
  std::uint64_t total_ram_bytes = 0;
  std::uint64_t available_ram_bytes = 0;
  std::string cpu_flags;  // the first processor's feature flags, blank-separated
};

struct MemInfo {
  std::optional<std::uint64_t> total_bytes;      // MemTotal
  std::optional<std::uint64_t> available_bytes;  // MemAvailable
};

// /proc and /sys files are small; anything larger is not what we expect.
inline constexpr std::size_t kProcFileLimit = std::size_t{1024} * 1024;
// The text of a /proc, /sys or /etc file of at most kProcFileLimit bytes; nullopt when it
// cannot be read.
std::optional<std::string> read_small_file(const std::filesystem::path& path);

// The "model name" of the first processor in /proc/cpuinfo text.
std::optional<std::string> parse_cpu_brand(std::string_view cpuinfo);
// The feature flags of the first processor in /proc/cpuinfo text ("flags" on x86, "Features" on
// ARM), as found.
std::optional<std::string> parse_cpu_flags(std::string_view cpuinfo);
// MemTotal and MemAvailable from /proc/meminfo text (kB values, returned in bytes).
MemInfo parse_meminfo(std::string_view meminfo);
// Physical cores under a /sys/devices/system/cpu folder: the number of distinct sibling lists
// of the online CPUs. nullopt when no CPU there has a readable topology.
std::optional<std::uint64_t> count_physical_cores(const std::filesystem::path& cpu_dir);
// Reads this machine's facts.
HardwareFacts read_hardware_facts();
// Reads the facts from the proc/ and sys/ folders under `root` ("/" for this machine; tests
// give a fixture tree). The logical count always comes from sysconf.
HardwareFacts read_hardware_facts(const std::filesystem::path& root);

// The profile of a machine with these facts, built for `os` and `arch`.
HardwareProfile profile_from_facts(const HardwareFacts& facts, std::string_view os,
                                   std::string_view arch);

// The architecture this program was built for ("x86_64", "aarch64", ...).
std::string_view build_arch();

}  // namespace tavrix::brain::detail
