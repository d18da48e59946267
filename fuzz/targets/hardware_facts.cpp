// The readers behind the hardware profile: /proc/cpuinfo and /proc/meminfo texts and the CPU
// topology folder under /sys. Input: the cpuinfo text, a NUL, the meminfo text, a NUL, then one
// line per entry of a CPU folder, "<name>|<online>|<core_cpus_list>|<thread_siblings_list>"
// (a missing field is a missing file), built in a scratch folder.
//
// Properties: the brand is the value of a "model name" line, found in the text, on one line; the
// memory sizes are whole KiB and read back the same from their own lines; the core count is
// between one and the number of CPU entries; the profile built from these facts keeps its
// invariants (at least one core, 2 to 6 threads, the tier of its memory, a trimmed brand) and
// its JSON form is valid JSON that carries the brand.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "lib/hardware_facts.hpp"
#include "tavrix/base/unicode.hpp"

namespace {

namespace brain = tavrix::brain;

constexpr std::size_t kMaxEntries = 16;

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool usable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool is_cpu_name(std::string_view name) {
  if (name.size() <= 3 || !name.starts_with("cpu")) return false;
  for (char c : name.substr(3)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Builds the CPU folder; returns how many entries are named like CPUs.
std::size_t build_cpu_dir(const std::filesystem::path& dir, std::string_view spec) {
  std::filesystem::create_directories(dir);
  std::size_t cpus = 0;
  std::size_t entries = 0;
  tavrix::fuzz::ByteReader lines(reinterpret_cast<const std::uint8_t*>(spec.data()), spec.size());
  while (!lines.empty() && entries < kMaxEntries) {
    const std::string_view line = lines.until('\n');
    tavrix::fuzz::ByteReader fields(reinterpret_cast<const std::uint8_t*>(line.data()),
                                    line.size());
    const std::string_view name = fields.until('|');
    if (!usable_name(name)) continue;
    const std::filesystem::path entry = dir / std::string(name);
    std::error_code ec;
    if (std::filesystem::exists(entry, ec)) continue;
    std::filesystem::create_directories(entry / "topology", ec);
    if (ec) continue;
    ++entries;
    if (is_cpu_name(name)) ++cpus;
    const char* files[] = {"online", "topology/core_cpus_list", "topology/thread_siblings_list"};
    for (const char* file : files) {
      if (fields.empty()) break;
      write_file(entry / file, fields.until('|'));
    }
  }
  return cpus;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tavrix::fuzz::ScratchDir scratch("hardware_facts");
  scratch.clear();
  tavrix::fuzz::ByteReader input(data, size);
  const std::string_view cpuinfo = input.until('\0');
  const std::string_view meminfo = input.until('\0');
  const std::string_view tree = input.rest();

  const auto brand = brain::detail::parse_cpu_brand(cpuinfo);
  if (brand) {
    FUZZ_CHECK(brand->find('\n') == std::string::npos, *brand);
    FUZZ_CHECK(cpuinfo.find(*brand) != std::string_view::npos, *brand);
    FUZZ_CHECK(cpuinfo.find("model name") != std::string_view::npos);
  }

  const auto mem = brain::detail::parse_meminfo(meminfo);
  for (const auto& [key, value] :
       {std::pair{"MemTotal", mem.total_bytes}, std::pair{"MemAvailable", mem.available_bytes}}) {
    if (!value) continue;
    FUZZ_CHECK(*value % 1024 == 0);
    const std::string line = std::string(key) + ": " + std::to_string(*value / 1024) + " kB\n";
    const auto reread = brain::detail::parse_meminfo(line);
    FUZZ_CHECK((key == std::string_view("MemTotal") ? reread.total_bytes
                                                    : reread.available_bytes) == value,
               line);
  }

  const std::filesystem::path cpu_dir = scratch.path() / "cpu";
  const std::size_t cpus = build_cpu_dir(cpu_dir, tree);
  const auto cores = brain::detail::count_physical_cores(cpu_dir);
  if (cores) FUZZ_CHECK(*cores >= 1 && *cores <= cpus);

  brain::detail::HardwareFacts facts;
  facts.cpu_brand = brand.value_or("");
  facts.physical_cores = cores;
  facts.logical_cores = size % 300;
  facts.total_ram_bytes = mem.total_bytes.value_or(0);
  facts.available_ram_bytes = mem.available_bytes.value_or(0);
  const brain::HardwareProfile profile =
      brain::detail::profile_from_facts(facts, "linux", brain::detail::build_arch());
  FUZZ_CHECK(profile.physical_cores >= 1 && profile.logical_cores >= 1);
  FUZZ_CHECK(profile.recommended_threads >= 2 && profile.recommended_threads <= 6);
  FUZZ_CHECK(profile.recommended_tier == brain::device_tier_for_memory(facts.total_ram_bytes));
  FUZZ_CHECK(profile.total_ram_mb == facts.total_ram_bytes >> 20);
  FUZZ_CHECK(
      !profile.cpu_brand.empty() && tavrix::base::trim(profile.cpu_brand) == profile.cpu_brand,
      profile.cpu_brand);

  const std::string json = tavrix::base::dump_compact(brain::serialize_hardware_profile(profile));
  const auto parsed = tavrix::base::parse_strict(json);
  FUZZ_CHECK(parsed.has_value(), json);
  FUZZ_CHECK((*parsed)["cpu_brand"] == tavrix::base::sanitize_utf8(profile.cpu_brand), json);
  return 0;
}
