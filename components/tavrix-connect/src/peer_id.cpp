/*
 * Converts between Ed25519 public keys, binary peer ids and their base58 text. An id is a varint
 * code, a varint length and that many bytes, holding either the encoded key itself or its SHA-256
 * digest. from_public_key() picks the form by size, and from_bytes() accepts just those two forms,
 * also for ids arriving as text.
 */
#include "tavrix/connect/peer_id.hpp"

#include "protobuf.hpp"
#include "tavrix/connect/base58.hpp"

namespace tavrix::connect {
namespace {
constexpr std::uint64_t kIdentityCode = 0x00;
constexpr std::uint64_t kSha256Code = 0x12;
constexpr std::size_t kMaxInlineKey = 42;
}  // namespace

PeerId PeerId::from_public_key(const Ed25519PublicKey& key) {
  const base::Bytes encoded = encode_public_key(key);
  base::Bytes bytes;
  // A 36-byte encoding is stored whole as 00 24 and the key, 38 bytes in all; a 43-byte one would
  // become 12 20 and its digest, 34 bytes.
  if (encoded.size() <= kMaxInlineKey) {
    pb::put_varint(bytes, kIdentityCode);
    pb::put_varint(bytes, encoded.size());
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  } else {
    const auto digest = base::sha256(encoded);
    pb::put_varint(bytes, kSha256Code);
    pb::put_varint(bytes, digest.size());
    bytes.insert(bytes.end(), digest.begin(), digest.end());
  }
  return PeerId(std::move(bytes));
}

std::optional<PeerId> PeerId::from_bytes(base::ByteView bytes) {
  std::size_t pos = 0;
  std::uint64_t code = 0;
  std::uint64_t length = 0;
  if (pb::read_varint(bytes, pos, code) != pb::VarintStatus::Ok ||
      pb::read_varint(bytes, pos, length) != pb::VarintStatus::Ok) {
    return std::nullopt;
  }
  // The length must match what remains exactly, so cut-off ids and trailing bytes are both
  // refused: 12 20 followed by 31 bytes fails.
  if (length != bytes.size() - pos) return std::nullopt;
  const bool ok =
      (code == kIdentityCode && length <= kMaxInlineKey) || (code == kSha256Code && length == 32);
  if (!ok) return std::nullopt;
  return PeerId(base::Bytes(bytes.begin(), bytes.end()));
}

std::optional<PeerId> PeerId::from_base58(std::string_view text) {
  auto bytes = base58_decode(text);
  if (!bytes) return std::nullopt;
  return from_bytes(*bytes);
}

std::string PeerId::to_base58() const {
  return base58_encode(bytes_);
}

}  // namespace tavrix::connect
