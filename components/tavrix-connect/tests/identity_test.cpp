// Peer identity: the error texts, base58, the Ed25519 key pair, the key protobufs and peer ids.
#include <gtest/gtest.h>

#include <cerrno>

#include "tavrix/base/encoding.hpp"
#include "tavrix/connect/base58.hpp"
#include "tavrix/connect/error.hpp"
#include "tavrix/connect/identity.hpp"
#include "tavrix/connect/peer_id.hpp"

namespace tavrix::connect {
namespace {

// For literals in this test: the result is unwrapped unchecked, so the text must be valid hex. An
// empty text gives empty bytes.
base::Bytes hex(std::string_view text) {
  return base::hex_decode(text).value();
}

// RFC 8032, section 7.1, test 1.
constexpr std::string_view kSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key that belongs to kSeed.
constexpr std::string_view kPublic =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The signature of the empty message. Ed25519 signatures are deterministic, so it can be compared
// byte for byte.
constexpr std::string_view kEmptySignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
    "b46bd25bf5f0595bbe24655141438e7a100b";
// The id js-libp2p derives from the same key.
constexpr std::string_view kPeerText = "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV";

// A fixed key, so that encodings and ids derived from it can be compared with constants.
Ed25519Keypair rfc_keypair() {
  return Ed25519Keypair::from_seed(hex(kSeed)).value();
}

TEST(ConnectNodeError, DisplayTexts) {
  // The number is the errno value, 13 for EACCES on Linux, and the words before it are the
  // system's text for it.
  EXPECT_EQ(ConnectNodeError::io(EACCES).message(), "I/O error: Permission denied (os error 13)");
  EXPECT_EQ(ConnectNodeError::p2p_disabled().message(), "P2P disabled unless OperatingMode is P2P");
  EXPECT_EQ(ConnectNodeError::p2p_disabled().message().size(), 40U);
  EXPECT_EQ(ConnectNodeError::peer("Invalid peer ID format").message(),
            "Peer error: Invalid peer ID format");
  // The kind stays readable next to the text, so callers can branch without parsing the message.
  EXPECT_EQ(ConnectNodeError::peer("channel closed").kind(), ConnectNodeError::Kind::Peer);
}

TEST(Base58, KnownVectorsBothWays) {
  // The byte 0x61 is 97 = 1 * 58 + 39, and the digits 1 and 39 are written '2' and 'g'. Leading
  // zero bytes would vanish in the number, so each becomes a '1': ten zero bytes give ten ones.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"00000000000000000000", "1111111111"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base58_encode(hex(bytes)), text) << bytes;
    // Empty bytes encode to an empty text, but decoding refuses an empty text, so this pair works
    // one way.
    if (!text.empty()) {
      EXPECT_EQ(base58_decode(text), hex(bytes)) << text;
    }
  }
}

TEST(Base58, RefusesTextOutsideTheAlphabet) {
  for (std::string_view text : {"", "0", "O", "I", "l", " 2g", "2g ", "2g\n", "a+b", "\xc3\xa9"}) {
    EXPECT_FALSE(base58_decode(text)) << text;
  }
  // '2' is a valid digit, so length alone decides: one character over the limit fails, the limit
  // itself passes.
  EXPECT_FALSE(base58_decode(std::string(kMaxBase58Text + 1, '2')));
  EXPECT_TRUE(base58_decode(std::string(kMaxBase58Text, '2')));
}

TEST(Ed25519Keypair, MatchesRfc8032AndVerifies) {
  const auto keypair = rfc_keypair();
  EXPECT_EQ(base::hex_encode(keypair.public_key()), kPublic);
  const auto signature = keypair.sign({}).value();
  EXPECT_EQ(base::hex_encode(signature), kEmptySignature);
  EXPECT_TRUE(ed25519_verify(keypair.public_key(), {}, signature));

  // The label that libp2p's Noise handshake puts before the static key when signing it.
  const auto message = base::as_bytes("noise-libp2p-static-key:");
  auto other = keypair.sign(message).value();
  EXPECT_TRUE(ed25519_verify(keypair.public_key(), message, other));
  // A single flipped bit must be enough to fail verification.
  other[5] ^= 1;
  EXPECT_FALSE(ed25519_verify(keypair.public_key(), message, other));
  EXPECT_FALSE(ed25519_verify(keypair.public_key(), base::as_bytes("x"), signature));
  // A key of the wrong length gives false like any other mismatch.
  EXPECT_FALSE(ed25519_verify(base::ByteView(keypair.public_key()).first(31), {}, signature));

  // A seed is exactly 32 bytes.
  EXPECT_FALSE(Ed25519Keypair::from_seed(base::Bytes(31, 1)));
  const auto fresh = Ed25519Keypair::generate().value();
  EXPECT_NE(fresh.public_key(), keypair.public_key());
  EXPECT_EQ(fresh.copy().public_key(), fresh.public_key());
}

TEST(KeyProtobuf, EncodesAndReadsBack) {
  const auto keypair = rfc_keypair();
  const auto public_message = encode_public_key(keypair.public_key());
  // 08 01 is field 1, the key type, with value 1 for Ed25519; 12 20 is field 2 with 32 bytes of
  // data.
  EXPECT_EQ(base::hex_encode(public_message), std::string("08011220") + std::string(kPublic));
  EXPECT_EQ(decode_ed25519_public_key(public_message).value(), keypair.public_key());

  const auto private_message = encode_private_key(keypair);
  // Here the data is 0x40 = 64 bytes, the seed followed by the public key.
  EXPECT_EQ(base::hex_encode(private_message.view()),
            std::string("08011240") + std::string(kSeed) + std::string(kPublic));
  const auto back = decode_private_key(private_message.view()).value();
  EXPECT_EQ(back.public_key(), keypair.public_key());
  EXPECT_EQ(base::hex_encode(back.secret_seed()), kSeed);

  // Fields in the other order and an unknown field are read too.
  const auto reordered = hex(std::string("1220") + std::string(kPublic) + "0801" + "1801");
  EXPECT_EQ(decode_ed25519_public_key(reordered).value(), keypair.public_key());
  // A secp256k1 key is a valid PublicKey, but not an Ed25519 one.
  const auto secp = hex("0802122102" + std::string(64, 'a'));
  // decode_public_key() reads the message and reports its type; the Ed25519 variant also insists
  // on the type.
  EXPECT_EQ(decode_public_key(secp).value().type, KeyType::Secp256k1);
  EXPECT_FALSE(decode_ed25519_public_key(secp));
}

TEST(KeyProtobuf, RefusesMalformedMessages) {
  const std::string pub(kPublic);
  const std::string seed(kSeed);
  // Each message changes one thing about the valid 08 01 12 20 + key. "cut short" announces 32
  // bytes but has 31, while "31-byte key" has a matching length and must fail on the key size. In
  // "length beyond", ff 01 announces 255 bytes. The tag 0a is field 1 with the wire type for
  // bytes, and 0b is field 1 as a group.
  const std::pair<std::string_view, std::string> public_cases[] = {
      {"empty", ""},
      {"no data", "0801"},
      {"no type", "1220" + pub},
      {"cut short", "08011220" + pub.substr(0, 62)},
      {"length beyond", "080112ff01" + pub},
      {"31-byte key", "0801121f" + pub.substr(0, 62)},
      {"type twice", "08010801" + std::string("1220") + pub},
      {"data twice", "08011220" + pub + "1220" + pub},
      {"unknown type", "0805" + std::string("1220") + pub},
      {"type as bytes", "0a0101" + std::string("1220") + pub},
      {"group wire type", "0b" + std::string("08011220") + pub},
      {"bad varint", "08ffffffffffffffffffff01"},
  };
  for (const auto& [name, message] : public_cases) {
    EXPECT_FALSE(decode_ed25519_public_key(hex(message))) << name;
  }
  base::Bytes huge(kMaxKeyMessage + 1, 0);
  EXPECT_FALSE(decode_public_key(huge));

  // In the second case the length and the seed are right but the last 32 bytes are 0x11, so the
  // reader has to check that the public half belongs to the seed.
  const std::pair<std::string_view, std::string> private_cases[] = {
      {"seed only", "08011220" + seed},
      {"public half of another key", "08011240" + seed + std::string(64, '1')},
      {"wrong type", "08021240" + seed + pub},
  };
  for (const auto& [name, message] : private_cases) {
    EXPECT_FALSE(decode_private_key(hex(message))) << name;
  }
}

TEST(PeerId, IdentityMultihashOfTheKey) {
  const auto id = PeerId::from_public_key(rfc_keypair().public_key());
  // 00 is the identity multihash code and 24 the length, 36 bytes: the 4-byte protobuf prefix plus
  // the 32-byte key. The id therefore contains the key itself.
  EXPECT_EQ(base::hex_encode(id.bytes()), std::string("002408011220") + std::string(kPublic));
  EXPECT_EQ(id.to_base58(), kPeerText);
  EXPECT_EQ(PeerId::from_base58(kPeerText), id);
  const auto fresh = PeerId::from_public_key(Ed25519Keypair::generate()->public_key());
  // All ids of Ed25519 keys start with the same six bytes, which gives their texts this common
  // beginning.
  EXPECT_TRUE(fresh.to_base58().starts_with("12D3KooW"));
  EXPECT_NE(fresh, id);
}

TEST(PeerId, ReadsOnlyWellFormedMultihashes) {
  // A multihash is a code, a length and exactly that many bytes. Code 12 is SHA-256 and is
  // accepted with 32 bytes (0x20); 31 are refused even though the declared length matches. Code
  // 13, SHA-512, is refused.
  const std::pair<std::string_view, bool> cases[] = {
      {"", false},
      {"00", false},
      {"0000", true},  // an empty identity digest is still a multihash
      {"0003010203", true},
      {"000301020304", false},  // digest longer than declared
      {"00030102", false},      // shorter
      {"1220aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},
      {"121faaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"1320aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& [bytes, ok] : cases) {
    EXPECT_EQ(PeerId::from_bytes(hex(bytes)).has_value(), ok) << bytes;
  }
  // An inline key is at most 42 bytes; anything longer is hashed, so a longer one is no id.
  EXPECT_TRUE(PeerId::from_bytes(hex("002a" + std::string(84, 'a'))));
  // 0x2a is 42 and 0x2b is 43, each followed by that many bytes, so the limit alone separates the
  // two.
  EXPECT_FALSE(PeerId::from_bytes(hex("002b" + std::string(86, 'a'))));
  // Texts that decode as base58 but are no multihash, and texts that are no base58.
  for (std::string_view text :
       {"", "2g", " ", "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5p",
        "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV "}) {
    // "2g" decodes to the single byte 0x61, too short for a multihash. The long texts are
    // kPeerText without its last character and with a space added.
    EXPECT_FALSE(PeerId::from_base58(text)) << text;
  }
}

}  // namespace
}  // namespace tavrix::connect
