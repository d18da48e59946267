// Texts that the messaging actions take from plans (model output): e-mail recipient, subject,
// body and attachment path; WhatsApp recipient and message. Input: a selector byte, then the
// texts separated by NUL bytes.
// - email_draft: the draft reads back exactly as "To: ...\nSubject: ...\nAttachment: ...\n\n
//   ...\n" and lies directly in the output folder; exactly one launch, of the mailto handler,
//   whose one argument is "mailto:{recipient}?subject={}&body={}" where the recipient holds only
//   address characters and %XX and decodes back to the recipient, and subject and body decode
//   back to theirs: no text can add a header field or end the address early.
// - whatsapp_prepare: exactly one launch whose one argument is the whatsapp: address of the
//   recipient's ASCII digits (only with 7 or more) and the message, which decodes back; the
//   programs run are the helper and, only for a send with 7 or more digits, xdotool and xprop
//   with their fixed arguments and the window id they found; the outcome is whatsapp_send
//   exactly then.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "percent_decode.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/hands/device_hands.hpp"
#include "tavrix/testing/recording_process_runner.hpp"

namespace {

namespace hands = tavrix::hands;
namespace base = tavrix::base;
using tavrix::fuzz::hex_value;

class RecordingDesktop final : public hands::DesktopLayer {
 public:
  mutable std::vector<std::pair<std::string, std::vector<std::string>>> started;

  [[nodiscard]] std::vector<hands::DesktopEntry> visible_entries() const override {
    return {{"whatsapp.desktop", "WhatsApp", {}, {"x-scheme-handler/whatsapp"}}};
  }
  [[nodiscard]] std::optional<hands::DesktopEntry> default_handler(
      std::string_view type) const override {
    if (type == "x-scheme-handler/mailto")
      return hands::DesktopEntry{"mail.desktop", "Mail", {}, {}};
    if (type == "x-scheme-handler/whatsapp") return visible_entries()[0];
    return std::nullopt;
  }
  [[nodiscard]] std::expected<void, std::string> launch(
      const hands::DesktopEntry& entry, const std::vector<std::string>& uris) const override {
    started.emplace_back(entry.id, uris);
    return {};
  }
};

// Reads the quoted attachment back: \\ \" \n \r \t \0 \u{hex} and \xHH escapes; nullopt on a
// bare quote or control character, or any other escape.
std::optional<std::string> unquote(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c < 0x20 || c == 0x7F) return std::nullopt;
    // A C1 control character (U+0080 to U+009F) must be escaped too.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      return std::nullopt;
    }
    if (c != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    const char e = text[i];
    if (e == '\\' || e == '"') {
      out.push_back(e);
    } else if (e == 'n' || e == 'r' || e == 't' || e == '0') {
      out.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : '\0');
    } else if (e == 'x' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (e == 'u' && text.substr(i).starts_with("u{")) {
      const std::size_t end = text.find('}', i);
      if (end == std::string_view::npos) return std::nullopt;
      const std::string hex(text.substr(i + 2, end - i - 2));
      if (hex.empty() || hex.size() > 2) return std::nullopt;
      const unsigned long code = std::stoul(hex, nullptr, 16);
      if (code >= 0x80) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
      } else {
        out.push_back(static_cast<char>(code));
      }
      i = end;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

struct Fixture {
  tavrix::fuzz::ScratchDir scratch{"messaging_text"};
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  std::shared_ptr<tavrix::testing::RecordingProcessRunner> runner;
  std::optional<hands::DeviceHands> hands;

  void reset() {
    scratch.clear();
    std::filesystem::create_directories(scratch.path() / "out");
    base::write_file_exclusive(scratch.path() / "helper", {}, 0700).value();
    desktop->started.clear();
    runner = std::make_shared<tavrix::testing::RecordingProcessRunner>();
    runner->push_result(base::ProcessResult{.exit_code = 0, .stdout_text = "true\n"});
    hands.emplace(scratch.path() / "out", scratch.path() / "helper",
                  hands::DeviceHandsOptions{.desktop = desktop,
                                            .runner = runner,
                                            .clock = [] { return base::Timestamp{}; },
                                            .whatsapp_send_delay = std::chrono::milliseconds(0)});
  }
};

void check_email(Fixture& f, std::string_view to, std::string_view subject, std::string_view body,
                 std::optional<std::string_view> attachment) {
  f.reset();
  auto drafted = f.hands->email_draft(to, subject, body, attachment);
  FUZZ_CHECK(drafted.has_value(), drafted ? "" : drafted.error().message());
  const std::filesystem::path draft = drafted->artifacts.at(0);
  FUZZ_CHECK(draft.parent_path() == f.scratch.path() / "out", draft.string());
  const std::string text = base::read_text_file(draft).value_or("");
  const std::string head =
      "To: " + std::string(to) + "\nSubject: " + std::string(subject) + "\nAttachment: ";
  FUZZ_CHECK(text.size() >= head.size() + body.size() + 3 && text.starts_with(head) &&
             text.ends_with("\n\n" + std::string(body) + "\n"));
  const std::string line = text.substr(head.size(), text.size() - head.size() - body.size() - 3);
  if (attachment) {
    FUZZ_CHECK(line.size() >= 8 && line.starts_with("Some(\"") && line.ends_with("\")"), line);
    FUZZ_CHECK(
        unquote(std::string_view(line).substr(6, line.size() - 8)) == std::string(*attachment),
        line);
  } else {
    FUZZ_CHECK(line == "None", line);
  }

  FUZZ_CHECK(f.desktop->started.size() == 1 && f.desktop->started[0].first == "mail.desktop");
  FUZZ_CHECK(f.desktop->started[0].second.size() == 1);
  const std::string& address = f.desktop->started[0].second[0];
  FUZZ_CHECK(address.starts_with("mailto:"), address);
  const std::size_t query = address.find('?');
  FUZZ_CHECK(query != std::string::npos, address);
  const std::string_view recipient = std::string_view(address).substr(7, query - 7);
  FUZZ_CHECK(tavrix::fuzz::percent_decode(recipient, "@.-_+,", false) == std::string(to), address);
  const std::string_view fields = std::string_view(address).substr(query);
  FUZZ_CHECK(fields.starts_with("?subject="), address);
  const std::size_t amp = fields.find('&');
  FUZZ_CHECK(amp != std::string_view::npos && fields.substr(amp).starts_with("&body="), address);
  FUZZ_CHECK(tavrix::fuzz::form_decode(fields.substr(9, amp - 9)) == std::string(subject), address);
  FUZZ_CHECK(tavrix::fuzz::form_decode(fields.substr(amp + 6)) == std::string(body), address);
  FUZZ_CHECK(f.runner->calls().empty());
}

void check_whatsapp(Fixture& f, std::string_view recipient, std::string_view message, bool send) {
  f.reset();
  const bool xdotool_runs = [&] {
    std::size_t digits = 0;
    for (const char c : recipient) digits += c >= '0' && c <= '9';
    return send && digits >= 7;
  }();
  std::string digits;
  for (const char c : recipient) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (xdotool_runs) {
    // One window, of WhatsApp's class ("whatsapp", "WhatsApp"), that takes the key.
    f.runner->push_result(base::ProcessResult{.exit_code = 0, .stdout_text = "7\n"});
    f.runner->push_result(base::ProcessResult{
        .exit_code = 0,
        .stdout_text = "WM_CLASS = 0x77, 0x68, 0x61, 0x74, 0x73, 0x61, 0x70, 0x70, 0x0, 0x57, "
                       "0x68, 0x61, 0x74, 0x73, 0x41, 0x70, 0x70, 0x0\n"});
    f.runner->push_result(base::ProcessResult{.exit_code = 0});
  }
  auto outcome = f.hands->whatsapp_prepare(
      recipient, message,
      send ? hands::WhatsAppDispatch::SendWhenAllowed : hands::WhatsAppDispatch::StageOnly);
  FUZZ_CHECK(outcome.has_value());
  FUZZ_CHECK(outcome->action == (xdotool_runs ? "whatsapp_send" : "whatsapp_prepare"),
             outcome->action);

  FUZZ_CHECK(f.desktop->started.size() == 1 && f.desktop->started[0].second.size() == 1);
  const std::string& address = f.desktop->started[0].second[0];
  const std::string prefix = digits.size() >= 7 ? "whatsapp://send?phone=" + digits + "&text="
                                                : std::string("whatsapp://send?text=");
  FUZZ_CHECK(address.starts_with(prefix), address);
  FUZZ_CHECK(tavrix::fuzz::form_decode(std::string_view(address).substr(prefix.size())) ==
                 std::string(message),
             address);

  const auto calls = f.runner->calls();
  FUZZ_CHECK(calls.size() == (xdotool_runs ? 4U : 1U));
  FUZZ_CHECK(calls[0].args == std::vector<std::string>{"check-accessibility"});
  if (xdotool_runs) {
    for (std::size_t i = 1; i < 4; ++i) FUZZ_CHECK(!calls[i].stdin_text);
    FUZZ_CHECK(calls[1].program == "/usr/bin/xdotool");
    FUZZ_CHECK((calls[1].args ==
                std::vector<std::string>{"search", "--onlyvisible", "--class", "^WhatsApp$"}));
    FUZZ_CHECK(calls[2].program == "/usr/bin/xprop");
    FUZZ_CHECK((calls[2].args == std::vector<std::string>{"-id", "7", "-notype", "-f", "WM_CLASS",
                                                          "8x", "WM_CLASS"}));
    FUZZ_CHECK(calls[3].program == "/usr/bin/xdotool");
    FUZZ_CHECK(
        (calls[3].args == std::vector<std::string>{"windowfocus", "--sync", "7", "key",
                                                   "--clearmodifiers", "--window", "7", "Return"}));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  tavrix::fuzz::ByteReader input(data, size);
  const std::uint8_t selector = input.byte();
  const std::string_view first = input.until('\0');
  const std::string_view second = input.until('\0');
  const std::string_view third = input.until('\0');
  const bool has_fourth = !input.empty();
  const std::string_view fourth = input.rest();
  if (selector % 2 == 0) {
    check_email(f, first, second, third,
                has_fourth ? std::optional<std::string_view>(fourth) : std::nullopt);
  } else {
    check_whatsapp(f, first, second, (selector & 2) != 0);
  }
  return 0;
}
