#pragma once

#include <string>
#include <string_view>

#include "tavrix/base/time.hpp"

namespace tavrix::guard::detail {

// The current UTC time in the guard store's form: RFC 3339 ending in "+00:00", with a fraction
// of 3, 6 or 9 digits only when the sub-second part is not zero.
inline std::string stored_time_now() {
  return base::format_rfc3339(base::utc_now(), base::UtcSuffix::PlusZero);
}

// A stored time read back: RFC 3339 with any offset, converted to UTC. Text that does not parse
// gives the current time (rows written by hand or by an older build must not break listings).
inline base::Timestamp parse_stored_time(std::string_view text) {
  auto parsed = base::parse_rfc3339(text);
  return parsed ? *parsed : base::utc_now();
}

}  // namespace tavrix::guard::detail
