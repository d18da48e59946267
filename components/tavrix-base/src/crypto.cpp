/*
 * Wraps OpenSSL 3 for SHA-256 hashing, ChaCha20-Poly1305 sealing and opening, random bytes and the
 * wiping of secrets. The one-shot hash and the file hash both drive the Sha256 class, while
 * aead_seal and aead_open allocate a buffer and hand over to their _into forms, which write into
 * memory the caller supplies. Sealed text is the ciphertext followed by its tag. chacha20_xor and
 * aead_tag give direct access to the two halves of that construction. Wrong sizes and failed
 * cipher calls come back as errors, but a failed digest or an algorithm OpenSSL cannot supply ends
 * the process.
 */
#include "tavrix/base/crypto.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tavrix/base/files.hpp"

namespace tavrix::base {

namespace {

// OpenSSL takes lengths as int; longer buffers are fed in pieces of this size.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
// RFC 8439 section 2.8: at most 2^38 - 64 bytes of plaintext under one nonce.
constexpr std::uint64_t kMaxAeadPlaintext = (std::uint64_t{1} << 38) - 64;
constexpr std::size_t kFileReadBlock = std::size_t{1} << 20;

// Serves the paths that cannot report an error: hashing returns a plain digest, so carrying on
// after a failure would hand out a wrong one.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "tavrix: %s\n", what);
  std::abort();
}

// Algorithms are fetched from the provider once; explicit fetching avoids the per-call lookup
// that the legacy EVP_sha256()/EVP_chacha20_poly1305() getters cost in OpenSSL 3. The objects
// are immutable and safe to share between threads; they live until the process exits.
const EVP_MD* sha256_md() {
  // A function-local static is initialised once even when several threads arrive together.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) fatal("OpenSSL has no SHA-256");
  return md;
}

const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (cipher == nullptr) fatal("OpenSSL has no ChaCha20-Poly1305");
  return cipher;
}

const EVP_CIPHER* chacha20_cipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  if (cipher == nullptr) fatal("OpenSSL has no ChaCha20");
  return cipher;
}

EVP_MAC* poly1305_mac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  if (mac == nullptr) fatal("OpenSSL has no Poly1305");
  return mac;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

Error crypto_error(std::string message) {
  return Error(ErrorKind::Crypto, std::move(message));
}

// OpenSSL takes bare pointers for key and nonce and reads fixed lengths from them, so this must
// run before any init call; a shorter view would be read past its end.
Result<void> check_key_and_nonce(ByteView key, ByteView nonce) {
  if (key.size() != kAeadKeySize) {
    return std::unexpected(Error(ErrorKind::InvalidInput, "AEAD key must be 32 bytes"));
  }
  if (nonce.size() != kAeadNonceSize) {
    return std::unexpected(Error(ErrorKind::InvalidInput, "AEAD nonce must be 12 bytes"));
  }
  return {};
}

// Feeds associated data (out == nullptr) or text through the cipher in int-sized pieces.
bool cipher_update(EVP_CIPHER_CTX* ctx, bool encrypt, std::uint8_t* out, ByteView in) {
  // Empty input skips the loop and succeeds, so empty data needs no special case at the callers.
  // An input of 2.5 GiB goes through as pieces of 1, 1 and 0.5 GiB.
  std::size_t done = 0;
  while (done < in.size()) {
    const std::size_t piece = std::min(kMaxPiece, in.size() - done);
    int written = 0;
    std::uint8_t* dst = out == nullptr ? nullptr : out + done;
    const int ok =
        encrypt ? EVP_EncryptUpdate(ctx, dst, &written, in.data() + done, static_cast<int>(piece))
                : EVP_DecryptUpdate(ctx, dst, &written, in.data() + done, static_cast<int>(piece));
    if (ok != 1) return false;
    // A stream cipher holds nothing back, so a piece must yield exactly its own length; the next
    // piece's position in `out` relies on that. Associated data produces no output and is exempt.
    if (out != nullptr && static_cast<std::size_t>(written) != piece) return false;
    done += piece;
  }
  return true;
}

}  // namespace

// OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is not read
// again.
void secure_zero(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old secret has to be wiped before the move, which may release its storage with the bytes
    // still in it.
    clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::clear() {
  // Wiping comes first: once the container is cleared its size is 0 and there would be nothing
  // left to wipe.
  secure_zero(bytes_);
  bytes_.clear();
}

// On failure the pieces already drawn stay in `out`, so the buffer must not be used unless the
// call succeeds. An empty span succeeds without touching the random source.
Result<void> random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t piece = std::min(kMaxPiece, out.size() - done);
    if (RAND_bytes(out.data() + done, static_cast<int>(piece)) != 1) {
      return std::unexpected(crypto_error("the random source failed"));
    }
    done += piece;
  }
  return {};
}

Result<Bytes> random_bytes(std::size_t count) {
  Bytes out(count);
  TAVRIX_TRY(random_bytes(std::span<std::uint8_t>(out)));
  return out;
}

Sha256Digest sha256(ByteView data) {
  Sha256 hasher;
  hasher.update(data);
  return hasher.finish();
}

std::string sha256_hex(ByteView data) {
  return hex_encode(sha256(data));
}

Result<Sha256Digest> sha256_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // errno is saved at once, since building the error may make calls that change it.
    const int code = errno;
    Error error = Error::from_errno(code);
    if (code == ENOENT) return std::unexpected(Error(ErrorKind::NotFound, error.message(), code));
    return std::unexpected(std::move(error));
  }
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kFileReadBlock]);
  Sha256 hasher;
  for (;;) {
    auto count = read_some_full(fd.get(), std::span<std::uint8_t>(buffer.get(), kFileReadBlock));
    if (!count) {
      return std::unexpected(std::move(count).error());
    }
    hasher.update(ByteView(buffer.get(), *count));
    // read_some_full keeps reading until the block is full or the file ends, so a short count
    // means end of file. A file of exactly 1 MiB takes two rounds: a full block, then a count of
    // 0, which update ignores.
    if (*count < kFileReadBlock) break;
  }
  return hasher.finish();
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) fatal("out of memory for a SHA-256 context");
  if (EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1) {
    fatal("SHA-256 initialisation failed");
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

// The source is left with a null context: it can still be destroyed or assigned to, because
// freeing null does nothing, but calling finish on it aborts.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) {
  other.ctx_ = nullptr;
}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

void Sha256::update(ByteView data) {
  // SHA-256 updates cannot fail for a live software context; a moved-from hasher ignores input.
  if (ctx_ == nullptr || data.empty()) return;
  (void)EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

// Ends the current stream and restarts the context, so the same object can hash another message
// afterwards. Without any update the result is the digest of the empty message.
Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  if (ctx_ == nullptr) fatal("SHA-256 finish on a moved-from hasher");
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx, digest.data(), &size) != 1 || size != digest.size()) {
    fatal("SHA-256 finalisation failed");
  }
  // Leave the context ready for a fresh stream rather than in a state where updates misbehave.
  (void)EVP_DigestInit_ex2(ctx, sha256_md(), nullptr);
  return digest;
}

// The returned buffer is 16 bytes longer than the plaintext. A nonce must not be used twice with
// one key: two texts sealed that way share a key stream, and their XOR shows through.
Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  TAVRIX_TRY(check_key_and_nonce(key, nonce));
  Bytes out(plaintext.size() + kAeadTagSize);
  TAVRIX_TRY(aead_seal_into(key, nonce, plaintext, aad, out));
  return out;
}

Result<void> aead_seal_into(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad,
                            std::span<std::uint8_t> out) {
  TAVRIX_TRY(check_key_and_nonce(key, nonce));
  if (plaintext.size() >= kMaxAeadPlaintext) {
    return std::unexpected(crypto_error("AEAD plaintext too long"));
  }
  // The length limit just above also keeps this sum from wrapping around.
  if (out.size() < plaintext.size() + kAeadTagSize) {
    return std::unexpected(
        Error(ErrorKind::InvalidInput, "AEAD output buffer smaller than plaintext plus tag"));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(crypto_error("out of memory for a cipher context"));
  int final_len = 0;
  // The && chain fixes the order OpenSSL needs: key and nonce, associated data, text, final, and
  // then the tag, which does not exist before final. For 100 bytes of plaintext the ciphertext
  // fills bytes 0 to 99 of `out` and the tag bytes 100 to 115.
  const bool ok =
      EVP_EncryptInit_ex2(ctx.get(), chacha20_poly1305(), key.data(), nonce.data(), nullptr) == 1 &&
      cipher_update(ctx.get(), true, nullptr, aad) &&
      cipher_update(ctx.get(), true, out.data(), plaintext) &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &final_len) == 1 &&
      final_len == 0 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                          out.data() + plaintext.size()) == 1;
  if (!ok) {
    secure_zero(out.data(), out.size());
    return std::unexpected(crypto_error("AEAD encryption failed"));
  }
  return {};
}

Result<Bytes> aead_open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  TAVRIX_TRY(check_key_and_nonce(key, nonce));
  if (sealed.size() < kAeadTagSize) {
    return std::unexpected(crypto_error("AEAD text shorter than its tag"));
  }
  // The size check above keeps this subtraction from wrapping. Text that is exactly one tag long
  // opens to an empty result.
  Bytes out(sealed.size() - kAeadTagSize);
  TAVRIX_TRY(aead_open_into(key, nonce, sealed, aad, out));
  return out;
}

Result<void> aead_open_into(ByteView key, ByteView nonce, ByteView sealed, ByteView aad,
                            std::span<std::uint8_t> out) {
  // Whatever lands in `out` before the tag is checked is unauthenticated: every failure path
  // wipes it.
  auto fail = [&](Error error) -> Result<void> {
    secure_zero(out.data(), out.size());
    return std::unexpected(std::move(error));
  };
  if (auto checked = check_key_and_nonce(key, nonce); !checked) return fail(checked.error());
  if (sealed.size() < kAeadTagSize) return fail(crypto_error("AEAD text shorter than its tag"));
  const std::size_t text_size = sealed.size() - kAeadTagSize;
  if (out.size() < text_size) {
    return fail(Error(ErrorKind::InvalidInput, "AEAD output buffer smaller than the plaintext"));
  }
  // The tag is the last 16 bytes of `sealed`. It is copied because the control call below takes a
  // non-const pointer.
  std::array<std::uint8_t, kAeadTagSize> tag{};
  std::copy_n(sealed.data() + text_size, kAeadTagSize, tag.begin());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(crypto_error("out of memory for a cipher context"));
  int final_len = 0;
  // EVP_DecryptFinal_ex compares the tags with CRYPTO_memcmp (constant time).
  const bool ok =
      EVP_DecryptInit_ex2(ctx.get(), chacha20_poly1305(), key.data(), nonce.data(), nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize),
                          tag.data()) == 1 &&
      cipher_update(ctx.get(), false, nullptr, aad) &&
      cipher_update(ctx.get(), false, out.data(), sealed.first(text_size)) &&
      EVP_DecryptFinal_ex(ctx.get(), out.data() + text_size, &final_len) == 1 && final_len == 0;
  // A wrong key, altered text, altered associated data and a failed cipher call all give this one
  // message, so callers cannot tell them apart.
  if (!ok) return fail(crypto_error("AEAD authentication failed"));
  return {};
}

// XOR with the key stream is its own inverse, so the same call encrypts and decrypts. Nothing is
// authenticated here, and `out` may be longer than `in`; the excess is left alone.
Result<void> chacha20_xor(ByteView key, ByteView nonce, std::uint32_t counter, ByteView in,
                          std::span<std::uint8_t> out) {
  TAVRIX_TRY(check_key_and_nonce(key, nonce));
  if (out.size() < in.size()) {
    return std::unexpected(
        Error(ErrorKind::InvalidInput, "ChaCha20 output buffer smaller than its input"));
  }
  // OpenSSL's ChaCha20 takes the 32-bit block counter, little-endian, before the nonce.
  std::array<std::uint8_t, 4 + kAeadNonceSize> iv{};
  // For example, counter 0x01020304 is stored as the bytes 04 03 02 01.
  for (std::size_t i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(crypto_error("out of memory for a cipher context"));
  if (EVP_EncryptInit_ex2(ctx.get(), chacha20_cipher(), key.data(), iv.data(), nullptr) != 1 ||
      !cipher_update(ctx.get(), true, out.data(), in)) {
    return std::unexpected(crypto_error("ChaCha20 failed"));
  }
  return {};
}

// Computes the tag that sealing would append, from ciphertext that already exists and without
// decrypting it.
Result<std::array<std::uint8_t, kAeadTagSize>> aead_tag(ByteView key, ByteView nonce,
                                                        ByteView ciphertext, ByteView aad) {
  // The one-time Poly1305 key is the first half of block 0 of the key stream.
  static constexpr std::array<std::uint8_t, 32> kZeros{};
  std::array<std::uint8_t, 32> one_time{};
  // XOR with zeros leaves the bare key stream, so `one_time` receives its first 32 bytes. Counter
  // 0 is reserved for this key; the AEAD encrypts text from block 1 on.
  TAVRIX_TRY(chacha20_xor(key, nonce, 0, kZeros, one_time));
  MacCtx ctx(EVP_MAC_CTX_new(poly1305_mac()));
  if (!ctx) {
    secure_zero(one_time);
    return std::unexpected(crypto_error("out of memory for a MAC context"));
  }
  const bool keyed = EVP_MAC_init(ctx.get(), one_time.data(), one_time.size(), nullptr) == 1;
  // Wiped before `keyed` is looked at, so the key is gone whether or not the init succeeded; the
  // context no longer needs it.
  secure_zero(one_time);
  // The MAC input: the data and the ciphertext, each padded with zeros to 16 bytes, then both
  // lengths as 64-bit little-endian numbers.
  auto update = [&](ByteView part) {
    for (std::size_t done = 0; done < part.size();) {
      const std::size_t piece = std::min(kMaxPiece, part.size() - done);
      if (EVP_MAC_update(ctx.get(), part.data() + done, piece) != 1) return false;
      done += piece;
    }
    return true;
  };
  // A part of 20 bytes has 4 bytes beyond a full block and gets 12 zeros; sizes of 0 or 32 get
  // none.
  auto pad = [&](std::size_t size) {
    static constexpr std::array<std::uint8_t, 16> kPad{};
    return size % 16 == 0 || update(ByteView(kPad).first(16 - size % 16));
  };
  // The lengths mark where the associated data ends, which zero padding alone would leave
  // ambiguous. A ciphertext of 300 bytes (0x12C) puts 2C in lengths[8] and 01 in lengths[9].
  std::array<std::uint8_t, 16> lengths{};
  for (std::size_t i = 0; i < 8; ++i) {
    lengths[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(aad.size()) >> (8 * i));
    lengths[8 + i] =
        static_cast<std::uint8_t>(static_cast<std::uint64_t>(ciphertext.size()) >> (8 * i));
  }
  std::array<std::uint8_t, kAeadTagSize> tag{};
  std::size_t tag_size = 0;
  // Testing `keyed` first stops the chain before anything is fed to a context that has no key.
  if (!keyed || !update(aad) || !pad(aad.size()) || !update(ciphertext) ||
      !pad(ciphertext.size()) || !update(lengths) ||
      EVP_MAC_final(ctx.get(), tag.data(), &tag_size, tag.size()) != 1 || tag_size != tag.size()) {
    return std::unexpected(crypto_error("Poly1305 failed"));
  }
  return tag;
}

// Timing does not depend on where the bytes differ, but a difference in length returns early and
// so is not hidden. Two empty views are equal and skip the comparison call.
bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavrix::base
