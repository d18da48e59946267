#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/base/result.hpp"

namespace tavrix::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, without copying.
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A random UUID version 4, lowercase, 36 characters, from OpenSSL's random source. Any thread.
// Aborts the process if the random source fails (it does not on a working system).
std::string new_uuid_v4();

// Standard Base64 with padding.
std::string base64_encode(ByteView data);
// Strict standard Base64: the alphabet A-Z a-z 0-9 + /, length a multiple of 4, padding only at
// the end, no white space, zero trailing bits. Fails with InvalidInput.
Result<Bytes> base64_decode(std::string_view text);

// Lowercase hexadecimal.
std::string hex_encode(ByteView data);
// Hexadecimal of either case, even length. Fails with InvalidInput.
Result<Bytes> hex_decode(std::string_view text);

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" kept, space as "+",
// every other byte as upper-case %XX.
std::string form_urlencode(std::string_view text);

// An unsigned decimal: ASCII digits after at most one leading "+", nothing else (no blanks, no
// "-"), and at most `max`. Nothing for anything else.
std::optional<std::uint64_t> parse_unsigned(
    std::string_view text, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

}  // namespace tavrix::base
