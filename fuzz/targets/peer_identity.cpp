// Peer identity readers: base58 text, peer id multihashes and the key protobufs (from peers and
// the identity file). base58 text that decodes encodes back to itself; a peer id that reads
// writes back to the same bytes and base58 text; a public key that decodes as Ed25519 encodes
// to a message that decodes to the same key; a private key that decodes gives a pair whose
// canonical encoding decodes to the same pair.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "tavrix/connect/base58.hpp"
#include "tavrix/connect/identity.hpp"
#include "tavrix/connect/peer_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace connect = tavrix::connect;
  const tavrix::base::ByteView input(data, size);
  const std::string_view text = tavrix::fuzz::as_text(data, size);

  if (auto bytes = connect::base58_decode(text)) {
    FUZZ_CHECK(connect::base58_encode(*bytes) == text, std::string(text));
  }
  if (auto id = connect::PeerId::from_bytes(input)) {
    FUZZ_CHECK(id->bytes() == tavrix::base::Bytes(input.begin(), input.end()), "peer id bytes");
    FUZZ_CHECK(connect::PeerId::from_base58(id->to_base58()) == id, "peer id text");
  }
  if (auto key = connect::decode_ed25519_public_key(input)) {
    FUZZ_CHECK(connect::decode_ed25519_public_key(connect::encode_public_key(*key)) == *key,
               "public key round trip");
  }
  (void)connect::decode_public_key(input);
  if (auto pair = connect::decode_private_key(input)) {
    const auto encoded = connect::encode_private_key(*pair);
    auto again = connect::decode_private_key(encoded.view());
    FUZZ_CHECK(again && again->public_key() == pair->public_key(), "private key round trip");
  }
  return 0;
}
