#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::base {

// Decoding is lenient everywhere: an invalid UTF-8 sequence reads as U+FFFD.

// Full Unicode lower-case mapping in the root locale ("İ" -> "i̇", "ẞ" -> "ß", "Σ" by context).
std::string to_lower_full(std::string_view utf8);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Alphabetic or Numeric (Nd, Nl, No) by Unicode properties.
bool is_alphanumeric(char32_t c);
// A letter (general category L*) or a decimal digit (Nd).
bool is_letter_or_digit(char32_t c);

// Removes White_Space characters at both ends. The views returned here and by
// split_white_space point into `utf8`; an ill-formed byte counts as U+FFFD (not white space).
std::string_view trim(std::string_view utf8);
std::string_view trim_start(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);
// Splits on runs of White_Space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view utf8);

// `text` with every occurrence of `what` (not empty) removed in one pass from the left: what the
// removal joins is not looked at again ("a[[x]]b" without "[x]" is "a[]b").
std::string erase_all(std::string_view text, std::string_view what);

// Number of Unicode scalar values.
std::size_t count_scalars(std::string_view utf8);
// The first `count` scalar values (all of the text when shorter), cut at a character boundary.
std::string_view take_scalars(std::string_view utf8, std::size_t count);
// The longest start of `utf8` of at most `max_bytes` bytes that ends on a character boundary
// (an ill-formed byte counts as a character of its own).
std::string_view take_bytes(std::string_view utf8, std::size_t max_bytes);

// Valid UTF-8 from arbitrary bytes: invalid sequences replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Decodes to scalar values and encodes back.
std::u32string decode_utf8(std::string_view utf8);
std::string encode_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

// Decodes the scalar at byte offset `pos` (pos < text.size()); stores its byte length in `len`.
char32_t decode_at(std::string_view utf8, std::size_t pos, std::size_t& len);

}  // namespace tavrix::base
