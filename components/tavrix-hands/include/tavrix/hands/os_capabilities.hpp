#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tavrix/base/json.hpp"

namespace tavrix::hands {

// The limitation reported while direct keystrokes are not possible.
inline constexpr std::string_view kAccessibilityLimitation =
    "X11 input (XTEST) access is not yet available. Run the assistant in an X11 session with the "
    "XTEST extension to permit direct UI keystrokes; URL-scheme app launch & e-mail drafts work "
    "without it.";

// What the operating system currently lets the assistant do. A plain value.
struct OsCapabilities {
  std::string platform;                              // "linux"
  bool accessibility_trusted = false;                // the helper may send keystrokes
  std::vector<std::string> installed_apps_detected;  // application names, byte-sorted
  bool mac_helper_available = false;                 // the helper program is present
  std::vector<std::string> limitations;  // empty when trusted, else kAccessibilityLimitation
};

// The record's JSON form, its fields in declaration order.
base::OrderedJson os_capabilities_to_json(const OsCapabilities& capabilities);

}  // namespace tavrix::hands
