// The readers of /sys behind the device diagnostics: power supplies, CPU cooling devices and DRM
// cards. Input: one line per file, "<class>|<entry>|<file>|<content>", class "p" for
// power_supply, "t" for thermal, "d" for drm; <file> may name one subfolder ("device/vendor").
// The tree is built in a scratch folder.
//
// Properties: the power source is one of the three texts, a battery source needs a battery entry
// and a machine without one runs on AC; a charge is a battery entry's capacity; the thermal text
// is "Nominal" or one of the three speed-limit texts, the latter only with a cooling device; every
// GPU comes from a card entry and has a name, a vendor and a "DRM" interface.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "lib/device_rules.hpp"
#include "lib/linux_device_facts.hpp"
#include "tavrix/base/unicode.hpp"

namespace {

namespace detail = tavrix::brain::detail;
namespace fs = std::filesystem;

constexpr std::size_t kMaxFiles = 48;

bool usable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

struct Built {
  std::size_t cards = 0;
  std::size_t cooling = 0;
  bool battery = false;
  std::vector<std::string> capacities;
};

Built build_tree(const fs::path& root, std::string_view spec) {
  Built built;
  tavrix::fuzz::ByteReader lines(reinterpret_cast<const std::uint8_t*>(spec.data()), spec.size());
  std::size_t files = 0;
  while (!lines.empty() && files < kMaxFiles) {
    const std::string_view line = lines.until('\n');
    tavrix::fuzz::ByteReader fields(reinterpret_cast<const std::uint8_t*>(line.data()),
                                    line.size());
    const std::string_view kind = fields.until('|');
    const std::string_view entry = fields.until('|');
    const std::string_view file = fields.until('|');
    const std::string_view content = fields.rest();
    const char* folder = kind == "p" ? "power_supply" : kind == "t" ? "thermal" : "drm";
    if (!usable_name(entry)) continue;
    const std::size_t slash = file.find('/');
    const std::string_view first = file.substr(0, slash);
    const std::string_view second = slash == std::string_view::npos ? "" : file.substr(slash + 1);
    if (!usable_name(first) || (slash != std::string_view::npos && !usable_name(second))) continue;
    const fs::path path = root / "sys/class" / folder / std::string(entry) / std::string(file);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec || fs::is_directory(path, ec)) continue;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ++files;
    const std::string_view value = tavrix::base::trim(content);
    if (kind == "p" && file == "type" && (value == "Battery" || value == "UPS")) {
      built.battery = true;
    }
    if (kind == "p" && file == "capacity") built.capacities.emplace_back(value);
    if (kind == "t" && entry.starts_with("cooling_device")) ++built.cooling;
    if (kind == "d" && entry.starts_with("card")) ++built.cards;
  }
  return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tavrix::fuzz::ScratchDir scratch("device_sysfs");
  scratch.clear();
  for (const char* folder : {"power_supply", "thermal", "drm"}) {
    fs::create_directories(scratch.path() / "sys/class" / folder);
  }
  const Built built = build_tree(scratch.path(), tavrix::fuzz::as_text(data, size));

  const detail::PowerReading power = detail::read_power_supplies(scratch.path());
  FUZZ_CHECK(power.power_source == "AC Power" || power.power_source == "Battery Power" ||
                 power.power_source == "Unknown",
             power.power_source);
  if (!built.battery) FUZZ_CHECK(power.power_source == "AC Power", power.power_source);
  if (power.battery_percent) {
    const std::string percent = std::to_string(*power.battery_percent);
    bool found = false;
    for (const auto& capacity : built.capacities) {
      found = found || detail::parse_unsigned(capacity, 255) == *power.battery_percent;
    }
    FUZZ_CHECK(found, percent);
  }

  const std::string thermal = detail::read_thermal_state(scratch.path());
  if (thermal != "Nominal") {
    FUZZ_CHECK(built.cooling > 0, thermal);
    FUZZ_CHECK(thermal.starts_with("Nominal (CPU_Speed_Limit=") ||
                   thermal.starts_with("Warm / Mild Throttle (CPU_Speed_Limit=") ||
                   thermal.starts_with("Throttled (CPU_Speed_Limit="),
               thermal);
  }

  const auto gpus = detail::read_drm_gpus(scratch.path());
  FUZZ_CHECK(gpus.size() <= built.cards);
  for (const auto& gpu : gpus) {
    FUZZ_CHECK(!gpu.name.empty() && !gpu.vendor.empty(), gpu.name);
    FUZZ_CHECK(gpu.api.starts_with("DRM") && tavrix::base::is_valid_utf8(gpu.api), gpu.api);
    FUZZ_CHECK(tavrix::base::is_valid_utf8(gpu.name) && tavrix::base::is_valid_utf8(gpu.vendor));
  }
  return 0;
}
