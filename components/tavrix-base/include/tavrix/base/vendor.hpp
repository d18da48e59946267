#pragma once

#include <string_view>

namespace tavrix::base {

// The maker's web site (an https origin, no trailing slash). One setting, read wherever the
// product names its web site: the status snapshot, the assistant's prompt, the browser-search
// fallback and the model catalogue's manifest addresses.
inline constexpr std::string_view kVendorWebsiteOrigin = "https://brimvale.example";

}  // namespace tavrix::base
