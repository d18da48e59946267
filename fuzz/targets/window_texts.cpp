// What the X tools print about other programs' windows, read before Return is pressed in one of
// them (any X client chooses its own WM_CLASS). Input: a selector byte, then the text.
// - xprop's hexadecimal WM_CLASS: a reading gives exactly the two NUL-separated strings of the
//   bytes listed, which written back in xprop's form read back as themselves; a class can never
//   come from inside the instance name or from a quoted form of the property.
// - xdotool's window list: every id taken is a whole line of at most 10 ASCII digits, in order,
//   and at most kMaxWindowCandidates of them.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "x_windows.hpp"

namespace {

namespace hands = tavrix::hands;

std::string xprop_form(std::string_view bytes) {
  std::string text = "WM_CLASS = ";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("{:#x}", static_cast<unsigned char>(bytes[i]));
  }
  return text + "\n";
}

void check_class(std::string_view text) {
  const auto hint = hands::parse_wm_class_hex(text);
  if (hint) {
    FUZZ_CHECK(hint->instance.find('\0') == std::string::npos);
    FUZZ_CHECK(hint->window_class.find('\0') == std::string::npos);
    FUZZ_CHECK(text.starts_with("WM_CLASS = 0x"), std::string(text));
    const std::string bytes = hint->instance + '\0' + hint->window_class + '\0';
    FUZZ_CHECK(hands::parse_wm_class_hex(xprop_form(bytes)) == hint);
  }
  // The text taken as a property's bytes reads back exactly when it holds one NUL before its end.
  const std::string bytes = std::string(text) + '\0';
  const auto own = hands::parse_wm_class_hex(xprop_form(bytes));
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos || text.find('\0', nul + 1) != std::string_view::npos) {
    FUZZ_CHECK(!own);
  } else {
    FUZZ_CHECK(own && own->instance == text.substr(0, nul) &&
               own->window_class == text.substr(nul + 1));
  }
}

void check_ids(std::string_view text) {
  const auto ids = hands::parse_window_ids(text);
  FUZZ_CHECK(ids.size() <= hands::kMaxWindowCandidates);
  std::size_t from = 0;
  for (const std::string& id : ids) {
    FUZZ_CHECK(!id.empty() && id.size() <= 10);
    for (const char c : id) FUZZ_CHECK(c >= '0' && c <= '9', id);
    // A whole line of the output, after the previous one.
    std::size_t at = text.find(id, from);
    while (at != std::string_view::npos &&
           !((at == 0 || text[at - 1] == '\n') &&
             (at + id.size() == text.size() || text[at + id.size()] == '\n' ||
              text[at + id.size()] == '\r'))) {
      at = text.find(id, at + 1);
    }
    FUZZ_CHECK(at != std::string_view::npos, id);
    from = at + id.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrix::fuzz::ByteReader input(data, size);
  const std::uint8_t selector = input.byte();
  const std::string_view text = input.rest();
  if (selector % 2 == 0) {
    check_class(text);
  } else {
    check_ids(text);
  }
  return 0;
}
