#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/base/encoding.hpp"

namespace tavrix::connect {

// Base58 with the Bitcoin alphabet (123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz),
// as peer identities are written. Leading zero bytes become leading "1"s and back.
std::string base58_encode(base::ByteView data);

// The longest text base58_decode accepts; peer identities are about 52 characters.
inline constexpr std::size_t kMaxBase58Text = 256;

// Decodes base58 text exactly (no trimming). Empty text, a character outside the alphabet or a
// text longer than kMaxBase58Text gives nullopt.
std::optional<base::Bytes> base58_decode(std::string_view text);

}  // namespace tavrix::connect
