/*
 * Makes Ed25519 key pairs, signs and verifies through OpenSSL, and converts keys to and from
 * two-field protobuf messages. A pair is kept as its seed and public half; the OpenSSL key object
 * is rebuilt from the seed for each call that needs it. Generating a pair and decoding a private
 * key both go through from_seed, which derives the public half. Both public-key decoders and the
 * private-key decoder share one strict field reader and then add their own checks on type and
 * length.
 */
#include "tavrix/connect/identity.hpp"

#include <openssl/evp.h>

#include <memory>

#include "protobuf.hpp"

namespace tavrix::connect {
namespace {

using base::Error;
using base::ErrorKind;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

Error crypto(const char* what) {
  return {ErrorKind::Crypto, what};
}
Error invalid(const char* what) {
  return {ErrorKind::InvalidInput, what};
}

Pkey private_pkey(base::ByteView seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

}  // namespace

base::Result<Ed25519Keypair> Ed25519Keypair::generate() {
  base::SecretBytes seed(kEd25519KeySize);
  TAVRIX_TRY(base::random_bytes(seed.span()));
  return from_seed(seed.view());
}

// The public half is computed from the seed and not taken from the caller, so the two halves of
// the returned pair belong together.
base::Result<Ed25519Keypair> Ed25519Keypair::from_seed(base::ByteView seed) {
  if (seed.size() != kEd25519KeySize) return std::unexpected(invalid("Ed25519 seed not 32 bytes"));
  const Pkey key = private_pkey(seed);
  if (!key) return std::unexpected(crypto("Ed25519 key from seed failed"));
  Ed25519PublicKey public_key{};
  // OpenSSL reads length as the room available and overwrites it with the bytes written, hence the
  // second check after the call.
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 ||
      length != public_key.size()) {
    return std::unexpected(crypto("Ed25519 public key derivation failed"));
  }
  return Ed25519Keypair(base::SecretBytes(seed), public_key);
}

// Reuses the public half already derived, so unlike from_seed this cannot fail.
Ed25519Keypair Ed25519Keypair::copy() const {
  return {base::SecretBytes(seed_.view()), public_key_};
}

base::Result<Ed25519Signature> Ed25519Keypair::sign(base::ByteView message) const {
  const Pkey key = private_pkey(seed_.view());
  const MdCtx ctx(EVP_MD_CTX_new());
  Ed25519Signature signature{};
  std::size_t length = signature.size();
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL then accepts only
  // the one-shot EVP_DigestSign over the whole message, not piecewise updates.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    return std::unexpected(crypto("Ed25519 signing failed"));
  }
  return signature;
}

// Returns false for a wrong length, a key OpenSSL refuses, an internal failure and a signature
// that does not match; callers cannot tell these apart.
bool ed25519_verify(base::ByteView public_key, base::ByteView message, base::ByteView signature) {
  if (public_key.size() != kEd25519KeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  const Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  const MdCtx ctx(EVP_MD_CTX_new());
  // The comparisons with 1 matter: OpenSSL can report an error as a negative number, which would
  // count as true if used as a bool.
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

base::Bytes encode_public_key(const Ed25519PublicKey& key) {
  base::Bytes out;
  // Four bytes of framing: a tag and the type, then a tag and the length, each one byte, so a
  // 32-byte key gives 36 bytes.
  out.reserve(4 + key.size());
  pb::put_varint_field(out, 1, static_cast<std::uint64_t>(KeyType::Ed25519));
  pb::put_bytes_field(out, 2, key);
  return out;
}

namespace {

// Both key messages: field 1 the key type, field 2 the key bytes, each exactly once.
base::Result<std::pair<KeyType, base::ByteView>> read_key_message(base::ByteView message) {
  if (message.size() > kMaxKeyMessage) return std::unexpected(invalid("key message too long"));
  pb::Reader reader(message);
  std::optional<std::uint64_t> type;
  std::optional<base::ByteView> data;
  while (true) {
    auto field = TAVRIX_TRY(reader.next());
    if (!field) break;
    if (field->number == 1) {
      // A type that is already set means the field came twice, which is refused rather than
      // letting the last one win. Fields with other numbers are skipped.
      if (field->type != pb::WireType::Varint || type) {
        return std::unexpected(invalid("bad key type field"));
      }
      type = field->varint;
    } else if (field->number == 2) {
      if (field->type != pb::WireType::Bytes || data) {
        return std::unexpected(invalid("bad key data field"));
      }
      data = field->bytes;
    }
  }
  if (!type || !data) return std::unexpected(invalid("key message lacks a field"));
  // Checked before the cast, so that a number above the last known key type never becomes a
  // KeyType.
  if (*type > static_cast<std::uint64_t>(KeyType::Ecdsa)) {
    return std::unexpected(invalid("unknown key type"));
  }
  return std::pair{static_cast<KeyType>(*type), *data};
}

}  // namespace

// Accepts every known key type and does not check the key's length; the bytes are copied so the
// record does not depend on the message.
base::Result<PublicKeyRecord> decode_public_key(base::ByteView message) {
  const auto [type, data] = TAVRIX_TRY(read_key_message(message));
  return PublicKeyRecord{type, base::Bytes(data.begin(), data.end())};
}

base::Result<Ed25519PublicKey> decode_ed25519_public_key(base::ByteView message) {
  const auto [type, data] = TAVRIX_TRY(read_key_message(message));
  if (type != KeyType::Ed25519) return std::unexpected(invalid("not an Ed25519 key"));
  if (data.size() != kEd25519KeySize) return std::unexpected(invalid("Ed25519 key not 32 bytes"));
  Ed25519PublicKey key{};
  std::copy(data.begin(), data.end(), key.begin());
  return key;
}

base::SecretBytes encode_private_key(const Ed25519Keypair& keypair) {
  // 4 bytes of framing plus seed and public half, 4 + 64 = 68. The length 64 is below 128 and so
  // fits one varint byte. Writing in place keeps the seed out of any intermediate buffer.
  base::SecretBytes out(4 + 2 * kEd25519KeySize);
  std::uint8_t* p = out.data();
  *p++ = 0x08;
  *p++ = static_cast<std::uint8_t>(KeyType::Ed25519);
  *p++ = 0x12;
  *p++ = 2 * kEd25519KeySize;
  const auto seed = keypair.secret_seed();
  p = std::copy(seed.begin(), seed.end(), p);
  std::copy(keypair.public_key().begin(), keypair.public_key().end(), p);
  return out;
}

base::Result<Ed25519Keypair> decode_private_key(base::ByteView message) {
  const auto [type, data] = TAVRIX_TRY(read_key_message(message));
  if (type != KeyType::Ed25519) return std::unexpected(invalid("not an Ed25519 key"));
  if (data.size() != 2 * kEd25519KeySize) {
    return std::unexpected(invalid("Ed25519 private key not 64 bytes"));
  }
  auto keypair = TAVRIX_TRY(Ed25519Keypair::from_seed(data.first(kEd25519KeySize)));
  // The stored public half is redundant, so it serves as a check: the pair is rebuilt from the
  // first 32 bytes and must reproduce the last 32.
  if (!base::constant_time_equal(keypair.public_key(), data.subspan(kEd25519KeySize))) {
    return std::unexpected(invalid("Ed25519 public half does not match the seed"));
  }
  return keypair;
}

}  // namespace tavrix::connect
