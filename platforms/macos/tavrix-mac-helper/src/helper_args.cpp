#include "helper_args.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tavrix::mac_helper {
namespace {

// The largest frame count whose data size (2 bytes a frame) still fits the RIFF size field
// beside the 36 other header bytes it counts: floor((2^32 - 1 - 36) / 2).
constexpr double kMaxFrames = 2147483629.0;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// sign? (digits ("." digits?)? | "." digits) (("e"|"E") sign? digits)?, the whole text.
bool is_decimal_number(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

}  // namespace

double parse_seconds(std::string_view text) {
  if (!is_decimal_number(text)) return kDefaultSeconds;
  // from_chars takes no leading "+"; the grammar above has already been checked.
  const std::string_view unsigned_text = text.starts_with('+') ? text.substr(1) : text;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Out of double range: strtod tells an overflow (infinite) from an underflow (near zero).
    value = std::strtod(std::string(unsigned_text).c_str(), nullptr);
  } else if (ec != std::errc() || end != unsigned_text.data() + unsigned_text.size()) {
    return kDefaultSeconds;
  }
  if (!std::isfinite(value)) return kDefaultSeconds;
  if (value * kSampleRate >= kMaxFrames + 0.5) return kDefaultSeconds;
  return value;
}

std::uint32_t frames_for(double seconds) {
  if (!(seconds > 0)) return 0;
  const double frames = std::round(seconds * kSampleRate);
  return frames > kMaxFrames ? static_cast<std::uint32_t>(kMaxFrames)
                             : static_cast<std::uint32_t>(frames);
}

HelperInvocation parse_helper_args(std::span<const std::string_view> args) {
  HelperInvocation invocation;
  if (args.size() < 2) return invocation;
  const std::string_view word = args[1];
  if (word == "check-accessibility") {
    invocation.command = HelperCommand::CheckAccessibility;
  } else if (word == "request-accessibility") {
    invocation.command = HelperCommand::RequestAccessibility;
  } else if (word == "record") {
    invocation.command = HelperCommand::Record;
  }
  if (invocation.command != HelperCommand::Record) return invocation;

  std::size_t i = 2;
  while (i < args.size()) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--seconds" && has_value) {
      invocation.seconds = parse_seconds(args[i + 1]);
      i += 2;
    } else if (args[i] == "--out" && has_value) {
      invocation.out_path = std::string(args[i + 1]);
      i += 2;
    } else {
      ++i;
    }
  }
  return invocation;
}

}  // namespace tavrix::mac_helper
