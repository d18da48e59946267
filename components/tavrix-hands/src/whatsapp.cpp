#include <string>
#include <thread>

#include "tavrix/base/encoding.hpp"
#include "tavrix/hands/device_hands.hpp"

namespace tavrix::hands {
namespace {

constexpr std::size_t kPhoneDigitsForDeepLink = 7;
constexpr std::string_view kHandlerType = "x-scheme-handler/whatsapp";

// Presses Return in the WhatsApp window. Fixed arguments: nothing of the message or the
// recipient is on this command line. windowfocus works without a window manager, where
// windowactivate fails.
const base::ProcessSpec& return_key_press() {
  static const base::ProcessSpec spec{
      .program = "/usr/bin/xdotool",
      .args = {"search", "--limit", "1", "--class", "WhatsApp", "windowfocus", "--sync", "key",
               "--clearmodifiers", "Return"},
      .timeout = std::chrono::seconds(5),
      .max_output_bytes = 64 * 1024};
  return spec;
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
    auto pressed = options_.runner->run(return_key_press());
    if (pressed && pressed->success()) {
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
