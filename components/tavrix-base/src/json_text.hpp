#pragma once

// What the JSON writer, reader and getters share: how they quote outside text and numbers in
// their messages.

#include <cstddef>
#include <string>
#include <string_view>

#include "tavrix/base/unicode.hpp"

namespace tavrix::base::json_text {

// Outside text quoted in an error message is cut to this many scalar values (and made valid).
inline constexpr std::size_t kQuotedScalars = 100;

inline std::string bounded(std::string_view text, std::size_t limit = kQuotedScalars) {
  std::string out = sanitize_utf8(take_scalars(text, limit));
  if (out.size() < text.size() && count_scalars(text) > limit) out += "...";
  return out;
}

// A finite double in its shortest round-trip digits: plain decimal with ".0" on whole numbers
// while the decimal point falls within 16 digits (and down to 0.0001), exponent form beyond
// ("1e-7", "3.4028235e38", "1e16"); no "+" and no leading zeros in the exponent.
std::string format_float(double v);

}  // namespace tavrix::base::json_text
