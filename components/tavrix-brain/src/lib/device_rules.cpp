#include "device_rules.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tavrix/base/unicode.hpp"

namespace tavrix::brain::detail {
namespace {

std::string rest_trimmed(std::string_view line, std::string_view prefix) {
  return std::string(base::trim(line.substr(prefix.size())));
}

// The text between the first and second `sep` (to the end when there is no second one).
std::optional<std::string_view> between_first_two(std::string_view line, char sep) {
  const std::size_t first = line.find(sep);
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(first + 1);
  return rest.substr(0, rest.find(sep));
}

void read_vram(std::string_view line, std::optional<std::uint64_t>& vram) {
  const auto value = between_first_two(line, ':');
  if (!value) return;
  const auto words = base::split_white_space(*value);
  if (words.empty()) return;
  const auto number = parse_unsigned(words.front(), std::numeric_limits<std::uint64_t>::max());
  if (!number) return;
  constexpr std::uint64_t kMbPerGb = 1024;
  if (value->find("GB") == std::string_view::npos) {
    vram = number;
  } else {
    vram = *number > std::numeric_limits<std::uint64_t>::max() / kMbPerGb
               ? std::numeric_limits<std::uint64_t>::max()
               : *number * kMbPerGb;
  }
}

}  // namespace

void gpu_info_from_display(PendingGpu& pending, std::vector<GpuInfo>& gpus) {
  if (pending.name) {
    gpus.push_back({.name = std::move(*pending.name),
                    .vendor = std::move(pending.vendor),
                    .vram_mb = pending.vram_mb,
                    .api = std::move(pending.api),
                    .discrete = pending.discrete});
  }
  pending = PendingGpu{};
}

std::vector<GpuInfo> parse_display_profile(std::string_view text) {
  std::vector<GpuInfo> gpus;
  PendingGpu pending;
  for_each_line(text, [&](std::string_view raw) {
    const std::string_view line = base::trim(raw);
    if (line.starts_with("Chipset Model:")) {
      gpu_info_from_display(pending, gpus);
      pending.name = rest_trimmed(line, "Chipset Model:");
    } else if (line.starts_with("Vendor:")) {
      pending.vendor = rest_trimmed(line, "Vendor:");
    } else if (line.starts_with("Bus:")) {
      pending.discrete = base::to_lower_full(line.substr(4)).find("pcie") != std::string::npos;
    } else if (line.starts_with("VRAM")) {
      read_vram(line, pending.vram_mb);
    } else if (line.starts_with("Metal Support:")) {
      pending.api = rest_trimmed(line, "Metal Support:");
    }
    return true;
  });
  gpu_info_from_display(pending, gpus);
  return gpus;
}

PowerReading parse_battery_report(std::string_view text) {
  PowerReading reading;
  if (text.find("AC Power") != std::string_view::npos) {
    reading.power_source = "AC Power";
  } else if (text.find("Battery Power") != std::string_view::npos) {
    reading.power_source = "Battery Power";
  }
  for (std::string_view word : base::split_white_space(text)) {
    if (!word.ends_with("%;")) continue;
    word.remove_suffix(2);
    if (const auto percent = parse_unsigned(word, std::numeric_limits<std::uint8_t>::max())) {
      reading.battery_percent = static_cast<std::uint8_t>(*percent);
      break;
    }
  }
  return reading;
}

std::string thermal_state_for_limit(std::optional<std::uint32_t> limit_percent) {
  if (!limit_percent) return "Nominal";
  const std::uint32_t limit = *limit_percent;
  if (limit > 94) return fmt::format("Nominal (CPU_Speed_Limit={}%)", limit);
  if (limit >= 75) return fmt::format("Warm / Mild Throttle (CPU_Speed_Limit={}%)", limit);
  return fmt::format("Throttled (CPU_Speed_Limit={}%)", limit);
}

std::string parse_thermal_report(std::string_view text) {
  std::optional<std::uint32_t> limit;
  for_each_line(text, [&](std::string_view line) {
    if (line.find("CPU_Speed_Limit") == std::string_view::npos) return true;
    if (const auto value = between_first_two(line, '=')) {
      if (auto number =
              parse_unsigned(base::trim(*value), std::numeric_limits<std::uint32_t>::max())) {
        limit = static_cast<std::uint32_t>(*number);
      }
    }
    return false;
  });
  return thermal_state_for_limit(limit);
}

std::vector<std::string> cpu_features_from_flags(std::string_view flags, std::string_view arch) {
  // Kernel flag names of the features we report, in report order.
  static constexpr std::pair<std::string_view, std::string_view> kFeatures[] = {
      {"sse4_2", "SSE4.2"},
      {"avx", "AVX"},
      {"avx2", "AVX2"},
      {"fma", "FMA"},
      {"avx512f", "AVX-512"}};
  const auto words = base::split_white_space(flags);
  std::vector<std::string> features;
  for (const auto& [flag, name] : kFeatures) {
    if (std::find(words.begin(), words.end(), flag) != words.end()) features.emplace_back(name);
  }
  if (features.empty()) features.push_back(fmt::format("{}-scalar", arch));
  return features;
}

std::optional<std::string> npu_for_brand(std::string_view brand) {
  const std::string lower = base::to_lower_full(brand);
  auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  if (has("snapdragon x") || has("oryon")) return "Qualcomm Hexagon NPU (45 TOPS)";
  if (has("core(tm) ultra") || has("core ultra")) return "Intel AI Boost NPU";
  if (has("ryzen ai") || has("7840") || has("8840") || has("8945")) return "AMD Ryzen AI XDNA NPU";
  return std::nullopt;
}

std::vector<std::string> supported_backends(const std::vector<std::string>& cpu_features,
                                            std::string_view os, const std::vector<GpuInfo>& gpus,
                                            const std::optional<std::string>& npu) {
  std::vector<std::string> backends;
  backends.push_back(fmt::format("CPU ({})", fmt::join(cpu_features, "/")));
  if (os == "macos") {
    backends.emplace_back("Apple Accelerate / BLAS");
    const bool metal = std::any_of(gpus.begin(), gpus.end(), [](const GpuInfo& gpu) {
      return gpu.api.find("Metal") != std::string::npos;
    });
    if (metal) backends.emplace_back("Metal 3 Detected (CPU-primary for x86_64 thermal stability)");
  }
  if (npu) backends.push_back(fmt::format("NPU ({})", *npu));
  return backends;
}

double gib_one_decimal(std::uint64_t bytes) {
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  return std::round(static_cast<double>(bytes) / kGiB * 10.0) / 10.0;
}

}  // namespace tavrix::brain::detail
