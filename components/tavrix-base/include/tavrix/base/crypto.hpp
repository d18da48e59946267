#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "tavrix/base/encoding.hpp"
#include "tavrix/base/result.hpp"

namespace tavrix::base {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

using Sha256Digest = std::array<std::uint8_t, 32>;

// Overwrites memory with zeros in a way the compiler cannot elide.
void secure_zero(void* data, std::size_t size);
template <typename T, std::size_t N>
void secure_zero(std::array<T, N>& a) {
  secure_zero(a.data(), sizeof(T) * N);
}
inline void secure_zero(Bytes& b) {
  secure_zero(b.data(), b.size());
}

// A byte buffer for key material: zeroed when destroyed or cleared. Move-only.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(ByteView data) : bytes_(data.begin(), data.end()) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { clear(); }

  void clear();
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }
  std::uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] ByteView view() const { return bytes_; }
  std::span<std::uint8_t> span() { return bytes_; }

 private:
  Bytes bytes_;
};

// Fills `out` from OpenSSL's random source. Fails with Crypto when the source fails.
Result<void> random_bytes(std::span<std::uint8_t> out);
Result<Bytes> random_bytes(std::size_t count);

// SHA-256 of a buffer.
Sha256Digest sha256(ByteView data);
// SHA-256 of a file, read in large blocks. Fails with Io (or NotFound).
Result<Sha256Digest> sha256_file(const std::filesystem::path& path);
// Lowercase hex of a SHA-256 digest.
std::string sha256_hex(ByteView data);

// Incremental SHA-256. Not thread-safe; one instance per stream.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;

  void update(ByteView data);
  // Returns the digest; the instance may not be updated afterwards.
  Sha256Digest finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// ChaCha20-Poly1305 (RFC 8439). `key` must be 32 bytes and `nonce` 12 bytes (InvalidInput
// otherwise). Seal returns the ciphertext with the 16-byte tag appended.
Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
// Seals into `out`, which must hold plaintext.size() + 16 bytes. `out` may begin where
// `plaintext` begins (sealing in place); any other overlap is not allowed.
Result<void> aead_seal_into(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad,
                            std::span<std::uint8_t> out);
// Opens ciphertext-with-tag. The tag is checked in constant time; a mismatch, a wrong key or a
// text shorter than the tag fails with Crypto and returns no plaintext.
Result<Bytes> aead_open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);
// Opens into `out`, which must hold sealed.size() - 16 bytes. On failure `out` is zeroed. `out`
// may begin where `sealed` begins (opening in place); any other overlap is not allowed.
Result<void> aead_open_into(ByteView key, ByteView nonce, ByteView sealed, ByteView aad,
                            std::span<std::uint8_t> out);

// The two halves of aead_seal_into, for a writer that has the ciphertext long before it knows
// the additional data: chacha20_xor with `counter` 1 gives the ciphertext, aead_tag over that
// ciphertext and the data gives the tag that aead_seal_into appends. InvalidInput for a key or
// nonce of the wrong size or an `out` smaller than `in`; `out` may begin where `in` begins.
Result<void> chacha20_xor(ByteView key, ByteView nonce, std::uint32_t counter, ByteView in,
                          std::span<std::uint8_t> out);
Result<std::array<std::uint8_t, kAeadTagSize>> aead_tag(ByteView key, ByteView nonce,
                                                        ByteView ciphertext, ByteView aad);

// Constant-time equality of two buffers of the same length (false when lengths differ).
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace tavrix::base
