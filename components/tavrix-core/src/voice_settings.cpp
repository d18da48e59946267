/*
 * Reads a voice configuration from a JSON value, given either as an object with three named fields
 * or as an array of three values in fixed order. Both forms end in from_values, which checks types
 * and ranges. The result is a complete configuration or the text of the first problem met; no
 * default is filled in for a missing value.
 */
#include "tavrix/core/voice_settings.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace tavrix::core {

namespace {

using Read = std::expected<voice::VoiceConfig, std::string>;

std::string invalid_type(const base::Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", base::describe_json_value(found), expected);
}

std::expected<bool, std::string> read_enabled(const base::Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

std::expected<std::string, std::string> read_voice(const base::Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// Accepts whole numbers from 0 to 4294967295. One more, 4294967296, is an invalid value, while
// 185.5 or "185" is an invalid type.
std::expected<std::uint32_t, std::string> read_rate(const base::Json& value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Tested before the signed case because is_number_integer is also true for unsigned numbers, and
  // the largest of those do not fit an int64.
  if (value.is_number_unsigned()) {
    const auto rate = value.get<std::uint64_t>();
    if (rate <= kMax) return static_cast<std::uint32_t>(rate);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", rate));
  }
  if (value.is_number_integer()) {
    const auto rate = value.get<std::int64_t>();
    if (rate >= 0 && static_cast<std::uint64_t>(rate) <= kMax) {
      return static_cast<std::uint32_t>(rate);
    }
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", rate));
  }
  return std::unexpected(invalid_type(value, "u32"));
}

// The three values in their order; each is checked before the next is looked at, as a reader
// going through the input would.
Read from_values(const base::Json* enabled, const base::Json* selected_voice,
                 const base::Json* rate_wpm, std::size_t array_size = 3) {
  voice::VoiceConfig config;
  // A null pointer stands for a missing array element. For [true] the first value passes, then the
  // text says length 1; for ["x"] the wrong type is reported instead.
  const auto too_short = [&] {
    return std::unexpected(
        fmt::format("invalid length {}, expected struct VoiceConfig with 3 elements", array_size));
  };
  if (enabled == nullptr) return too_short();
  auto on = read_enabled(*enabled);
  if (!on) return std::unexpected(on.error());
  if (selected_voice == nullptr) return too_short();
  auto name = read_voice(*selected_voice);
  if (!name) return std::unexpected(name.error());
  if (rate_wpm == nullptr) return too_short();
  auto rate = read_rate(*rate_wpm);
  if (!rate) return std::unexpected(rate.error());
  config.enabled = *on;
  config.selected_voice = std::move(*name);
  config.rate_wpm = *rate;
  return config;
}

}  // namespace

Read read_voice_config(const base::Json& value) {
  if (value.is_object()) {
    // All three names are checked before any value, so {"enabled": 1} reports the missing
    // selected_voice and not the wrong type. Other keys are ignored.
    for (const char* key : {"enabled", "selected_voice", "rate_wpm"}) {
      if (!value.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
    }
    return from_values(&value.at("enabled"), &value.at("selected_voice"), &value.at("rate_wpm"));
  }
  if (value.is_array()) {
    const auto element = [&](std::size_t i) { return i < value.size() ? &value[i] : nullptr; };
    Read config = from_values(element(0), element(1), element(2), value.size());
    // Surplus elements are reported only when the first three are valid: [true, "a", 185, 0] gives
    // invalid length 4, but [1, "a", 185, 0] gives the type error.
    if (config && value.size() > 3) {
      return std::unexpected(
          fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    return config;
  }
  return std::unexpected(invalid_type(value, "struct VoiceConfig"));
}

}  // namespace tavrix::core
