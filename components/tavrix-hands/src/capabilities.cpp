#include <algorithm>
#include <string>
#include <vector>

#include "tavrix/base/unicode.hpp"
#include "tavrix/hands/device_hands.hpp"

namespace tavrix::hands {
namespace {

// The helper answers one short word; anything longer is not an answer.
constexpr std::size_t kHelperOutputCap = 4096;

std::vector<std::string> installed_app_names(const DesktopLayer& desktop) {
  std::vector<std::string> names;
  for (DesktopEntry& entry : desktop.visible_entries()) names.push_back(std::move(entry.name));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

base::OrderedJson os_capabilities_to_json(const OsCapabilities& capabilities) {
  base::OrderedJson json = base::OrderedJson::object();
  json["platform"] = capabilities.platform;
  json["accessibility_trusted"] = capabilities.accessibility_trusted;
  json["installed_apps_detected"] = capabilities.installed_apps_detected;
  json["mac_helper_available"] = capabilities.mac_helper_available;
  json["limitations"] = capabilities.limitations;
  return json;
}

bool DeviceHands::helper_present() const {
  std::error_code ec;
  return mac_helper_path_ && std::filesystem::exists(*mac_helper_path_, ec);
}

OsCapabilities DeviceHands::inspect_os_capabilities() const {
  OsCapabilities report;
  report.platform = "linux";
  report.mac_helper_available = helper_present();
  report.installed_apps_detected = installed_app_names(*options_.desktop);
  if (report.mac_helper_available) {
    base::ProcessSpec spec{.program = mac_helper_path_->string(),
                           .args = {"check-accessibility"},
                           .max_output_bytes = kHelperOutputCap};
    auto ran = options_.runner->run(spec);
    report.accessibility_trusted = ran && ran->success() && base::trim(ran->stdout_text) == "true";
  }
  if (!report.accessibility_trusted) {
    report.limitations.emplace_back(kAccessibilityLimitation);
  }
  return report;
}

HandsResult<bool> DeviceHands::request_accessibility() const {
  if (!helper_present()) return false;
  base::ProcessSpec spec{.program = mac_helper_path_->string(),
                         .args = {"request-accessibility"},
                         .max_output_bytes = kHelperOutputCap};
  auto ran = options_.runner->run(spec);
  if (!ran) return std::unexpected(HandsError::io(base::start_error_text(ran.error())));
  return base::trim(ran->stdout_text) == "true";
}

}  // namespace tavrix::hands
