#include <fmt/format.h>

#include <string>

#include "new_files.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/base/time.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/hands/device_hands.hpp"

namespace tavrix::hands {
namespace {

constexpr std::string_view kHexUpper = "0123456789ABCDEF";

bool is_ascii_alnum(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9');
}

// The recipient of a mailto: address. Only address characters stay; "?", "&", "#", "%" and the
// rest are percent-encoded, so a recipient can neither add header fields (cc, bcc, body) nor
// end the address early.
std::string encode_mailto_recipient(std::string_view to) {
  std::string out;
  for (const char c : to) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_ascii_alnum(byte) || std::string_view("@.-_+,").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[byte >> 4]);
      out.push_back(kHexUpper[byte & 0x0F]);
    }
  }
  return out;
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The attachment path quoted as `Some("...")` shows it: backslash and double quote escaped,
// \n \r \t \0 by name, other control characters as \u{hex}, bytes that are not UTF-8 as \xHH.
std::string quoted_path(std::string_view path) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < path.size();) {
    std::size_t len = 0;
    const char32_t c = base::decode_at(path, pos, len);
    const std::string_view bytes = path.substr(pos, len);
    pos += len;
    if (c == U'\uFFFD' && bytes != "\xEF\xBF\xBD") {
      for (const char byte : bytes) {
        out.append(fmt::format("\\x{:02X}", static_cast<unsigned char>(byte)));
      }
      continue;
    }
    switch (c) {
      case U'\\':
        out.append("\\\\");
        break;
      case U'"':
        out.append("\\\"");
        break;
      case U'\n':
        out.append("\\n");
        break;
      case U'\r':
        out.append("\\r");
        break;
      case U'\t':
        out.append("\\t");
        break;
      case U'\0':
        out.append("\\0");
        break;
      default:
        if (is_control(c)) {
          out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c)));
        } else {
          out.append(bytes);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string draft_text(std::string_view to, std::string_view subject, std::string_view body,
                       std::optional<std::string_view> attachment) {
  const std::string shown = attachment ? "Some(" + quoted_path(*attachment) + ")" : "None";
  std::string text;
  text.append("To: ").append(to).append("\nSubject: ").append(subject);
  text.append("\nAttachment: ").append(shown).append("\n\n").append(body).append("\n");
  return text;
}

}  // namespace

HandsResult<HandsOutcome> DeviceHands::email_draft(
    std::string_view to, std::string_view subject, std::string_view body,
    std::optional<std::string_view> attachment) const {
  const std::string stem = "email_draft_" + base::format_file_stamp(options_.clock());
  auto written =
      write_new_file(output_dir_, stem, ".txt", draft_text(to, subject, body, attachment));
  if (!written) return std::unexpected(std::move(written).error());
  const std::string draft = written->string();

  const std::string address = "mailto:" + encode_mailto_recipient(to) +
                              "?subject=" + base::form_urlencode(subject) +
                              "&body=" + base::form_urlencode(body);
  // No handler, or one that does not start, leaves the draft for the user: not verified.
  bool opened = false;
  if (auto handler = options_.desktop->default_handler("x-scheme-handler/mailto")) {
    opened = options_.desktop->launch(*handler, {address}).has_value();
  }

  HandsOutcome outcome;
  outcome.action = "email_draft";
  outcome.summary = "Saved email draft to '" + draft + "' and opened compose window for '" +
                    std::string(to) + "'. Review and send manually or configure trusted SMTP.";
  outcome.artifacts = {draft};
  if (attachment) {
    outcome.limitation =
        "Attach file manually if mailto ignored attachment: " + std::string(*attachment);
  }
  outcome.data["draft_file"] = draft;
  outcome.data["subject"] = std::string(subject);
  outcome.data["to"] = std::string(to);
  outcome.success = true;
  outcome.verified = opened;
  return outcome;
}

HandsResult<HandsOutcome> DeviceHands::read_recent_emails(
    [[maybe_unused]] std::uint64_t max_count) const {
  // There is no mail automation to ask for the newest messages, whatever their number.
  HandsOutcome outcome;
  outcome.action = "read_recent_emails";
  outcome.summary = "Could not read the mail inbox directly (no mail automation on Linux).";
  outcome.limitation = "Mail automation is not available on Linux: paste email text.";
  outcome.data["osascript_error"] = "mail automation is not available on linux";
  outcome.success = false;
  outcome.verified = false;
  return outcome;
}

}  // namespace tavrix::hands
