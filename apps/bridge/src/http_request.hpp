#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavrix::bridge {

namespace http = boost::beast::http;

// The request line and all header lines of one request together; beyond it the request gets 431.
inline constexpr std::size_t kMaxHeadBytes = 64U << 10U;
// A chunk-size line with its extensions, and the trailer section of a chunked body, must each
// fit in this (the read buffer of a chunked body holds no more); beyond it the request gets 400.
inline constexpr std::size_t kMaxChunkLineBytes = 8U << 10U;

using RequestParser = http::request_parser<http::string_body>;

// Sets the limits of a parser for one request: the head is capped at kMaxHeadBytes; the body is
// left uncapped until the head has passed the checks (read_body_limit then caps it), so that a
// request without the token is refused for that and not for its announced size.
void limit_head(RequestParser& parser);
// Caps the body still to be read (a chunked body is capped while it is read).
void limit_body(RequestParser& parser, std::size_t max_body_bytes);

// Hands `parser`, whose head is read, the body bytes in `bytes`; returns how many it took (what
// is left is an unfinished piece, to be handed again with more bytes). Of a chunked body every
// chunk line and the trailer must end within kMaxChunkLineBytes, whether it came whole or not,
// or `error` is buffer_overflow; any other error of the parser is passed on. The server reads the
// rest of a chunked body into a buffer of that size, which holds later ones to the same cap.
std::size_t take_body_bytes(RequestParser& parser, std::string_view bytes,
                            boost::beast::error_code& error);

// An answer that ends the connection: the request is refused and nothing runs.
struct Refusal {
  unsigned status = 0;
  std::string text;
};

// Where an admitted request goes.
enum class Route {
  Rpc,        // POST /api/rpc: read the body, then run the call
  Events,     // GET /api/events: the event stream
  Asset,      // GET of another path: a file of the page
  SetCookie,  // GET /?token=TOKEN with the right token: 303 to / with the token cookie
  NotFound,   // any other method and path
};

// The answer for a request the parser could not read: 431 for a head beyond kMaxHeadBytes; 413
// for a body beyond the cap, or a lone Content-Length of digits too large to hold; else 400
// (among them Content-Lengths that differ, one beside chunked encoding, one that is no number,
// and a chunk line or trailer beyond kMaxChunkLineBytes). `read_so_far` is the head as far as the
// parser took it; `unread` the bytes it did not take, which begin with the field it failed on.
Refusal refusal_for(const boost::beast::error_code& error,
                    const http::request_header<>& read_so_far, std::string_view unread);

// The cookie that visiting /?token=TOKEN sets; it carries the token instead of Authorization.
inline constexpr std::string_view kTokenCookie = "tavrix_bridge_token";

// The checks every request's head passes before anything of it is run or its body is read.
class RequestChecks {
 public:
  RequestChecks(std::string host, std::string token, std::size_t max_body_bytes);

  // Host (exactly one, exactly HOST), Origin (when present, exactly http://HOST), the token
  // (Authorization: Bearer TOKEN, the scheme in any case, or the cookie), the announced body
  // size; in that order. The token address (GET /?token=...) needs the right token in its query
  // instead.
  [[nodiscard]] std::variant<Route, Refusal> admit(const http::request_header<>& head) const;

  [[nodiscard]] const std::string& token() const { return token_; }

 private:
  [[nodiscard]] bool authorized(const http::request_header<>& head) const;

  std::string host_;    // "127.0.0.1:PORT": the one Host accepted
  std::string origin_;  // "http://127.0.0.1:PORT": the one Origin accepted
  std::string token_;
  std::size_t max_body_bytes_;
};

// The path of a request target ("/app.js?x=1" -> "/app.js"), percent-decoded; nothing when the
// target is not a path or does not decode.
std::optional<std::string> target_path(std::string_view target);
// The value of `name` in the target's query, percent-decoded; nothing when absent.
std::optional<std::string> query_value(std::string_view target, std::string_view name);

}  // namespace tavrix::bridge
