#pragma once

// Byte-level pieces of the package format shared by the writer and the reader.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tavrix/base/crypto.hpp"
#include "tavrix/brain/model_package.hpp"

namespace tavrix::brain::detail {

using ChunkNonce = std::array<std::uint8_t, base::kAeadNonceSize>;

// Size of a record's fixed part: the ciphertext length and the final flag.
inline constexpr std::size_t kRecordPrefixSize = 5;
// A record may hold at most chunk_size + this many bytes.
inline constexpr std::uint64_t kRecordSlack = 1024;

inline void put_u16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t get_u16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}
inline std::uint32_t get_u32(const std::uint8_t* in) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

// The prefix followed by the chunk index as u32.
ChunkNonce chunk_nonce(const NoncePrefix& prefix, std::uint32_t index);

// The header's compact JSON text, keys in field order.
std::string encode_header(const EncryptedModelHeader& header);
// Reads a header from its JSON text (object in any key order, or an array of the six values).
// Fails with Json.
CryptoResult<EncryptedModelHeader> parse_header(std::string_view text);

// Equal length and equal characters ignoring ASCII case.
bool digest_text_equal(std::string_view a, std::string_view b);

// Ends a read of every record: the plaintext must have the header's size and SHA-256 (compared
// by digest_text_equal), else IntegrityMismatch (header digest expected, computed actual).
CryptoResult<void> finish_package_digest(base::Sha256& hasher, std::uint64_t total,
                                         const EncryptedModelHeader& header);

}  // namespace tavrix::brain::detail
