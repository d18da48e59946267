#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/base/encoding.hpp"
#include "tavrix/connect/identity.hpp"

namespace tavrix::connect {

// A peer identity: a multihash of the peer's PublicKey protobuf. Keys whose protobuf is at most
// 42 bytes (Ed25519) use the identity multihash (code 0x00), so the key can be read back from
// the id; their base58 text begins with "12D3KooW". Longer keys use SHA-256 (code 0x12).
class PeerId {
 public:
  // The id of an Ed25519 public key.
  static PeerId from_public_key(const Ed25519PublicKey& key);
  // Reads multihash bytes: an identity multihash of at most 42 digest bytes (the longest key
  // kept inline) or a SHA-256 multihash of 32; the declared length must match the bytes exactly
  // and nothing may follow. nullopt otherwise.
  static std::optional<PeerId> from_bytes(base::ByteView bytes);
  // Decodes base58 text (no trimming), then reads the bytes as above.
  static std::optional<PeerId> from_base58(std::string_view text);

  [[nodiscard]] const base::Bytes& bytes() const { return bytes_; }
  [[nodiscard]] std::string to_base58() const;

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend auto operator<=>(const PeerId&, const PeerId&) = default;

 private:
  explicit PeerId(base::Bytes bytes) : bytes_(std::move(bytes)) {}
  base::Bytes bytes_;
};

}  // namespace tavrix::connect

template <>
struct std::hash<tavrix::connect::PeerId> {
  std::size_t operator()(const tavrix::connect::PeerId& id) const noexcept {
    const auto& b = id.bytes();
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};
