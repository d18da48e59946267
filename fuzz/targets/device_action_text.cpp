// Texts that device actions take from plans (model output) and from the user: application
// names, browser targets, document names and contents. Input: a selector byte, then two texts
// separated by a NUL byte (a NUL inside a name reaches the actions through the second text).
// - open_browser_url: a text holding a NUL is refused and starts nothing; otherwise exactly one
//   launch, whose only argument is the address: the target itself when it begins with
//   "http://" or "https://", else the search address whose query decodes back to the target.
// - open_app: a name holding a NUL or a "/" starts nothing; whatever starts is an installed
//   entry. canonical_app_name does not depend on the case of ASCII letters.
// - create_document: the document lands directly in its folder (or the write fails with Io for
//   the names "." and ".."), and reads back as written.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "percent_decode.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/hands/app_names.hpp"
#include "tavrix/hands/device_hands.hpp"

namespace {

namespace hands = tavrix::hands;

class RecordingDesktop final : public hands::DesktopLayer {
 public:
  mutable std::vector<std::pair<std::string, std::vector<std::string>>> started;

  [[nodiscard]] std::vector<hands::DesktopEntry> visible_entries() const override {
    return {{"code.desktop", "Visual Studio Code", {}, {}},
            {"org.mozilla.firefox.desktop", "Firefox", {}, {"x-scheme-handler/https"}},
            {"xterm.desktop", "XTerm", {"TerminalEmulator"}, {}}};
  }
  [[nodiscard]] std::optional<hands::DesktopEntry> default_handler(
      std::string_view type) const override {
    if (type == "x-scheme-handler/http" || type == "x-scheme-handler/https") {
      return hands::DesktopEntry{"web.desktop", "Web", {}, {}};
    }
    return std::nullopt;
  }
  [[nodiscard]] std::expected<void, std::string> launch(
      const hands::DesktopEntry& entry, const std::vector<std::string>& uris) const override {
    started.emplace_back(entry.id, uris);
    return {};
  }
};

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

struct Fixture {
  tavrix::fuzz::ScratchDir scratch{"device_action_text"};
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  hands::DeviceHands hands{
      scratch.path() / "out", std::nullopt, {.search_host = "search.test", .desktop = desktop}};
};

void check_browser(Fixture& f, std::string_view target, std::string_view browser) {
  f.desktop->started.clear();
  const bool nul =
      target.find('\0') != std::string_view::npos || browser.find('\0') != std::string_view::npos;
  auto opened = f.hands.open_browser_url(target, browser);
  if (nul) {
    FUZZ_CHECK(!opened && opened.error().kind() == hands::HandsErrorKind::InvalidPath);
    FUZZ_CHECK(f.desktop->started.empty());
    return;
  }
  FUZZ_CHECK(opened.has_value(), opened ? "" : opened.error().message());
  FUZZ_CHECK(f.desktop->started.size() == 1 && f.desktop->started[0].second.size() == 1);
  const std::string& url = f.desktop->started[0].second[0];
  FUZZ_CHECK(opened->artifacts == std::vector<std::string>{url});
  if (target.starts_with("http://") || target.starts_with("https://")) {
    FUZZ_CHECK(url == target);
  } else {
    constexpr std::string_view kPrefix = "https://search.test/?q=";
    FUZZ_CHECK(url.starts_with(kPrefix), url);
    FUZZ_CHECK(tavrix::fuzz::form_decode(std::string_view(url).substr(kPrefix.size())) ==
                   std::string(target),
               url);
  }
}

void check_app(Fixture& f, std::string_view name) {
  f.desktop->started.clear();
  auto opened = f.hands.open_app(name);
  const std::string canonical = hands::canonical_app_name(tavrix::base::trim(name));
  if (name.find('\0') != std::string_view::npos || canonical.find('/') != std::string::npos) {
    FUZZ_CHECK(!opened && f.desktop->started.empty());
  }
  for (const auto& [id, uris] : f.desktop->started) {
    FUZZ_CHECK(uris.empty());
    FUZZ_CHECK(id == "code.desktop" || id == "org.mozilla.firefox.desktop" ||
                   id == "xterm.desktop" || id == "web.desktop",
               id);
  }
  FUZZ_CHECK(hands::canonical_app_name(ascii_upper(name)) == hands::canonical_app_name(name));
}

void check_document(Fixture& f, std::string_view name, std::string_view content) {
  f.scratch.clear();
  auto written = f.hands.create_document(name, "Title", content);
  const std::filesystem::path folder = f.scratch.path() / "out";
  std::vector<std::filesystem::path> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    entries.push_back(entry.path());
  }
  std::vector<std::filesystem::path> outside;
  for (const auto& entry : std::filesystem::directory_iterator(f.scratch.path())) {
    if (entry.path() != folder) outside.push_back(entry.path());
  }
  FUZZ_CHECK(outside.empty(), outside.front().string());
  if (!written) {
    FUZZ_CHECK(written.error().kind() == hands::HandsErrorKind::Io);
    FUZZ_CHECK(entries.empty());
    return;
  }
  FUZZ_CHECK(entries.size() == 1 && written->artifacts[0] == entries[0].string(),
             written->artifacts[0]);
  const std::string expected = tavrix::base::trim_start(content).starts_with("#")
                                   ? std::string(content)
                                   : "# Title\n\n" + std::string(content) + "\n";
  FUZZ_CHECK(tavrix::base::read_text_file(entries[0]).value_or("") == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  tavrix::fuzz::ByteReader input(data, size);
  const std::uint8_t selector = input.byte();
  const std::string_view first = input.until('\0');
  const std::string_view second = input.rest();
  switch (selector % 3) {
    case 0:
      check_browser(f, first, second);
      check_browser(f, second, first);
      break;
    case 1:
      check_app(f, first);
      check_app(f, second);
      break;
    default:
      check_document(f, first, second);
      check_document(f, second, first);
      break;
  }
  return 0;
}
