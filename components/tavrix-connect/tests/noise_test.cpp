// Noise XX: a published test vector, the libp2p payload and its signature checks.
#include <gtest/gtest.h>

#include "noise.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/connect/peer_id.hpp"

namespace tavrix::connect::noise {
namespace {

// Runs an initiator and a responder in one process, passing what one writes straight to the
// other's read, first with fixed keys whose output is known and then with random keys and altered
// bytes. The turn follows the message index: the initiator writes at even ones, the responder at
// odd ones. After three messages both states can be split into a sending and a receiving cipher. A
// separate test signs an identity over a static key, sends it through the payload encoding and
// checks what verification refuses. The hex and key helpers call value(), so fixtures must be well
// formed.
base::Bytes hex(std::string_view text) {
  return base::hex_decode(text).value();
}

// The public half is derived from the private one, which lets the vector test compute the static
// keys it expects each side to learn.
X25519Keypair key(std::string_view private_hex) {
  return X25519Keypair::from_private(hex(private_hex)).value();
}

// The cacophony vector for Noise_XX_25519_ChaChaPoly_SHA256 (prologue "John Galt").
struct Message {
  std::string_view payload;
  // The complete message as sent, so handshake entries also hold keys and tags. Entry 0 is a
  // 32-byte key followed by its 16 payload bytes still readable at the end, 48 bytes in total.
  std::string_view ciphertext;
};
// Both sides must be given the same prologue: it enters the handshake hash, and a difference would
// make the first tag check fail.
constexpr std::string_view kPrologue = "4a6f686e2047616c74";
constexpr std::string_view kInitStatic =
    "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1";
// Ephemeral keys are normally random. Fixing them is what makes the output reproducible.
constexpr std::string_view kInitEphemeral =
    "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
constexpr std::string_view kRespStatic =
    "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893";
constexpr std::string_view kRespEphemeral =
    "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
constexpr std::string_view kHandshakeHash =
    "c8e5f64e846193be2a834104c2a009868d6c9f3bd3c186299888b488b2f1f58e";
// The order matters: entries 0 to 2 are the handshake, entries 3 to 5 are transport messages, and
// the index also picks the sender.
constexpr Message kMessages[] = {
    {"4c756477696720766f6e204d69736573",
     "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d6973"
     "6573"},
    {"4d757272617920526f746862617264",
     "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2b6"
     "5285e08d6b68aaa3629a5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c412f"
     "8a0db50f8814c7194e83f23dbd8d162c9326ad"},
    {"462e20412e20486179656b",
     "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be0865"
     "b57f58c9fea0d4ec82a286427402f113e4b6ae769a1d95941d49b25030"},
    {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
    {"4a65616e2d426170746973746520536179",
     "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
    {"457567656e2042f6686d20766f6e2042617765726b",
     "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"},
};

TEST(NoiseXX, ReproducesThePublishedVector) {
  auto initiator =
      HandshakeState::create(Role::Initiator, key(kInitStatic), hex(kPrologue), key(kInitEphemeral))
          .value();
  auto responder =
      HandshakeState::create(Role::Responder, key(kRespStatic), hex(kPrologue), key(kRespEphemeral))
          .value();
  for (std::size_t i = 0; i < 3; ++i) {
    auto& writer = i % 2 == 0 ? initiator : responder;
    auto& reader = i % 2 == 0 ? responder : initiator;
    const auto sent = writer.write_message(hex(kMessages[i].payload)).value();
    EXPECT_EQ(base::hex_encode(sent), kMessages[i].ciphertext) << i;
    EXPECT_EQ(reader.read_message(sent).value(), hex(kMessages[i].payload)) << i;
  }
  ASSERT_TRUE(initiator.finished() && responder.finished());
  EXPECT_EQ(base::hex_encode(initiator.handshake_hash()), kHandshakeHash);
  EXPECT_EQ(base::hex_encode(responder.handshake_hash()), kHandshakeHash);
  // Neither side was given the other's static key at creation; each learns it from the handshake.
  EXPECT_EQ(initiator.remote_static(), key(kRespStatic).public_key());
  EXPECT_EQ(responder.remote_static(), key(kInitStatic).public_key());

  // Transport messages keep alternating sides after the handshake.
  auto [init_send, init_recv] = initiator.split().value();
  // Each pair is seen from its own side, sending first, so init_send matches resp_recv. From index
  // 3 the senders are responder, initiator, responder.
  auto [resp_send, resp_recv] = responder.split().value();
  for (std::size_t i = 3; i < std::size(kMessages); ++i) {
    auto& sender = i % 2 == 0 ? init_send : resp_send;
    auto& receiver = i % 2 == 0 ? resp_recv : init_recv;
    base::Bytes sealed;
    ASSERT_TRUE(sender.encrypt({}, hex(kMessages[i].payload), sealed));
    EXPECT_EQ(base::hex_encode(sealed), kMessages[i].ciphertext) << i;
    // decrypt fills a buffer sized beforehand. Entry 3 seals 11 bytes into 27, leaving 11 once the
    // 16-byte tag is taken off.
    base::Bytes opened(sealed.size() - kTagSize);
    ASSERT_TRUE(receiver.decrypt({}, sealed, opened));
    EXPECT_EQ(opened, hex(kMessages[i].payload));
  }
}

TEST(NoiseXX, TamperedMessagesFail) {
  // Returns false at the first refused read. An index that matches no message, such as 99, gives
  // the untouched control run.
  auto run = [](std::size_t tamper_message) {
    auto initiator =
        HandshakeState::create(Role::Initiator, X25519Keypair::generate().value(), {}).value();
    auto responder =
        HandshakeState::create(Role::Responder, X25519Keypair::generate().value(), {}).value();
    for (std::size_t i = 0; i < 3; ++i) {
      auto& writer = i % 2 == 0 ? initiator : responder;
      auto& reader = i % 2 == 0 ? responder : initiator;
      auto sent = writer.write_message(base::as_bytes("payload")).value();
      // The payload is not empty, so this byte belongs to the payload in message 0 and to the tag
      // in the later two.
      if (i == tamper_message) sent.back() ^= 0x01;
      if (!reader.read_message(sent)) return false;
    }
    return true;
  };
  EXPECT_TRUE(run(99));
  // Message 1 carries no tag: flipping its payload is caught by the next message's tag.
  EXPECT_FALSE(run(0));
  EXPECT_FALSE(run(1));
  EXPECT_FALSE(run(2));

  auto responder =
      HandshakeState::create(Role::Responder, X25519Keypair::generate().value(), {}).value();
  EXPECT_FALSE(responder.read_message(base::Bytes(31, 7)));  // shorter than a key
  EXPECT_FALSE(responder.write_message({}));                 // not its turn
  // A low-order public key gives an all-zero secret and is refused.
  EXPECT_FALSE(X25519Keypair::generate()->dh(base::Bytes(32, 0)));
}

TEST(NoisePayload, SignedIdentityRoundTrips) {
  const auto identity = Ed25519Keypair::generate().value();
  const auto static_key = X25519Keypair::generate().value();
  const auto payload = make_payload(identity, static_key.public_key(), {"/yamux/1.0.0"}).value();
  const auto decoded = decode_payload(encode_payload(payload)).value();
  EXPECT_EQ(decoded.stream_muxers, std::vector<std::string>{"/yamux/1.0.0"});
  EXPECT_EQ(verify_payload(decoded, static_key.public_key()).value(), identity.public_key());

  // Signed for another static key; signature altered; a non-Ed25519 identity key.
  EXPECT_FALSE(verify_payload(decoded, X25519Keypair::generate()->public_key()));
  auto altered = decoded;
  altered.identity_sig[0] ^= 1;
  EXPECT_FALSE(verify_payload(altered, static_key.public_key()));
  auto secp = decoded;
  // The framing is intact: 0x21 announces 33 bytes, and 02 plus 32 bytes of aa follow. The leading
  // 0802 sets the key type to 2.
  secp.identity_key = hex("0802122102" + std::string(64, 'a'));
  EXPECT_FALSE(verify_payload(secp, static_key.public_key()));

  // Reading: no muxers is fine, a missing signature or a broken field is not.
  const auto bare =
      decode_payload(encode_payload({payload.identity_key, payload.identity_sig, {}}));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->stream_muxers.empty());
  // In turn: a one-byte key with no signature, a field announcing 5 bytes with 3 left, and field 1
  // sent as a number instead of bytes.
  EXPECT_FALSE(decode_payload(hex("0a0101")));
  EXPECT_FALSE(decode_payload(hex("0a05010203")));
  EXPECT_FALSE(decode_payload(hex("0801120101")));
}

}  // namespace
}  // namespace tavrix::connect::noise
