#pragma once

// The pure rules behind the device diagnostics: the readers of the system tools' text reports,
// the feature, NPU and back-end rules, and the thermal texts. Kept apart from the readers of
// the machine so each can be checked on fixture text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/base/encoding.hpp"
#include "tavrix/brain/device_diagnostics.hpp"

namespace tavrix::brain::detail {

// Calls visit(line) for each line of `text` until it returns false. Lines end at a line feed; a
// carriage return before it is dropped.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!visit(line)) return;
  }
}

// An unsigned decimal with an optional leading "+", no other characters, at most `max`.
using base::parse_unsigned;

// The fields of a display block being read; flush_gpu appends them as a GpuInfo when a name is
// pending, then resets them whether or not it appended.
struct PendingGpu {
  std::optional<std::string> name;
  std::string vendor = "Unknown";
  std::optional<std::uint64_t> vram_mb;
  std::string api = "Metal";
  bool discrete = false;
};
void gpu_info_from_display(PendingGpu& pending, std::vector<GpuInfo>& gpus);

// The graphics processors in a display profile report ("Chipset Model:", "Vendor:", "Bus:",
// "VRAM ...:", "Metal Support:" lines, one block per processor).
std::vector<GpuInfo> parse_display_profile(std::string_view text);

struct PowerReading {
  std::string power_source = "Unknown";
  std::optional<std::uint8_t> battery_percent;
};
// The power source and charge in a battery report ("Now drawing from 'AC Power'", "85%;").
PowerReading parse_battery_report(std::string_view text);

// The thermal text for a CPU speed limit in percent: above 94 nominal, 75 to 94 warm, else
// throttled; "Nominal" when there is no limit figure.
std::string thermal_state_for_limit(std::optional<std::uint32_t> limit_percent);
// The thermal text of a thermal report: its first "CPU_Speed_Limit" line's figure.
std::string parse_thermal_report(std::string_view text);

// The features named by a CPU's flag list (/proc/cpuinfo "flags"), in report order, or
// "<arch>-scalar" alone.
std::vector<std::string> cpu_features_from_flags(std::string_view flags, std::string_view arch);
// The neural processing unit implied by a CPU brand, if any.
std::optional<std::string> npu_for_brand(std::string_view brand);
// The compute back ends: the CPU with its features, the Apple frameworks when os is "macos",
// then the NPU.
std::vector<std::string> supported_backends(const std::vector<std::string>& cpu_features,
                                            std::string_view os, const std::vector<GpuInfo>& gpus,
                                            const std::optional<std::string>& npu);

// A byte count in GiB rounded to one decimal, halves away from zero.
double gib_one_decimal(std::uint64_t bytes);

}  // namespace tavrix::brain::detail
