// The readers of the system tools' text reports behind the device diagnostics: the display
// profile, the battery report, the thermal report, and the CPU flags line of /proc/cpuinfo.
// Input: the display text, a NUL, the battery text, a NUL, the thermal text, a NUL, the cpuinfo
// text.
//
// Properties: one GPU per "Chipset Model:" line, each name, vendor and api trimmed and taken from
// the text (or the defaults "Unknown" and "Metal"); the power source is one of the three texts
// and names what the report says; a charge is at most 255 and stands in the text before "%;";
// the thermal text is "Nominal" or one of the three speed-limit texts, whose figure follows a
// "CPU_Speed_Limit" in the report; the features are known names in report order, or the scalar
// entry alone, and the back ends start with the CPU's.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "lib/device_rules.hpp"
#include "lib/hardware_facts.hpp"
#include "tavrix/base/unicode.hpp"

namespace {

namespace detail = tavrix::brain::detail;
using tavrix::base::trim;

bool in_text(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}

void check_display(std::string_view text) {
  const auto gpus = detail::parse_display_profile(text);
  std::size_t blocks = 0;
  detail::for_each_line(text, [&](std::string_view line) {
    if (trim(line).starts_with("Chipset Model:")) ++blocks;
    return true;
  });
  FUZZ_CHECK(gpus.size() == blocks);
  for (const auto& gpu : gpus) {
    FUZZ_CHECK(trim(gpu.name) == gpu.name && in_text(text, gpu.name), gpu.name);
    FUZZ_CHECK(trim(gpu.vendor) == gpu.vendor, gpu.vendor);
    FUZZ_CHECK(gpu.vendor == "Unknown" || in_text(text, gpu.vendor), gpu.vendor);
    FUZZ_CHECK(gpu.api == "Metal" || in_text(text, gpu.api), gpu.api);
    if (gpu.discrete) FUZZ_CHECK(in_text(text, "Bus:"));
    if (gpu.vram_mb) FUZZ_CHECK(in_text(text, "VRAM"));
  }
  const auto backends = detail::supported_backends({"AVX"}, "macos", gpus, std::nullopt);
  FUZZ_CHECK(backends.size() == 2 || backends.size() == 3);
}

void check_battery(std::string_view text) {
  const auto reading = detail::parse_battery_report(text);
  if (reading.power_source == "AC Power") {
    FUZZ_CHECK(in_text(text, "AC Power"));
  } else if (reading.power_source == "Battery Power") {
    FUZZ_CHECK(in_text(text, "Battery Power") && !in_text(text, "AC Power"));
  } else {
    FUZZ_CHECK(reading.power_source == "Unknown", reading.power_source);
    FUZZ_CHECK(!in_text(text, "AC Power") && !in_text(text, "Battery Power"));
  }
  if (reading.battery_percent) {
    FUZZ_CHECK(in_text(text, std::to_string(*reading.battery_percent) + "%;"));
  }
}

void check_thermal(std::string_view text) {
  const std::string state = detail::parse_thermal_report(text);
  if (state == "Nominal") return;
  FUZZ_CHECK(in_text(text, "CPU_Speed_Limit"), state);
  const std::size_t open = state.find("(CPU_Speed_Limit=");
  FUZZ_CHECK(open != std::string::npos && state.ends_with("%)"), state);
  const std::string figure = state.substr(open + 17, state.size() - open - 19);
  const auto limit = detail::parse_unsigned(figure, UINT32_MAX);
  FUZZ_CHECK(limit.has_value() && std::to_string(*limit) == figure, state);
  FUZZ_CHECK(state == detail::thermal_state_for_limit(static_cast<std::uint32_t>(*limit)), state);
}

void check_features(std::string_view cpuinfo) {
  const std::string flags = detail::parse_cpu_flags(cpuinfo).value_or("");
  FUZZ_CHECK(flags.find('\n') == std::string::npos, flags);
  const auto features = detail::cpu_features_from_flags(flags, "x86_64");
  const std::vector<std::string> order = {"SSE4.2", "AVX", "AVX2", "FMA", "AVX-512"};
  if (features == std::vector<std::string>{"x86_64-scalar"}) return;
  auto at = order.begin();
  for (const auto& feature : features) {
    at = std::find(at, order.end(), feature);
    FUZZ_CHECK(at != order.end(), feature);
    ++at;
  }
  const auto backends = detail::supported_backends(features, "linux", {}, std::nullopt);
  FUZZ_CHECK(backends.size() == 1 && backends.front().starts_with("CPU ("));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrix::fuzz::ByteReader input(data, size);
  check_display(input.until('\0'));
  check_battery(input.until('\0'));
  check_thermal(input.until('\0'));
  check_features(input.rest());
  return 0;
}
