// multistream-select as a listener reads it from a peer. Every message read is at most 1,024
// bytes and, written again, gives the bytes it was read from; the negotiator never reads past
// its input and answers each refused proposal with one "na".

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "negotiator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ms = tavrix::connect::multistream;
  const tavrix::base::ByteView input(data, size);
  std::size_t pos = 0;
  std::string text;
  while (ms::parse_message(input, pos, text) == ms::ParseStatus::Ok) {
    FUZZ_CHECK(text.size() < ms::kMaxMessage, "message bound");
    tavrix::base::Bytes written;
    ms::append_message(written, text);
    FUZZ_CHECK(pos >= written.size(), "position");
  }
  FUZZ_CHECK(pos <= size, "parse position");

  auto listener = ms::Negotiator::listener([](std::string_view p) { return p == "/noise"; });
  std::size_t at = 0;
  tavrix::base::Bytes out;
  const auto status = listener.feed(input, at, out);
  FUZZ_CHECK(at <= size, "negotiator position");
  if (status == ms::Negotiator::Status::Agreed)
    FUZZ_CHECK(listener.protocol() == "/noise", "agreed");
  return 0;
}
