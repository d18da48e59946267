#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tavrix/base/crypto.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/base/result.hpp"

namespace tavrix::connect {

inline constexpr std::size_t kEd25519KeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519KeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

// The device's Ed25519 identity key pair (OpenSSL). The 32-byte secret seed lives in a
// SecretBytes and is wiped when the pair goes away. Move-only; copy() makes an explicit copy.
// Any thread may use a pair it owns; signing does not change it.
class Ed25519Keypair {
 public:
  // A fresh pair from OpenSSL's random source. Fails with Crypto.
  static base::Result<Ed25519Keypair> generate();
  // The pair of a 32-byte secret seed. Fails with InvalidInput (size) or Crypto.
  static base::Result<Ed25519Keypair> from_seed(base::ByteView seed);

  [[nodiscard]] Ed25519Keypair copy() const;
  [[nodiscard]] const Ed25519PublicKey& public_key() const { return public_key_; }
  [[nodiscard]] base::ByteView secret_seed() const { return seed_.view(); }

  // Signs `message` (pure Ed25519). Fails with Crypto.
  [[nodiscard]] base::Result<Ed25519Signature> sign(base::ByteView message) const;

 private:
  Ed25519Keypair(base::SecretBytes seed, const Ed25519PublicKey& public_key)
      : seed_(std::move(seed)), public_key_(public_key) {}

  base::SecretBytes seed_;
  Ed25519PublicKey public_key_{};
};

// True when `signature` is a valid Ed25519 signature of `message` by `public_key` (32 bytes).
bool ed25519_verify(base::ByteView public_key, base::ByteView message, base::ByteView signature);

// Key types of the peer-identity key encoding.
enum class KeyType : std::uint8_t { Rsa = 0, Ed25519 = 1, Secp256k1 = 2, Ecdsa = 3 };

// A decoded PublicKey message: its type and its key bytes (for Ed25519 the 32-byte key).
struct PublicKeyRecord {
  KeyType type = KeyType::Ed25519;
  base::Bytes data{};
};

// The PublicKey protobuf of an Ed25519 key (08 01 12 20 and the key: 36 bytes).
base::Bytes encode_public_key(const Ed25519PublicKey& key);
// Reads a PublicKey protobuf of at most kMaxKeyMessage bytes: both fields present, a known key
// type. Fails with InvalidInput.
inline constexpr std::size_t kMaxKeyMessage = 4096;
base::Result<PublicKeyRecord> decode_public_key(base::ByteView message);
// The Ed25519 key of a PublicKey protobuf; anything else (another type, a wrong size) fails.
base::Result<Ed25519PublicKey> decode_ed25519_public_key(base::ByteView message);

// The PrivateKey protobuf of the pair (08 01 12 40, the seed and the public key: 68 bytes).
base::SecretBytes encode_private_key(const Ed25519Keypair& keypair);
// Reads a PrivateKey protobuf holding an Ed25519 key: 64 bytes of seed and public key, the
// public half matching the seed. Fails with InvalidInput or Crypto.
base::Result<Ed25519Keypair> decode_private_key(base::ByteView message);

}  // namespace tavrix::connect
