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
// is left is an unfinished piece, to be handed again once more bytes have come after it). Each
// byte goes to the parser once: once it asks for more, it is not handed the same bytes again
// without new ones after them, and of a chunked body it is never handed fewer bytes than the
// last chunk ("0\r\n\r\n", which must still come). Of a chunked body every chunk line and the
// trailer must end within kMaxChunkLineBytes, whether it came whole or not, or `error` is
// buffer_overflow; any other error of the parser is passed on. The server reads the rest of a
// chunked body in pieces and hands each one here behind what was left, which holds later lines to
// the same cap.
std::size_t take_body_bytes(RequestParser& parser, std::string_view bytes,
                            boost::beast::error_code& error);

// An answer that ends the connection: the request is refused and nothing runs.
struct Refusal {
  unsigned status = 0;
  std::string text;
};

// Where an admitted request goes.
enum class Route {
  Rpc,       // POST /api/rpc: read the body, then run the call
  Events,    // GET /api/events: the event stream
  Asset,     // GET of another path: a file of the page (the one route open without the token)
  NotFound,  // any other method and path
};

// The answer for a request the parser could not read: 431 for a head beyond kMaxHeadBytes; 413
// for a body beyond the cap, or a lone Content-Length of digits too large to hold; else 400
// (among them Content-Lengths that differ, one beside chunked encoding, one that is no number,
// and a chunk line or trailer beyond kMaxChunkLineBytes). `read_so_far` is the head as far as the
// parser took it; `unread` the bytes it did not take, which begin with the field it failed on.
Refusal refusal_for(const boost::beast::error_code& error,
                    const http::request_header<>& read_so_far, std::string_view unread);

// The checks every request's head passes before anything of it is run or its body is read.
class RequestChecks {
 public:
  RequestChecks(std::string host, std::string token, std::size_t max_body_bytes);

  // Host (exactly one, exactly HOST), Origin (when present, exactly http://HOST), the body's
  // framing (see framing_refusal), the token (Authorization: Bearer TOKEN, the scheme in any
  // case; no cookie stands for it), the announced body size; in that order. The page's files
  // need no token: a browser opens the page before the page can send the token, and they hold
  // nothing secret.
  [[nodiscard]] std::variant<Route, Refusal> admit(const http::request_header<>& head) const;

  [[nodiscard]] const std::string& token() const { return token_; }

 private:
  [[nodiscard]] bool authorized(const http::request_header<>& head) const;

  std::string host_;    // "127.0.0.1:PORT": the one Host accepted
  std::string origin_;  // "http://127.0.0.1:PORT": the one Origin accepted
  std::string token_;
  std::size_t max_body_bytes_;
};

// Whether the length of the body can be told from the head (RFC 9112 section 6). A request with
// Transfer-Encoding gets 400 when its last coding is not chunked, chunked comes more than once or
// it is HTTP/1.0, and 501 when it asks for any coding besides chunked: the body's end is not
// known, so it must never be read as the next request. Nothing for every other head.
std::optional<Refusal> framing_refusal(const http::request_header<>& head);

// The path of a request target ("/app.js?x=1" -> "/app.js"), percent-decoded; nothing when the
// target is not a path or does not decode.
std::optional<std::string> target_path(std::string_view target);

}  // namespace tavrix::bridge
