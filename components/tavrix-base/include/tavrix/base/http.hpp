#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrix/base/result.hpp"

namespace tavrix::base {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Which connections a request may make, its redirects included.
enum class TransportRule {
  HttpOrHttps,  // any http or https address
  // https only, except plain http to a loopback address (local servers and tests). Checked on
  // each connection before the request is sent on it.
  HttpsOnly,
};

struct HttpClientOptions {
  std::string user_agent = "tavrix";
  std::chrono::milliseconds connect_timeout{10'000};
  // Aborts (Timeout) when no byte arrives for this long once a connection stands, waiting for
  // the first response byte included (0 = no read time-out).
  std::chrono::milliseconds read_timeout{0};
  // Whole-transfer limit (0 = none).
  std::chrono::milliseconds total_timeout{0};
  // Redirects followed; one more fails the request.
  int max_redirects = 5;
  TransportRule transport = TransportRule::HttpOrHttps;
  // Largest body kept by the buffering calls (TooLarge beyond it).
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  // Size of the buffer each read from the connection fills (0 = libcurl's default of 16 KiB).
  // A large body arrives in fewer, larger pieces with a larger one: fewer reads and callbacks.
  std::size_t receive_buffer_bytes = 0;
};

enum class HttpMethod { Get, Head, Post };

// The two ends of an established connection, as this process sees them.
struct ConnectionEnds {
  std::string local_ip;  // this process's end
  int local_port = 0;
  std::string remote_ip;  // the server's end
  int remote_port = 0;
};

// Asked once each connection of a transfer stands, before any byte of the request is sent on
// it: false refuses the connection, and the transfer fails (Http) without sending anything. Runs
// on the calling thread; it may block briefly.
using ConnectionFilter = std::function<bool(const ConnectionEnds& ends)>;

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url{};
  HttpHeaders headers{};
  std::optional<std::string> body{};  // POST body, sent as given
  // "Range: bytes=<first>-[<last>]" when set.
  std::optional<std::uint64_t> range_first{};
  std::optional<std::uint64_t> range_last{};
  // When set, the only connections the request may be sent on (also after a redirect).
  ConnectionFilter accept_connection{};
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers{};  // of the final response; names lower-cased
  std::string body{};
  std::string effective_url{};

  // The first header with this (case-insensitive) name.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // Content-Length when the server sent one.
  [[nodiscard]] std::optional<std::uint64_t> content_length() const;
};

// Called with each piece of the body as it arrives; returning false stops the transfer, which
// then fails with Cancelled.
using HttpChunkSink = std::function<bool(std::string_view chunk)>;
// Called once with the final response's status and headers before the first body piece (also
// when the body is empty); returning false stops the transfer (Cancelled).
using HttpHeadSink = std::function<bool(long status, const HttpHeaders& headers)>;

// An HTTP client on libcurl for http and https URLs only (also for every redirect target). A
// HEAD response's Content-Length is not interpreted: the caller reads it from the headers.
// Thread-safe: every call uses its own transfer handle. Any status, 4xx and 5xx included, is a
// response, not an error. Errors: Http (transport, refused scheme, a connection the transport
// rule or the request's accept_connection refuses, too many redirects), Timeout (connect, read or
// total time-out), TooLarge (body beyond max_body_bytes, as soon as it is announced or crossed;
// response headers beyond 256 KiB), Cancelled (a sink said stop or the stop token fired; the token
// is honoured at once, also while waiting for data), InvalidInput (a header name or value with CR,
// LF or NUL, a body on GET or HEAD, range_last without range_first or before it). Exceptions thrown
// by a sink end the transfer and reach the caller.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  [[nodiscard]] const HttpClientOptions& options() const { return options_; }

  // Buffers the body (up to max_body_bytes).
  Result<HttpResponse> send(const HttpRequest& request, const std::stop_token& stop = {}) const;
  Result<HttpResponse> get(std::string_view url, HttpHeaders headers = {}) const;
  Result<HttpResponse> head(std::string_view url, HttpHeaders headers = {}) const;
  // POST with "Content-Type: application/json".
  Result<HttpResponse> post_json(std::string_view url, std::string_view json_body,
                                 HttpHeaders headers = {}) const;
  // POST with "Content-Type: application/x-www-form-urlencoded" from key/value pairs.
  Result<HttpResponse> post_form(std::string_view url,
                                 const std::vector<std::pair<std::string, std::string>>& fields,
                                 HttpHeaders headers = {}) const;

  // Streams the body to `on_chunk` without buffering it; the returned response has an empty
  // body. No body cap applies (the sink decides).
  Result<HttpResponse> stream(const HttpRequest& request, const HttpChunkSink& on_chunk,
                              const HttpHeadSink& on_head = {},
                              const std::stop_token& stop = {}) const;

 private:
  HttpClientOptions options_;
};

}  // namespace tavrix::base
