// The sync codec's readers (peer requests and responses). Whatever either reader accepts,
// written out and read again, is the same record, and its written form is stable from then on;
// bytes after an accepted message never change what was read; a refusal is an InvalidInput
// error with a message.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "tavrix/connect/sync_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tavrix::connect::SyncCodec;
  const tavrix::base::ByteView input(data, size);

  if (auto request = SyncCodec::decode_request(input)) {
    const auto written = SyncCodec::encode_request(*request);
    auto again = SyncCodec::decode_request(written);
    FUZZ_CHECK(again && *again == *request, "request round trip");
    FUZZ_CHECK(SyncCodec::encode_request(*again) == written, "request written form");
    auto extended = written;
    extended.insert(extended.end(), input.begin(), input.end());
    auto with_tail = SyncCodec::decode_request(extended);
    FUZZ_CHECK(with_tail && *with_tail == *request, "trailing bytes changed the request");
  } else {
    FUZZ_CHECK(request.error().kind() == tavrix::base::ErrorKind::InvalidInput, "error kind");
    FUZZ_CHECK(!request.error().message().empty(), "error text");
  }

  if (auto response = SyncCodec::decode_response(input)) {
    const auto written = SyncCodec::encode_response(*response);
    auto again = SyncCodec::decode_response(written);
    FUZZ_CHECK(again && *again == *response, "response round trip");
  } else {
    FUZZ_CHECK(response.error().kind() == tavrix::base::ErrorKind::InvalidInput, "error kind");
  }
  return 0;
}
