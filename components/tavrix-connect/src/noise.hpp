#pragma once

// Noise_XX_25519_ChaChaPoly_SHA256: the handshake state machine and the transport ciphers, on
// OpenSSL's X25519, SHA-256 and HMAC and base's ChaCha20-Poly1305. No I/O here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavrix/base/crypto.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/base/result.hpp"
#include "tavrix/connect/identity.hpp"

namespace tavrix::connect::noise {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
// A Noise message is at most 65,535 bytes, tag included.
inline constexpr std::size_t kMaxMessage = 65535;
inline constexpr std::size_t kMaxPlaintext = kMaxMessage - kTagSize;

using Key = std::array<std::uint8_t, kKeySize>;

// An X25519 key pair; the private half is wiped with the object.
class X25519Keypair {
 public:
  static base::Result<X25519Keypair> generate();
  static base::Result<X25519Keypair> from_private(base::ByteView private_key);
  [[nodiscard]] const Key& public_key() const { return public_; }
  // The shared secret with a peer's public key; fails for a low-order key (all-zero result).
  [[nodiscard]] base::Result<Key> dh(base::ByteView remote_public) const;

 private:
  base::SecretBytes private_{};
  Key public_{};
};

// One direction of an encrypted channel: a key and a 64-bit message counter. The nonce is four
// zero bytes and the counter in little-endian order.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key& key) : key_(base::ByteView(key)), has_key_(true) {}

  [[nodiscard]] bool has_key() const { return has_key_; }
  // Appends the sealed text (plaintext plus tag) to `out`.
  base::Result<void> encrypt(base::ByteView ad, base::ByteView plaintext, base::Bytes& out);
  // Seals into `out`, which holds plaintext.size() + 16 bytes.
  base::Result<void> encrypt_into(base::ByteView ad, base::ByteView plaintext,
                                  std::span<std::uint8_t> out);
  // Opens `sealed` into `out` (sealed.size() - 16 bytes); fails on a bad tag.
  base::Result<void> decrypt(base::ByteView ad, base::ByteView sealed, std::span<std::uint8_t> out);

 private:
  [[nodiscard]] base::Result<std::array<std::uint8_t, 12>> next_nonce();
  base::SecretBytes key_{};
  bool has_key_ = false;
  std::uint64_t counter_ = 0;
};

enum class Role { Initiator, Responder };

// The XX pattern: -> e; <- e, ee, s, es; -> s, se. Call write_message/read_message in turn
// (the initiator writes first); after the third message split() gives the transport ciphers.
class HandshakeState {
 public:
  // `ephemeral` is for reproducing published test vectors; normally a fresh key is made.
  static base::Result<HandshakeState> create(Role role, X25519Keypair static_key,
                                             base::ByteView prologue,
                                             std::optional<X25519Keypair> ephemeral = {});

  [[nodiscard]] base::Result<base::Bytes> write_message(base::ByteView payload);
  [[nodiscard]] base::Result<base::Bytes> read_message(base::ByteView message);
  [[nodiscard]] bool finished() const { return step_ == 3; }
  // Whether the next step is ours to write.
  [[nodiscard]] bool our_turn() const {
    return (step_ % 2 == 0) == (role_ == Role::Initiator) && step_ < 3;
  }
  [[nodiscard]] const Key& handshake_hash() const { return h_; }
  [[nodiscard]] const std::optional<Key>& remote_static() const { return remote_static_; }
  [[nodiscard]] const X25519Keypair& local_static() const { return static_; }
  // (sending, receiving) ciphers for this side.
  [[nodiscard]] base::Result<std::pair<CipherState, CipherState>> split() const;

 private:
  HandshakeState(Role role, X25519Keypair static_key, X25519Keypair ephemeral);
  void mix_hash(base::ByteView data);
  base::Result<void> mix_key(base::ByteView input);
  base::Result<void> mix_dh(const X25519Keypair& local, const std::optional<Key>& remote);
  base::Result<void> encrypt_and_hash(base::ByteView plaintext, base::Bytes& out);
  base::Result<base::Bytes> decrypt_and_hash(base::ByteView sealed);

  Role role_;
  int step_ = 0;
  X25519Keypair static_;
  X25519Keypair ephemeral_;
  std::optional<Key> remote_static_;
  std::optional<Key> remote_ephemeral_;
  Key h_{};
  base::SecretBytes ck_{};
  CipherState cipher_{};
};

// The libp2p handshake payload: the identity key, its signature over the static key and the
// stream muxers this side speaks.
struct HandshakePayload {
  base::Bytes identity_key{};
  base::Bytes identity_sig{};
  std::vector<std::string> stream_muxers{};
};

inline constexpr std::string_view kStaticKeyPrefix = "noise-libp2p-static-key:";
inline constexpr std::size_t kMaxMuxers = 16;

base::Bytes encode_payload(const HandshakePayload& payload);
// Bounded reader; unknown fields (and web-transport certificate hashes) are skipped.
base::Result<HandshakePayload> decode_payload(base::ByteView bytes);

// Builds our payload: signs the static key with the identity key.
base::Result<HandshakePayload> make_payload(const Ed25519Keypair& identity, const Key& static_key,
                                            const std::vector<std::string>& muxers);
// Checks a remote payload against the static key the handshake authenticated: an Ed25519
// identity key and a valid signature. Returns the identity's public key.
base::Result<Ed25519PublicKey> verify_payload(const HandshakePayload& payload,
                                              const Key& remote_static);

}  // namespace tavrix::connect::noise
