#pragma once

// The reading side of one HTTP transfer: the response's status and header lines and its body
// pieces as libcurl hands them over, with the client's caps. Kept apart from the libcurl plumbing
// so the readers can be driven with any bytes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/base/http.hpp"

namespace tavrix::base::detail {

using Clock = std::chrono::steady_clock;

// All header lines of one response together; a server sending more is refused.
inline constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

enum class Mode { Buffer, Stream };

// Why the client itself ended a transfer early.
enum class Abort {
  None,
  Receiver,
  TooLarge,
  HeadersTooLarge,
  Stopped,
  ReadTimeout,
  Exception,
  PlainHttp,  // a connection the transport rule refuses
  Refused,    // a connection the request's own filter refuses
};

char ascii_lower(char c);
bool iequals(std::string_view a, std::string_view b);
// Without blanks, tabs, CR and LF at either end.
std::string_view trim_http(std::string_view text);
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);
// A decimal Content-Length, blanks around it allowed.
std::optional<std::uint64_t> parse_length(std::string_view text);

// State shared with libcurl's callbacks for one transfer; touched only by the calling thread.
struct Transfer {
  Mode mode = Mode::Buffer;
  bool head_request = false;
  std::size_t max_body = 0;
  std::size_t max_header_bytes = kMaxHeaderBytes;
  const HttpChunkSink* on_chunk = nullptr;
  const HttpHeadSink* on_head = nullptr;

  long status = 0;
  HttpHeaders headers;  // of the response being received; reset at each status line
  std::size_t header_bytes = 0;
  bool head_delivered = false;
  std::string body;
  Abort abort = Abort::None;
  std::exception_ptr exception;
  bool connected = false;  // read time-outs count only once a connection stands
  Clock::time_point last_activity = Clock::now();
  std::int64_t uploaded = 0;

  // A redirect that libcurl will follow (or refuse as one too many) ends in a 3xx with a
  // Location; interim 1xx answers end too. Neither is the final response.
  [[nodiscard]] bool final_response() const;

  // Hands the final status and headers over once; false when the transfer must stop.
  bool deliver_head();
};

// libcurl's header callback: one status or header line (with its line end) of any response of
// the transfer. Returns `size * count` to go on, anything else to stop.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user);
// libcurl's write callback: one piece of the final response's body.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);

}  // namespace tavrix::base::detail
