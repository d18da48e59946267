#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tavrix/base/result.hpp"

namespace tavrix::base {

// A UTC instant with nanosecond resolution.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// Which suffix an RFC 3339 UTC text ends in.
enum class UtcSuffix {
  Z,         // "2024-05-01T10:00:00Z" (JSON results, checkpoints)
  PlusZero,  // "2024-05-01T10:00:00+00:00" (store columns, headers)
};

// The current UTC time.
Timestamp utc_now();

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]<suffix>": the fraction appears only when the
// sub-second part is non-zero, with the fewest of 3, 6 or 9 digits that hold it exactly.
std::string format_rfc3339(Timestamp t, UtcSuffix suffix);

// Parses an RFC 3339 date-time with any offset ("Z", "z", "+hh:mm", "-hh:mm"), "T" or "t"
// between date and time, and a fraction of one or more digits (those beyond nanoseconds are
// dropped, not rounded), and converts it to UTC.
// Fails with InvalidInput on anything else (including out-of-range fields such as month 13,
// February 30, hour 24 or offset +24:00, and instants outside the Timestamp range, years 1677
// to 2262). A leap second "hh:mm:60" reads as the first second of the following minute.
Result<Timestamp> parse_rfc3339(std::string_view text);

// "%Y%m%d_%H%M%S" in UTC, for file names.
std::string format_file_stamp(Timestamp t);

// Milliseconds since the Unix epoch.
std::int64_t unix_millis(Timestamp t);

}  // namespace tavrix::base
