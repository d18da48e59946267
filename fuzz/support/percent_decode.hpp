#pragma once

// Reading back the encoded addresses the device actions build, for the targets that check them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix::fuzz {

// The value of an upper-case hexadecimal digit, -1 for anything else.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes (upper-case hex) and, for a form value, "+" as a space. ASCII letters,
// digits and the characters of `kept` stand for themselves; nullopt when the text holds
// anything else, so a character that should have been escaped is caught.
inline std::optional<std::string> percent_decode(std::string_view text, std::string_view kept,
                                                 bool form) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (form && c == '+') {
      out.push_back(' ');
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// An application/x-www-form-urlencoded value.
inline std::optional<std::string> form_decode(std::string_view text) {
  return percent_decode(text, "*-._", true);
}

}  // namespace tavrix::fuzz
