// The HTTP client's readers of a response: the status and header lines, then the body, fed the
// way libcurl hands them over (one line per call, then body pieces). Input: four bytes of
// settings (bit 0 streams instead of buffering, bit 1 makes it a HEAD request, bit 2 has the
// head receiver stop the transfer; a body cap of 8 * byte 1, a header cap of 64 + 16 * byte 2, a
// piece size of 1 + byte 3 % 128), then the response bytes.
//
// Properties: the head is handed over at most once and before any body piece; a buffered body
// never passes its cap and, when the transfer goes through, is exactly the bytes sent; a
// streamed body reaches the receiver whole and in order; a transfer is cut for size only when
// the body or the announced length is over the cap, or the headers are; kept headers stay within
// the header cap, their names lower-case without ':' and nothing kept holds a line feed.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "http_transfer.hpp"

namespace {

using namespace tavrix::base;
using detail::Abort;
using detail::Mode;
using detail::Transfer;

std::size_t feed(std::size_t (*callback)(char*, std::size_t, std::size_t, void*),
                 std::string_view piece, Transfer& t) {
  std::string copy(piece);  // libcurl's buffers are writable
  return callback(copy.data(), 1, copy.size(), &t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrix::fuzz::ByteReader input(data, size);
  const std::uint8_t flags = input.byte();
  Transfer t;
  t.mode = (flags & 1) != 0 ? Mode::Stream : Mode::Buffer;
  t.head_request = (flags & 2) != 0;
  t.max_body = std::size_t{8} * input.byte();
  t.max_header_bytes = 64 + std::size_t{16} * input.byte();
  const std::size_t piece_size = 1 + input.byte() % 128;
  std::string_view response = input.rest();

  int heads = 0;
  long head_status = 0;
  std::string streamed;
  const HttpHeadSink on_head = [&](long status, const HttpHeaders&) {
    ++heads;
    head_status = status;
    FUZZ_CHECK(streamed.empty(), "body before the head");
    return (flags & 4) == 0;
  };
  const HttpChunkSink on_chunk = [&](std::string_view chunk) {
    FUZZ_CHECK(heads == 1, "a body piece before the head");
    streamed.append(chunk);
    return true;
  };
  t.on_head = &on_head;
  t.on_chunk = &on_chunk;

  // Header lines until the final response's head is handed over or the reader stops.
  bool stopped = false;
  while (!response.empty() && !t.head_delivered && !stopped) {
    const std::size_t end = response.find('\n');
    if (end == std::string_view::npos) break;  // libcurl hands over whole lines only
    const std::string_view line = response.substr(0, end + 1);
    response.remove_prefix(end + 1);
    stopped = feed(detail::on_header_line, line, t) != line.size();
  }
  std::string body_sent;
  if (t.head_delivered && !stopped && !t.head_request) {  // libcurl reads no body for HEAD
    while (!response.empty() && !stopped) {
      const std::string_view piece = response.substr(0, piece_size);
      response.remove_prefix(piece.size());
      body_sent.append(piece);
      stopped = feed(detail::on_body, piece, t) != piece.size();
    }
  }
  if (!stopped && t.abort == Abort::None) t.deliver_head();  // end of a transfer without a body

  FUZZ_CHECK(heads <= 1);
  if (heads == 1) FUZZ_CHECK(head_status == t.status);
  FUZZ_CHECK(stopped || t.abort == Abort::None || t.abort == Abort::Receiver ||
             t.abort == Abort::TooLarge);

  if (t.mode == Mode::Buffer) {
    FUZZ_CHECK(t.body.size() <= t.max_body);
    if (t.abort == Abort::None) FUZZ_CHECK(t.body == body_sent);
  } else {
    FUZZ_CHECK(t.body.empty());
    FUZZ_CHECK(body_sent.starts_with(streamed));
    if (t.abort == Abort::None) FUZZ_CHECK(streamed == body_sent);
  }

  if (t.abort == Abort::TooLarge) {
    const auto announced = detail::find_header(t.headers, "content-length");
    const auto length = announced ? detail::parse_length(*announced) : std::nullopt;
    FUZZ_CHECK(t.mode == Mode::Buffer && !t.head_request);
    FUZZ_CHECK(body_sent.size() > t.max_body || (length && *length > t.max_body));
  }
  if (t.abort != Abort::HeadersTooLarge) FUZZ_CHECK(t.header_bytes <= t.max_header_bytes);

  std::size_t kept = 0;
  for (const auto& [name, value] : t.headers) {
    kept += name.size() + value.size();
    FUZZ_CHECK(name.find(':') == std::string::npos, name);
    for (char c : name) FUZZ_CHECK(c < 'A' || c > 'Z', name);
    FUZZ_CHECK(name.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
    const HttpResponse response_view{.headers = t.headers};
    FUZZ_CHECK(response_view.header(name).has_value());
  }
  FUZZ_CHECK(kept <= t.header_bytes);
  return 0;
}
