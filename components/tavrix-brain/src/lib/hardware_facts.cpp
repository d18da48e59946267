#include "hardware_facts.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <system_error>

#include "tavrix/base/files.hpp"
#include "tavrix/base/unicode.hpp"

namespace tavrix::brain::detail {
namespace {

// Each line as "key : value", the key and value trimmed of ASCII blanks.
template <typename Visit>
void for_each_field(std::string_view text, Visit visit) {
  auto strip = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!visit(strip(line.substr(0, colon)), line.substr(colon + 1), strip)) return;
  }
}

std::optional<std::uint64_t> parse_kib(std::string_view value) {
  std::uint64_t number = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || ptr == value.data()) return std::nullopt;
  if (number > UINT64_MAX / 1024) return std::nullopt;
  return number * 1024;
}

bool is_cpu_entry(const std::string& name) {
  if (name.size() <= 3 || name.compare(0, 3, "cpu") != 0) return false;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

std::uint64_t sysconf_bytes(int pages_name) {
  long pages = ::sysconf(pages_name);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  auto text = base::read_text_file(path, kProcFileLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> parse_cpu_brand(std::string_view cpuinfo) {
  std::optional<std::string> brand;
  for_each_field(cpuinfo, [&](std::string_view key, std::string_view value, auto) {
    if (key != "model name") return true;
    brand = std::string(value);
    return false;
  });
  return brand;
}

std::optional<std::string> parse_cpu_flags(std::string_view cpuinfo) {
  std::optional<std::string> flags;
  for_each_field(cpuinfo, [&](std::string_view key, std::string_view value, auto) {
    if (key != "flags" && key != "Features") return true;
    flags = std::string(value);
    return false;
  });
  return flags;
}

MemInfo parse_meminfo(std::string_view meminfo) {
  MemInfo info;
  for_each_field(meminfo, [&](std::string_view key, std::string_view value, auto strip) {
    std::string_view number = strip(value);
    number = number.substr(0, number.find(' '));
    if (key == "MemTotal") info.total_bytes = parse_kib(number);
    if (key == "MemAvailable") info.available_bytes = parse_kib(number);
    return true;
  });
  return info;
}

std::optional<std::uint64_t> count_physical_cores(const std::filesystem::path& cpu_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(cpu_dir, ec);
  if (ec) return std::nullopt;
  std::set<std::string> cores;
  for (const auto& entry : it) {
    if (!is_cpu_entry(entry.path().filename().string())) continue;
    // cpu0 often has no "online" file; a CPU that says "0" is offline and counts for nothing.
    if (auto online = read_small_file(entry.path() / "online");
        online && base::trim(*online) == "0") {
      continue;
    }
    auto siblings = read_small_file(entry.path() / "topology" / "core_cpus_list");
    if (!siblings) siblings = read_small_file(entry.path() / "topology" / "thread_siblings_list");
    if (siblings) cores.insert(std::string(base::trim(*siblings)));
  }
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

HardwareFacts read_hardware_facts() {
  return read_hardware_facts("/");
}

HardwareFacts read_hardware_facts(const std::filesystem::path& root) {
  HardwareFacts facts;
  if (auto cpuinfo = read_small_file(root / "proc/cpuinfo")) {
    facts.cpu_brand = parse_cpu_brand(*cpuinfo).value_or("");
    facts.cpu_flags = parse_cpu_flags(*cpuinfo).value_or("");
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  facts.logical_cores = online > 0 ? static_cast<std::uint64_t>(online) : 0;
  facts.physical_cores = count_physical_cores(root / "sys/devices/system/cpu");

  MemInfo mem;
  if (auto meminfo = read_small_file(root / "proc/meminfo")) mem = parse_meminfo(*meminfo);
  facts.total_ram_bytes = mem.total_bytes.value_or(sysconf_bytes(_SC_PHYS_PAGES));
  facts.available_ram_bytes = mem.available_bytes.value_or(sysconf_bytes(_SC_AVPHYS_PAGES));
  return facts;
}

HardwareProfile profile_from_facts(const HardwareFacts& facts, std::string_view os,
                                   std::string_view arch) {
  HardwareProfile profile;
  profile.os = std::string(os);
  profile.arch = std::string(arch);
  const std::uint64_t physical = facts.physical_cores.value_or(facts.logical_cores);
  profile.physical_cores = physical == 0 ? 1 : physical;
  profile.logical_cores = facts.logical_cores == 0 ? 1 : facts.logical_cores;
  std::string_view brand = base::trim(facts.cpu_brand);
  profile.cpu_brand = brand.empty() ? "Generic CPU" : std::string(brand);
  profile.total_ram_mb = facts.total_ram_bytes >> 20;
  profile.available_ram_mb = facts.available_ram_bytes >> 20;
  profile.recommended_tier = device_tier_for_memory(facts.total_ram_bytes);
  // From the count before its minimum of 1 (a zero gives 2 either way).
  profile.recommended_threads = std::clamp<std::uint64_t>(physical, 2, 6);
  profile.device_class = "desktop-" + profile.os + "-" + profile.arch;
  profile.inference_config = RuntimeInferenceConfig::calibrate(
      profile.total_ram_mb, profile.physical_cores, profile.os, profile.arch);
  profile.notes = std::string(device_tier_notes(profile.recommended_tier));
  return profile;
}

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

}  // namespace tavrix::brain::detail
