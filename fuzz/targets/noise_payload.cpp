// The Noise handshake payload reader (peer input during the handshake). A payload it accepts,
// written out and read again, is the same payload; a refusal is an InvalidInput error.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "noise.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace noise = tavrix::connect::noise;
  auto payload = noise::decode_payload({data, size});
  if (!payload) {
    FUZZ_CHECK(payload.error().kind() == tavrix::base::ErrorKind::InvalidInput, "error kind");
    return 0;
  }
  FUZZ_CHECK(payload->stream_muxers.size() <= noise::kMaxMuxers, "muxer list bound");
  auto again = noise::decode_payload(noise::encode_payload(*payload));
  FUZZ_CHECK(again && again->identity_key == payload->identity_key &&
                 again->identity_sig == payload->identity_sig &&
                 again->stream_muxers == payload->stream_muxers,
             "payload round trip");
  return 0;
}
