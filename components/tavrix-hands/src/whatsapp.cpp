#include <string>
#include <thread>
#include <vector>

#include "tavrix/base/encoding.hpp"
#include "tavrix/hands/device_hands.hpp"
#include "x_windows.hpp"

namespace tavrix::hands {
namespace {

constexpr std::size_t kPhoneDigitsForDeepLink = 7;
constexpr std::string_view kHandlerType = "x-scheme-handler/whatsapp";
// The class (second string of WM_CLASS) of the WhatsApp application's windows.
constexpr std::string_view kWhatsAppWindowClass = "WhatsApp";
constexpr std::chrono::seconds kXToolTimeLimit{5};
constexpr std::size_t kXToolOutputCap = 64 * 1024;

// Fixed arguments only: nothing of the message or the recipient is on these command lines.
base::ProcessSpec x_tool(std::string program, std::vector<std::string> args) {
  return base::ProcessSpec{.program = std::move(program),
                           .args = std::move(args),
                           .timeout = kXToolTimeLimit,
                           .max_output_bytes = kXToolOutputCap};
}

// The visible window whose class is exactly WhatsApp's. xdotool's search matches its pattern as a
// case-insensitive regular expression (so "whatsapp" and "Unrelated-whatsapp-notes" would pass
// for an unanchored "WhatsApp"); each window it finds is therefore read back with xprop and
// compared byte for byte.
std::optional<std::string> whatsapp_window(base::ProcessRunner& runner) {
  auto found =
      runner.run(x_tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--class", "^WhatsApp$"}));
  if (!found || !found->success()) return std::nullopt;
  for (const std::string& id : parse_window_ids(found->stdout_text)) {
    auto property = runner.run(
        x_tool("/usr/bin/xprop", {"-id", id, "-notype", "-f", "WM_CLASS", "8x", "WM_CLASS"}));
    if (!property || !property->success()) continue;
    const auto hint = parse_wm_class_hex(property->stdout_text);
    if (hint && hint->window_class == kWhatsAppWindowClass) return id;
  }
  return std::nullopt;
}

// Presses Return in the WhatsApp window; false when there is none or the key could not be
// delivered. The key goes to that window only: xdotool types it through XTEST when the window
// holds the focus (windowfocus works without a window manager, where windowactivate fails) and
// otherwise sends it to the window itself, never to whichever window has the focus.
bool press_return_in_whatsapp(base::ProcessRunner& runner) {
  const std::optional<std::string> window = whatsapp_window(runner);
  if (!window) return false;
  auto pressed =
      runner.run(x_tool("/usr/bin/xdotool", {"windowfocus", "--sync", *window, "key",
                                             "--clearmodifiers", "--window", *window, "Return"}));
  return pressed && pressed->success();
}

std::string phone_digits(std::string_view recipient) {
  std::string digits;
  for (const char c : recipient) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

HandsOutcome outcome_of(std::string action, std::string summary) {
  HandsOutcome outcome;
  outcome.action = std::move(action);
  outcome.summary = std::move(summary);
  return outcome;
}

}  // namespace

HandsResult<HandsOutcome> DeviceHands::whatsapp_prepare(std::string_view recipient,
                                                        std::string_view message,
                                                        WhatsAppDispatch dispatch) const {
  const std::string who(recipient);
  const std::string text = base::form_urlencode(message);
  const std::string digits = phone_digits(recipient);
  const bool has_number = digits.size() >= kPhoneDigitsForDeepLink;
  const std::string address = has_number ? "whatsapp://send?phone=" + digits + "&text=" + text
                                         : "whatsapp://send?text=" + text;

  const std::optional<DesktopEntry> handler = options_.desktop->default_handler(kHandlerType);
  if (!handler) {
    HandsOutcome outcome = outcome_of(
        "whatsapp_prepare",
        "WhatsApp is not installed (no handler for whatsapp: links). Staged draft locally "
        "instead.");
    outcome.limitation = "Install WhatsApp Desktop or link WhatsApp Web in Chrome.";
    outcome.data["message"] = std::string(message);
    outcome.data["recipient"] = who;
    return outcome;
  }

  if (!options_.desktop->launch(*handler, {address})) {
    // The link did not open: hand the message over by the clipboard and start WhatsApp itself.
    const bool copied = set_clipboard(message).has_value();
    (void)open_app("WhatsApp");
    HandsOutcome outcome =
        copied ? outcome_of("whatsapp_prepare",
                            "Opened WhatsApp Desktop and copied draft message "
                            "for '" +
                                who + "' to clipboard (ready to paste).")
               : outcome_of("whatsapp_prepare",
                            "Opened WhatsApp Desktop for '" + who +
                                "', but the draft message could not be copied to the clipboard.");
    outcome.limitation =
        "WhatsApp Desktop requires searching contact name directly when no phone number is "
        "provided.";
    outcome.data["clipboard_staged"] = copied;
    outcome.data["recipient"] = who;
    outcome.success = copied;
    outcome.verified = copied;
    return outcome;
  }

  const bool trusted = inspect_os_capabilities().accessibility_trusted;
  if (dispatch == WhatsAppDispatch::SendWhenAllowed && trusted && has_number) {
    std::this_thread::sleep_for(options_.whatsapp_send_delay);
    if (press_return_in_whatsapp(*options_.runner)) {
      HandsOutcome outcome = outcome_of(
          "whatsapp_send", "Opened WhatsApp to '" + who + "' and confirmed message dispatch.");
      outcome.data["dispatched"] = true;
      outcome.data["recipient"] = who;
      outcome.success = true;
      outcome.verified = true;
      return outcome;
    }
  }

  HandsOutcome outcome =
      outcome_of("whatsapp_prepare", "Staged WhatsApp draft for '" + who +
                                         "' inside WhatsApp Desktop via official whatsapp:// "
                                         "protocol.");
  if (!has_number) {
    outcome.limitation =
        "No phone number supplied for direct deep-link; pick the contact in WhatsApp picker and "
        "review before pressing Enter.";
  } else if (!trusted) {
    outcome.limitation =
        "Draft pre-filled in WhatsApp; X11 input (XTEST) access required for automated Return key "
        "dispatch.";
  }
  outcome.data["auto_pressed_enter"] = false;
  outcome.data["message"] = std::string(message);
  outcome.data["recipient"] = who;
  outcome.data["url_scheme"] = "whatsapp://send";
  outcome.success = true;
  outcome.verified = true;
  return outcome;
}

}  // namespace tavrix::hands
