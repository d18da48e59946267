// The decoding of response bodies by their Content-Type charset. Input: the Content-Type value
// up to the first line feed, then the body. Properties: the text is valid UTF-8 without NUL, the
// same every time; without a charset parameter and a byte-order mark the text is the body with
// invalid sequences and NUL replaced by U+FFFD, and an ASCII body without NUL under any label of
// an ASCII-compatible encoding comes back unchanged.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/web/body_text.hpp"

namespace {

namespace base = tavrix::base;

bool plain_ascii(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // ESC, "~" and "+" shift state in ISO-2022-JP and friends; "\" and "~" differ in Shift_JIS.
    if (b == 0 || b >= 0x7F || b == 0x1B || c == '~' || c == '\\' || c == '+') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrix::fuzz::ByteReader input(data, size);
  const std::string_view content_type = input.until('\n');
  const std::string_view body = input.rest();

  const std::string text = tavrix::web::decode_body_text(body, content_type);
  FUZZ_CHECK(base::is_valid_utf8(text) && text.find('\0') == std::string::npos);
  FUZZ_CHECK(text == tavrix::web::decode_body_text(body, content_type));

  std::string lowered(content_type);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const bool bom = body.starts_with("\xEF\xBB\xBF") || body.starts_with("\xFE\xFF") ||
                   body.starts_with("\xFF\xFE");
  if (lowered.find("charset") == std::string::npos && !bom) {
    std::string expected;
    for (const char c : base::sanitize_utf8(body)) {
      if (c == '\0') {
        expected += "\xEF\xBF\xBD";
      } else {
        expected += c;
      }
    }
    FUZZ_CHECK(text == expected);
  }
  const bool wide_or_opaque =
      lowered.find("16") != std::string::npos || lowered.find("ucs") != std::string::npos ||
      lowered.find("unicode") != std::string::npos ||
      lowered.find("replacement") != std::string::npos ||
      lowered.find("2022") != std::string::npos || lowered.find("hz-") != std::string::npos;
  if (!bom && !wide_or_opaque && plain_ascii(body)) FUZZ_CHECK(text == body, content_type);
  return 0;
}
