/*
 * Converts between bytes and text: Base64, hexadecimal, form encoding, random UUIDs and decimal
 * numbers. The encoders cannot fail, while the decoders are strict and reject a malformed text as
 * a whole instead of skipping bad characters. Base64 decoding goes through a table built at
 * compile time from the same alphabet the encoder uses, so the two directions cannot drift apart.
 * The functions keep no state between calls.
 */
#include "tavrix/base/encoding.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace tavrix::base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Lies above the largest 6-bit value, 63, so it cannot be mistaken for a decoded character.
constexpr std::uint8_t kInvalid = 0xFF;

// Maps an input byte to its 6-bit Base64 value, or kInvalid.
constexpr std::array<std::uint8_t, 256> make_base64_table() {
  // '=' is not in the alphabet and stays kInvalid, which is how the decoder notices padding in the
  // wrong place. Indexing goes through unsigned char because a plain char may be negative.
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  }
  return table;
}
constexpr auto kBase64Table = make_base64_table();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error invalid(std::string message) {
  return Error(ErrorKind::InvalidInput, std::move(message));
}

}  // namespace

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // An identifier from a failed random source could collide with every other one; the source
    // cannot fail on a working system, so there is no sensible way to continue.
    std::fputs("tavrix: the system random source failed\n", stderr);
    std::abort();
  }
  raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0F) | 0x40);  // version 4
  raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3F) | 0x80);  // variant 10xx
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHexDigits[raw[i] >> 4]);
    out.push_back(kHexDigits[raw[i] & 0x0F]);
  }
  return out;
}

std::string base64_encode(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form a 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E,
    // giving 19, 22, 5, 46 and so "TWFu".
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            std::uint32_t{data[i + 2]};
    out.push_back(kBase64Alphabet[(v >> 18) & 0x3F]);
    out.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
    out.push_back(kBase64Alphabet[(v >> 6) & 0x3F]);
    out.push_back(kBase64Alphabet[v & 0x3F]);
  }
  const std::size_t rest = data.size() - i;
  // The missing low bits are filled with zeros, as the decoder demands: "M" becomes "TQ==" and
  // "Ma" becomes "TWE=".
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out.push_back(kBase64Alphabet[(v >> 18) & 0x3F]);
    out.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(kBase64Alphabet[(v >> 18) & 0x3F]);
    out.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
    out.push_back(kBase64Alphabet[(v >> 6) & 0x3F]);
    out.push_back('=');
  }
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(invalid("invalid Base64: length is not a multiple of 4"));
  }
  std::size_t padding = 0;
  // A non-empty text has at least 4 characters by now, so looking at the second to last is in
  // range. At most two '=' count as padding; in "====" the first one is therefore reported as
  // misplaced.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - padding;

  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const std::uint8_t v = kBase64Table[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) {
      return std::unexpected(invalid(text[i] == '='
                                         ? "invalid Base64: padding before the end"
                                         : "invalid Base64: character outside the alphabet"));
    }
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Drops the bits just written, so that after the loop `acc` holds nothing but the unused
      // trailing bits. "TQ==" gives 19 * 64 + 16 = 1232: the byte is 1232 >> 4 = 0x4D and 0
      // remains. "TR==" gives 1233, leaves 1 and is refused below.
      acc &= (1u << bits) - 1;
    }
  }
  // Padding of 1 leaves 2 spare bits, padding of 2 leaves 4; they must be zero so that every
  // byte sequence has exactly one encoding.
  if (acc != 0) return std::unexpected(invalid("invalid Base64: non-zero trailing bits"));
  return out;
}

std::string hex_encode(ByteView data) {
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0x0F];
  }
  return out;
}

// Accepts both letter cases, so encoding the result again may not restore the same text: "AB"
// comes back as "ab". Empty text gives empty bytes.
Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(invalid("invalid hex: odd length"));
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(invalid("invalid hex: not a hexadecimal digit"));
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "é" turns into
    // "%C3%A9". A literal '+' becomes "%2B" and stays distinct from an encoded space.
    const auto byte = static_cast<unsigned char>(c);
    const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' ||
                      byte == '_';
    if (keep) {
      out.push_back(c);
    } else if (byte == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[byte >> 4]);
      out.push_back(kHexUpper[byte & 0x0F]);
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // One leading '+' is allowed, but "+" alone, "++5", "-5" and " 5" give no value. Leading zeros
  // are accepted, so "007" reads as 7.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace tavrix::base
