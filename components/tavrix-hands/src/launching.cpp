#include <string>
#include <vector>

#include "app_resolver.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/hands/app_names.hpp"
#include "tavrix/hands/device_hands.hpp"

namespace tavrix::hands {
namespace {

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace

HandsResult<HandsOutcome> DeviceHands::open_app(std::string_view name) const {
  const std::string_view trimmed = base::trim(name);
  if (trimmed.empty()) {
    return std::unexpected(HandsError::invalid_path("Application name cannot be empty"));
  }
  // GLib works on C strings: a NUL would cut the name and could start something else.
  if (holds_nul(trimmed)) {
    return std::unexpected(HandsError::invalid_path("Application name holds a NUL character"));
  }
  const std::string app = canonical_app_name(trimmed);
  const std::optional<DesktopEntry> entry = resolve_application(*options_.desktop, app);
  if (!entry) {
    return std::unexpected(HandsError::os_automation("Could not launch '" + app +
                                                     "': no installed application found"));
  }
  if (auto launched = options_.desktop->launch(*entry, {}); !launched) {
    return std::unexpected(
        HandsError::os_automation("Could not launch '" + app + "': " + launched.error()));
  }
  HandsOutcome outcome;
  outcome.action = "open_app";
  outcome.summary = "Launched application '" + app + "'.";
  outcome.data["app"] = app;
  outcome.success = true;
  outcome.verified = true;
  return outcome;
}

HandsResult<HandsOutcome> DeviceHands::open_browser_url(
    std::string_view target, std::optional<std::string_view> browser_name) const {
  if (holds_nul(target) || (browser_name && holds_nul(*browser_name))) {
    return std::unexpected(HandsError::invalid_path("Address or browser holds a NUL character"));
  }
  const bool is_address = target.starts_with("http://") || target.starts_with("https://");
  const std::string address =
      is_address ? std::string(target)
                 : "https://" + options_.search_host + "/?q=" + base::form_urlencode(target);
  const std::string scheme = address.starts_with("http://") ? "http" : "https";
  const std::string browser = canonical_app_name(browser_name.value_or("Google Chrome"));

  std::optional<DesktopEntry> handler = resolve_application(*options_.desktop, browser);
  if (!handler || !handles_scheme(*handler, scheme)) {
    handler = options_.desktop->default_handler("x-scheme-handler/" + scheme);
  }
  if (!handler) {
    return std::unexpected(
        HandsError::os_automation("no application is registered for " + scheme + ": addresses"));
  }
  if (auto launched = options_.desktop->launch(*handler, {address}); !launched) {
    return std::unexpected(HandsError::os_automation(launched.error()));
  }
  HandsOutcome outcome;
  outcome.action = "open_browser_url";
  outcome.summary = "Opened '" + address + "' in " + browser + ".";
  outcome.artifacts = {address};
  outcome.data["browser"] = browser;
  outcome.data["url"] = address;
  outcome.success = true;
  outcome.verified = true;
  return outcome;
}

}  // namespace tavrix::hands
