/*
 * Carries out the Noise XX handshake and the sealing that follows it, working on byte buffers
 * alone. HandshakeState keeps a running hash h_, a chaining key ck_ and a current cipher; each
 * message mixes public keys and Diffie-Hellman results into them in a fixed order that both sides
 * must share. A difference in any mixed byte makes a later tag check fail. After three messages
 * split() turns ck_ into one cipher per direction. The payload functions tie the Noise static key
 * to a long-term Ed25519 identity by signature.
 */
#include "noise.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <memory>

#include "protobuf.hpp"

namespace tavrix::connect::noise {
namespace {

using base::Error;
using base::ErrorKind;

constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

std::unexpected<Error> crypto(const char* what) {
  return std::unexpected(Error(ErrorKind::Crypto, what));
}
std::unexpected<Error> invalid(const char* what) {
  return std::unexpected(Error(ErrorKind::InvalidInput, what));
}

// Joins a and b because the one-shot HMAC call takes a single contiguous input. The copy is wiped
// since it can hold a shared secret or a derived key.
Key hmac(base::ByteView key, base::ByteView a, base::ByteView b = {}) {
  base::Bytes input(a.begin(), a.end());
  input.insert(input.end(), b.begin(), b.end());
  Key out{};
  unsigned length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), input.data(), input.size(),
       out.data(), &length);
  base::secure_zero(input);
  return out;
}

// HKDF as the Noise framework defines it: two outputs from the chaining key and the input.
std::pair<Key, Key> hkdf2(base::ByteView chaining_key, base::ByteView input) {
  Key temp = hmac(chaining_key, input);
  const std::array<std::uint8_t, 1> one{1};
  const std::array<std::uint8_t, 1> two{2};
  Key out1 = hmac(temp, one);
  // The second output covers the first one followed by the byte 2, so the two keys differ although
  // they come from the same temporary key.
  Key out2 = hmac(temp, out1, two);
  base::secure_zero(temp);
  return {out1, out2};
}

}  // namespace

base::Result<X25519Keypair> X25519Keypair::generate() {
  base::SecretBytes secret(kKeySize);
  TAVRIX_TRY(base::random_bytes(secret.span()));
  return from_private(secret.view());
}

base::Result<X25519Keypair> X25519Keypair::from_private(base::ByteView private_key) {
  if (private_key.size() != kKeySize) return invalid("X25519 private key not 32 bytes");
  const Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                              private_key.size()));
  X25519Keypair pair;
  std::size_t length = pair.public_.size();
  // The public half is computed from the private bytes rather than accepted from the caller, so
  // the two halves of a pair always match.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pair.public_.data(), &length) != 1 ||
      length != kKeySize) {
    return crypto("X25519 key derivation failed");
  }
  pair.private_ = base::SecretBytes(private_key);
  return pair;
}

base::Result<Key> X25519Keypair::dh(base::ByteView remote_public) const {
  if (remote_public.size() != kKeySize) return invalid("X25519 public key not 32 bytes");
  const Pkey local(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_.data(), private_.size()));
  const Pkey remote(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote_public.data(),
                                                remote_public.size()));
  if (!local || !remote) return crypto("X25519 key load failed");
  const PkeyCtx ctx(EVP_PKEY_CTX_new(local.get(), nullptr));
  Key shared{};
  std::size_t length = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), remote.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != kKeySize) {
    return crypto("X25519 agreement failed");
  }
  // Such a result does not depend on our private key, so mixing it in would add nothing secret to
  // the chaining key.
  if (std::all_of(shared.begin(), shared.end(), [](std::uint8_t b) { return b == 0; })) {
    return crypto("X25519 agreement with a low-order key");
  }
  return shared;
}

base::Result<std::array<std::uint8_t, 12>> CipherState::next_nonce() {
  // The last counter value is never used: stopping here keeps the counter from wrapping to 0 and
  // repeating nonces under the same key.
  if (counter_ == UINT64_MAX) return crypto("Noise nonce exhausted");
  std::array<std::uint8_t, 12> nonce{};
  // Bytes 0 to 3 stay zero and the counter starts at byte 4, lowest byte first. Counter 258
  // (0x0102) gives 02 at byte 4, 01 at byte 5 and zeros after them.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
  ++counter_;
  return nonce;
}

base::Result<void> CipherState::encrypt(base::ByteView ad, base::ByteView plaintext,
                                        base::Bytes& out) {
  // Before the first key is mixed in, text passes through unchanged and no nonce is used. This is
  // how the payload of the first handshake message travels, so it is readable on the wire.
  if (!has_key_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return {};
  }
  const auto nonce = TAVRIX_TRY(next_nonce());
  const std::size_t at = out.size();
  // The buffer grows before the span is taken, since resizing can move its storage. What was
  // already in out stays in front.
  out.resize(at + plaintext.size() + kTagSize);
  return base::aead_seal_into(key_.view(), nonce, plaintext, ad,
                              std::span(out).subspan(at, plaintext.size() + kTagSize));
}

base::Result<void> CipherState::encrypt_into(base::ByteView ad, base::ByteView plaintext,
                                             std::span<std::uint8_t> out) {
  // There is no plaintext path here as in encrypt(), so the cipher must already have a key.
  const auto nonce = TAVRIX_TRY(next_nonce());
  return base::aead_seal_into(key_.view(), nonce, plaintext, ad, out);
}

base::Result<void> CipherState::decrypt(base::ByteView ad, base::ByteView sealed,
                                        std::span<std::uint8_t> out) {
  // Refused before a nonce is taken, so a message that is too short does not move the counter.
  if (sealed.size() < kTagSize) return invalid("Noise message shorter than its tag");
  const auto nonce = TAVRIX_TRY(next_nonce());
  return base::aead_open_into(key_.view(), nonce, sealed, ad, out);
}

HandshakeState::HandshakeState(Role role, X25519Keypair static_key, X25519Keypair ephemeral)
    : role_(role), static_(std::move(static_key)), ephemeral_(std::move(ephemeral)) {}

base::Result<HandshakeState> HandshakeState::create(Role role, X25519Keypair static_key,
                                                    base::ByteView prologue,
                                                    std::optional<X25519Keypair> ephemeral) {
  if (!ephemeral) ephemeral = TAVRIX_TRY(X25519Keypair::generate());
  HandshakeState state(role, std::move(static_key), std::move(*ephemeral));
  // The protocol name is exactly 32 bytes: it is h as it stands.
  static_assert(kProtocolName.size() == kKeySize);
  std::copy(kProtocolName.begin(), kProtocolName.end(), state.h_.begin());
  state.ck_ = base::SecretBytes(state.h_);
  // Both sides must pass the same prologue. It is not sent, but a difference changes h_, and the
  // first sealed field, in the second message, then fails to open.
  state.mix_hash(prologue);
  return state;
}

// Replaces h_ with SHA-256 of the old h_ followed by data, so the value depends on everything
// mixed so far and on its order.
void HandshakeState::mix_hash(base::ByteView data) {
  base::Sha256 hash;
  hash.update(h_);
  hash.update(data);
  h_ = hash.finish();
}

base::Result<void> HandshakeState::mix_key(base::ByteView input) {
  auto [ck, k] = hkdf2(ck_.view(), input);
  ck_ = base::SecretBytes(ck);
  // A new cipher starts with its counter at 0, which is sound because the key is new as well.
  cipher_ = CipherState(k);
  base::secure_zero(ck);
  base::secure_zero(k);
  return {};
}

base::Result<void> HandshakeState::mix_dh(const X25519Keypair& local,
                                          const std::optional<Key>& remote) {
  // The remote key is empty until read_message() has stored it, so this stops a step that runs
  // before its key has arrived.
  if (!remote) return invalid("Noise remote key missing");
  Key shared = TAVRIX_TRY(local.dh(*remote));
  TAVRIX_TRY(mix_key(shared));
  base::secure_zero(shared);
  return {};
}

base::Result<void> HandshakeState::encrypt_and_hash(base::ByteView plaintext, base::Bytes& out) {
  const std::size_t at = out.size();
  TAVRIX_TRY(cipher_.encrypt(h_, plaintext, out));
  // Only the bytes just appended are hashed, in their sealed form, as the reader can hash them
  // too. It comes after sealing because the old h_ is the associated data.
  mix_hash(base::ByteView(out).subspan(at));
  return {};
}

base::Result<base::Bytes> HandshakeState::decrypt_and_hash(base::ByteView sealed) {
  base::Bytes plain;
  if (cipher_.has_key()) {
    if (sealed.size() < kTagSize) return invalid("Noise handshake message too short");
    plain.resize(sealed.size() - kTagSize);
    TAVRIX_TRY(cipher_.decrypt(h_, sealed, plain));
  } else {
    plain.assign(sealed.begin(), sealed.end());
  }
  // Mixed in after opening, since the tag was made over the previous h_. If opening fails, h_ is
  // left as it was.
  mix_hash(sealed);
  return plain;
}

// Builds the message for the current step, each Diffie-Hellman result changing the key for what
// follows it. A 100-byte payload gives messages of 132, 196 and 164 bytes: 32 for a plain
// ephemeral key, 48 for a sealed static key and 16 for the payload's tag once there is a key.
base::Result<base::Bytes> HandshakeState::write_message(base::ByteView payload) {
  if (!our_turn()) return invalid("Noise message out of turn");
  base::Bytes out;
  if (step_ == 0) {  // -> e
    out.insert(out.end(), ephemeral_.public_key().begin(), ephemeral_.public_key().end());
    mix_hash(ephemeral_.public_key());
  } else if (step_ == 1) {  // <- e, ee, s, es
    out.insert(out.end(), ephemeral_.public_key().begin(), ephemeral_.public_key().end());
    mix_hash(ephemeral_.public_key());
    TAVRIX_TRY(mix_dh(ephemeral_, remote_ephemeral_));
    TAVRIX_TRY(encrypt_and_hash(static_.public_key(), out));
    // The static key above was sealed under the ephemeral-only secret; the payload below gets a
    // key that also depends on the static key. The same call serves as es for the responder and as
    // se for the initiator.
    TAVRIX_TRY(mix_dh(static_, remote_ephemeral_));
  } else {  // -> s, se
    TAVRIX_TRY(encrypt_and_hash(static_.public_key(), out));
    TAVRIX_TRY(mix_dh(static_, remote_ephemeral_));
  }
  TAVRIX_TRY(encrypt_and_hash(payload, out));
  // Reached only on success. A failure partway leaves step_ alone, but h_ and ck_ may already have
  // changed, so the object cannot be used to try the same message again.
  ++step_;
  return out;
}

base::Result<base::Bytes> HandshakeState::read_message(base::ByteView message) {
  // our_turn() is also false after the third message, so finished() has to be asked separately.
  if (our_turn() || finished()) return invalid("Noise message out of turn");
  // Does no bounds check of its own; the caller compares the message size first.
  auto take_key = [&](std::size_t at) {
    Key key{};
    std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(at), kKeySize, key.begin());
    return key;
  };
  std::size_t pos = 0;
  if (step_ == 0 || step_ == 1) {  // e
    if (message.size() < kKeySize) return invalid("Noise handshake message too short");
    remote_ephemeral_ = take_key(0);
    mix_hash(*remote_ephemeral_);
    pos = kKeySize;
  }
  if (step_ == 1) {  // ee, s, es (as the initiator)
    TAVRIX_TRY(mix_dh(ephemeral_, remote_ephemeral_));
    // Here pos is 32, so at least 80 bytes are needed: the ephemeral key, the static key and its
    // tag. The payload's own tag is checked later, in decrypt_and_hash().
    if (message.size() < pos + kKeySize + kTagSize) {
      return invalid("Noise handshake message too short");
    }
    // The cipher has a key by now, so 48 sealed bytes open to exactly 32, which fill
    // remote_static_.
    const auto s = TAVRIX_TRY(decrypt_and_hash(message.subspan(pos, kKeySize + kTagSize)));
    remote_static_ = Key{};
    std::copy(s.begin(), s.end(), remote_static_->begin());
    pos += kKeySize + kTagSize;
    // Our ephemeral key with their static key gives the same secret that the writer got from its
    // static key and our ephemeral one, so both sides reach the same ck_.
    TAVRIX_TRY(mix_dh(ephemeral_, remote_static_));
  } else if (step_ == 2) {  // s, se (as the responder)
    if (message.size() < kKeySize + kTagSize) return invalid("Noise handshake message too short");
    const auto s = TAVRIX_TRY(decrypt_and_hash(message.first(kKeySize + kTagSize)));
    remote_static_ = Key{};
    std::copy(s.begin(), s.end(), remote_static_->begin());
    pos = kKeySize + kTagSize;
    TAVRIX_TRY(mix_dh(ephemeral_, remote_static_));
  }
  // Everything left is the payload. In the first message it may be empty; in the later two even an
  // empty payload takes 16 bytes for its tag.
  auto payload = TAVRIX_TRY(decrypt_and_hash(message.subspan(pos)));
  ++step_;
  return payload;
}

base::Result<std::pair<CipherState, CipherState>> HandshakeState::split() const {
  if (!finished()) return invalid("Noise handshake not finished");
  // The first key serves initiator to responder and the second the other way, so the pair is
  // swapped for the responder: one side's sending key is the other's receiving key. Each call
  // returns the same keys with counters at 0, so only one result may be used per handshake, or
  // nonces would repeat.
  auto [k1, k2] = hkdf2(ck_.view(), {});
  std::pair<CipherState, CipherState> ciphers = role_ == Role::Initiator
                                                    ? std::pair{CipherState(k1), CipherState(k2)}
                                                    : std::pair{CipherState(k2), CipherState(k1)};
  base::secure_zero(k1);
  base::secure_zero(k2);
  return ciphers;
}

base::Bytes encode_payload(const HandshakePayload& payload) {
  base::Bytes out;
  pb::put_bytes_field(out, 1, payload.identity_key);
  pb::put_bytes_field(out, 2, payload.identity_sig);
  // With no muxers, field 4 is left out altogether. Otherwise each name becomes a field 2 inside
  // the nested message.
  if (!payload.stream_muxers.empty()) {
    base::Bytes extensions;
    for (const auto& muxer : payload.stream_muxers) {
      pb::put_bytes_field(extensions, 2, base::as_bytes(muxer));
    }
    pb::put_bytes_field(out, 4, extensions);
  }
  return out;
}

base::Result<HandshakePayload> decode_payload(base::ByteView bytes) {
  HandshakePayload payload;
  pb::Reader reader(bytes);
  bool has_key = false;
  bool has_sig = false;
  while (true) {
    const auto field = TAVRIX_TRY(reader.next());
    if (!field) break;
    // Fields 1, 2 and 4 are read through field->bytes below, so another wire type is refused here.
    // Field 3 and unknown numbers are skipped whatever their type.
    if (field->number >= 1 && field->number <= 4 && field->number != 3 &&
        field->type != pb::WireType::Bytes) {
      return invalid("Noise payload field of the wrong type");
    }
    if (field->number == 1) {
      // A repeated identity key is refused rather than letting the last one win, so there is one
      // possible reading of who signed.
      if (has_key) return invalid("Noise payload identity key twice");
      has_key = true;
      payload.identity_key.assign(field->bytes.begin(), field->bytes.end());
    } else if (field->number == 2) {
      if (has_sig) return invalid("Noise payload signature twice");
      has_sig = true;
      payload.identity_sig.assign(field->bytes.begin(), field->bytes.end());
    } else if (field->number == 4) {
      pb::Reader extensions(field->bytes);
      while (true) {
        const auto ext = TAVRIX_TRY(extensions.next());
        if (!ext) break;
        if (ext->number != 2) continue;
        if (ext->type != pb::WireType::Bytes) return invalid("Noise muxer of the wrong type");
        // The count covers the whole payload, even when field 4 appears several times: the 17th
        // name is refused.
        if (payload.stream_muxers.size() >= kMaxMuxers) return invalid("Noise muxer list too long");
        payload.stream_muxers.emplace_back(reinterpret_cast<const char*>(ext->bytes.data()),
                                           ext->bytes.size());
      }
    }
  }
  if (!has_key || !has_sig) return invalid("Noise payload lacks the identity");
  return payload;
}

base::Result<HandshakePayload> make_payload(const Ed25519Keypair& identity, const Key& static_key,
                                            const std::vector<std::string>& muxers) {
  // The signed text is the 24-byte prefix and the 32-byte static key, 56 bytes in all. The prefix
  // keeps a signature made for this purpose from standing for some other text; verify_payload()
  // must build the same bytes.
  base::Bytes signed_text(kStaticKeyPrefix.begin(), kStaticKeyPrefix.end());
  signed_text.insert(signed_text.end(), static_key.begin(), static_key.end());
  const auto signature = TAVRIX_TRY(identity.sign(signed_text));
  return HandshakePayload{encode_public_key(identity.public_key()),
                          base::Bytes(signature.begin(), signature.end()), muxers};
}

base::Result<Ed25519PublicKey> verify_payload(const HandshakePayload& payload,
                                              const Key& remote_static) {
  const auto key = TAVRIX_TRY(decode_ed25519_public_key(payload.identity_key));
  base::Bytes signed_text(kStaticKeyPrefix.begin(), kStaticKeyPrefix.end());
  // Uses the static key from the handshake, not one named in the payload, so a payload copied from
  // a session with another static key does not verify.
  signed_text.insert(signed_text.end(), remote_static.begin(), remote_static.end());
  if (!ed25519_verify(key, signed_text, payload.identity_sig)) {
    return std::unexpected(Error(ErrorKind::Crypto, "Noise identity signature does not verify"));
  }
  return key;
}

}  // namespace tavrix::connect::noise
