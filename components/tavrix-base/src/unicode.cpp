#include "tavrix/base/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace tavrix::base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

inline std::uint8_t byte_at(std::string_view s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

inline bool is_continuation(std::uint8_t b) {
  return (b & 0xC0) == 0x80;
}

// Length of the run of ASCII bytes starting at `pos`.
std::size_t ascii_run(std::string_view s, std::size_t pos) {
  std::size_t i = pos;
  // Eight bytes at a time while no high bit is set.
  while (i + 8 <= s.size()) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < s.size() && byte_at(s, i) < 0x80) ++i;
  return i - pos;
}

bool is_ascii_white_space(std::uint8_t b) {
  return b == ' ' || (b >= 0x09 && b <= 0x0D);
}

// Root-locale case mapping, shared read-only by every thread (the ICU functions take it const).
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* opened = ucasemap_open("", 0, &status);
    return std::unique_ptr<UCaseMap, void (*)(UCaseMap*)>(U_SUCCESS(status) ? opened : nullptr,
                                                          &ucasemap_close);
  }();
  return map.get();
}

// Decodes one unit at `pos`, following the Unicode "maximal subpart" practice (as WHATWG's
// UTF-8 decoder does): a lead byte followed by fewer continuation bytes than it needs, or by a
// byte outside the range its position allows, is one ill-formed unit covering the lead and the
// valid continuation bytes seen so far; the offending byte starts the next unit. `ok` tells a
// decoded scalar from an ill-formed unit (which reads as U+FFFD).
char32_t decode_unit(std::string_view utf8, std::size_t pos, std::size_t& len, bool& ok) {
  const std::uint8_t b0 = byte_at(utf8, pos);
  ok = false;
  if (b0 < 0x80) {
    len = 1;
    ok = true;
    return b0;
  }
  std::size_t need;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  char32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlongs
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlongs
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    len = 1;  // a stray continuation byte, C0, C1 or F5..FF
    return kReplacement;
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    if (i >= utf8.size()) {
      len = i - pos;
      return kReplacement;
    }
    const std::uint8_t b = byte_at(utf8, i);
    if (b < lo || b > hi) {
      len = i - pos;
      return kReplacement;
    }
    lo = 0x80;
    hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
  }
  len = i - pos;
  ok = true;
  return c;
}

}  // namespace

char32_t decode_at(std::string_view utf8, std::size_t pos, std::size_t& len) {
  bool ok;
  return decode_unit(utf8, pos, len, ok);
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return is_ascii_white_space(static_cast<std::uint8_t>(c));
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  const auto uc = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
  return (U_GET_GC_MASK(uc) & U_GC_N_MASK) != 0;  // Nd, Nl, No
}

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_ND_MASK)) != 0;
}

std::string to_lower_full(std::string_view utf8) {
  const std::size_t ascii = ascii_run(utf8, 0);
  if (ascii == utf8.size()) {
    std::string out(utf8);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  // ICU passes ill-formed bytes through unchanged; replace them first so the copy is valid.
  std::string sanitized;
  if (!is_valid_utf8(utf8)) {
    sanitized = sanitize_utf8(utf8);
    utf8 = sanitized;
  }
  const UCaseMap* map = root_case_map();
  if (map == nullptr || utf8.size() > static_cast<std::size_t>(INT32_MAX / 2)) {
    return std::string(utf8);  // ICU data missing or a text too long for its int32 lengths
  }
  std::string out;
  // Lower-casing rarely grows a text; a little slack avoids a second pass in the common case.
  out.resize(utf8.size() + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t written =
        ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                             static_cast<int32_t>(utf8.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(written));
      continue;
    }
    if (U_FAILURE(status)) return std::string(utf8);
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return std::string(utf8);
}

std::string_view trim_start(std::string_view utf8) {
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const std::uint8_t b = byte_at(utf8, pos);
    if (b < 0x80) {
      if (!is_ascii_white_space(b)) break;
      ++pos;
      continue;
    }
    std::size_t len;
    if (!is_white_space(decode_at(utf8, pos, len))) break;
    pos += len;
  }
  return utf8.substr(pos);
}

std::string_view trim_end(std::string_view utf8) {
  std::size_t end = utf8.size();
  while (end > 0) {
    const std::uint8_t last = byte_at(utf8, end - 1);
    if (last < 0x80) {
      if (!is_ascii_white_space(last)) break;
      --end;
      continue;
    }
    // Step back to the lead byte of the last scalar (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(byte_at(utf8, start))) --start;
    std::size_t len;
    const char32_t c = decode_at(utf8, start, len);
    // When the decoded unit does not reach `end`, the tail is ill-formed and reads as U+FFFD.
    if (start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return utf8.substr(0, end);
}

std::string_view trim(std::string_view utf8) {
  return trim_end(trim_start(utf8));
}

std::vector<std::string_view> split_white_space(std::string_view utf8) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  std::size_t piece_start = std::string_view::npos;
  while (pos < utf8.size()) {
    const std::uint8_t b = byte_at(utf8, pos);
    std::size_t len = 1;
    const bool space =
        b < 0x80 ? is_ascii_white_space(b) : is_white_space(decode_at(utf8, pos, len));
    if (space) {
      if (piece_start != std::string_view::npos) {
        pieces.push_back(utf8.substr(piece_start, pos - piece_start));
        piece_start = std::string_view::npos;
      }
    } else if (piece_start == std::string_view::npos) {
      piece_start = pos;
    }
    pos += len;
  }
  if (piece_start != std::string_view::npos) pieces.push_back(utf8.substr(piece_start));
  return pieces;
}

std::string erase_all(std::string_view text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t at = text.find(what); !what.empty() && at != std::string_view::npos;
       at = text.find(what, pos)) {
    out.append(text, pos, at - pos);
    pos = at + what.size();
  }
  out.append(text, pos);
  return out;
}

std::size_t count_scalars(std::string_view utf8) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const std::size_t ascii = ascii_run(utf8, pos);
    count += ascii;
    pos += ascii;
    if (pos >= utf8.size()) break;
    std::size_t len;
    decode_at(utf8, pos, len);
    pos += len;
    ++count;
  }
  return count;
}

std::string_view take_scalars(std::string_view utf8, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < utf8.size(); ++taken) {
    std::size_t len;
    decode_at(utf8, pos, len);
    pos += len;
  }
  return utf8.substr(0, pos);
}

std::string_view take_bytes(std::string_view utf8, std::size_t max_bytes) {
  if (utf8.size() <= max_bytes) return utf8;
  std::size_t pos = 0;
  for (;;) {
    std::size_t len;
    decode_at(utf8, pos, len);
    if (pos + len > max_bytes) break;
    pos += len;
  }
  return utf8.substr(0, pos);
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    pos += ascii_run(bytes, pos);
    if (pos >= bytes.size()) break;
    std::size_t len;
    bool ok;
    decode_unit(bytes, pos, len, ok);
    if (!ok) return false;
    pos += len;
  }
  return true;
}

std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t ascii = ascii_run(bytes, pos);
    out.append(bytes.substr(pos, ascii));
    pos += ascii;
    if (pos >= bytes.size()) break;
    std::size_t len;
    bool ok;
    decode_unit(bytes, pos, len, ok);
    if (!ok) {
      append_utf8(out, kReplacement);
    } else {
      out.append(bytes.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

std::u32string decode_utf8(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    std::size_t len;
    out.push_back(decode_at(utf8, pos, len));
    pos += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

}  // namespace tavrix::base
