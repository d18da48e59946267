#include "clean_text.hpp"

#include "tavrix/base/unicode.hpp"

namespace tavrix::web {

void replace_nul(std::string& text) {
  if (text.find('\0') == std::string::npos) return;
  std::string out;
  out.reserve(text.size() + 16);
  for (const char c : text) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  text = std::move(out);
}

std::string_view clean_text(std::string_view text, std::string& storage) {
  const bool has_nul = text.find('\0') != std::string_view::npos;
  if (!has_nul && base::is_valid_utf8(text)) return text;
  storage = base::sanitize_utf8(text);
  replace_nul(storage);
  return storage;
}

}  // namespace tavrix::web
