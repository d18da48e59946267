#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tavrix/base/result.hpp"

namespace tavrix::base {

// The assistant's operating mode: offline (no network tools), online (web research and
// downloads), p2p (online plus the companion link). Stored as the preference operating_mode.
enum class OperatingMode {
  Offline,
  Online,
  P2P,
};

inline constexpr std::array<OperatingMode, 3> kAllOperatingModes = {
    OperatingMode::Offline, OperatingMode::Online, OperatingMode::P2P};

// "offline", "online", "p2p".
constexpr std::string_view operating_mode_name(OperatingMode mode) {
  switch (mode) {
    case OperatingMode::Offline:
      return "offline";
    case OperatingMode::Online:
      return "online";
    case OperatingMode::P2P:
      return "p2p";
  }
  return "offline";
}

// Byte-exact lookup of a name written by operating_mode_name.
constexpr std::optional<OperatingMode> operating_mode_from_name(std::string_view name) {
  for (OperatingMode mode : kAllOperatingModes) {
    if (operating_mode_name(mode) == name) return mode;
  }
  return std::nullopt;
}

// Reads the mode argument of a command: "p2p" or {"p2p": null}; the errors of
// read_unit_variant (json.hpp), e.g. "unknown variant `standby`, expected one of `offline`,
// `online`, `p2p`".
Result<OperatingMode> read_operating_mode(const nlohmann::json& value);

}  // namespace tavrix::base
