#include "http_request.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "tavrix/base/crypto.hpp"

namespace tavrix::bridge {
namespace {

// The fewest bytes a chunked body can still hold at any point before its end: the last chunk.
constexpr std::size_t kShortestChunkedRest = 5;

bool same_secret(std::string_view given, std::string_view token) {
  return given.size() == token.size() &&
         base::constant_time_equal(
             base::ByteView(reinterpret_cast<const std::uint8_t*>(given.data()), given.size()),
             base::ByteView(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; nothing for a broken escape.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The credentials of an Authorization value "Bearer TOKEN": the scheme in any case (HTTP's
// schemes are case-insensitive), then one or more spaces.
std::optional<std::string_view> bearer_credentials(std::string_view value) {
  constexpr std::string_view kScheme = "bearer";
  const std::string_view scheme = value.substr(0, kScheme.size());
  if (value.size() <= kScheme.size() || value[kScheme.size()] != ' ' ||
      !boost::beast::iequals({scheme.data(), scheme.size()}, {kScheme.data(), kScheme.size()})) {
    return std::nullopt;
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return value;
}

std::string_view view(boost::beast::string_view text) {
  return {text.data(), text.size()};
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the Content-Length the parser failed on (the first line of `unread`) is the only one
// and a number too large to hold, rather than one that contradicts another length or chunked
// encoding or is no number at all.
bool too_long_length(const http::request_header<>& read_so_far, std::string_view unread) {
  if (read_so_far.count(http::field::content_length) != 0 ||
      read_so_far.count(http::field::transfer_encoding) != 0) {
    return false;
  }
  const std::string_view line = unread.substr(0, unread.find("\r\n"));
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  constexpr std::string_view kName = "content-length";
  return boost::beast::iequals({name.data(), name.size()}, {kName.data(), kName.size()}) &&
         all_digits(trim_blanks(line.substr(colon + 1)));
}

// A request whose body's end cannot be told.
Refusal unknown_length() {
  return {400, "invalid request"};
}

// Where a request goes, by its method and path.
Route route_of(const http::request_header<>& head) {
  const auto path = target_path(view(head.target()));
  if (!path) return Route::NotFound;
  const bool get = head.method() == http::verb::get;
  if (head.method() == http::verb::post && *path == "/api/rpc") return Route::Rpc;
  if (get && *path == "/api/events") return Route::Events;
  if (get) return Route::Asset;
  return Route::NotFound;
}

}  // namespace

void limit_head(RequestParser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

void limit_body(RequestParser& parser, std::size_t max_body_bytes) {
  parser.body_limit(max_body_bytes);
}

std::size_t take_body_bytes(RequestParser& parser, std::string_view bytes,
                            boost::beast::error_code& error) {
  std::size_t taken = 0;
  // How far the parser has seen: after it asked for more, it is handed bytes again only once
  // there are some beyond this (fed the same bytes twice, it may lose its place).
  std::size_t seen = 0;
  error = {};
  while (taken < bytes.size() && !parser.is_done()) {
    // A chunked body goes in windows of the cap: a chunk line or trailer that does not end
    // within one is beyond it, whether or not its end has come.
    const std::size_t left = bytes.size() - taken;
    const std::size_t window = parser.chunked() ? std::min(left, kMaxChunkLineBytes) : left;
    if (taken + window <= seen) return taken;
    // Whatever state a chunked body is in, at least the last chunk ("0\r\n\r\n") is still to
    // come; Beast's parser, once it has seen that last chunk's line, takes fewer bytes for a
    // broken message (and its debug build aborts), so fewer are never handed to it.
    if (parser.chunked() && window < kShortestChunkedRest) return taken;
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data() + taken, window), error);
    seen = taken + window;
    taken += used;
    if (error == http::error::need_more) {
      error = {};
      if (used != 0) continue;
      if (window == kMaxChunkLineBytes) error = http::error::buffer_overflow;
      return taken;
    }
    // Whatever the parser took without asking for more, it has done with.
    seen = taken;
    if (error || used == 0) return taken;
  }
  return taken;
}

Refusal refusal_for(const boost::beast::error_code& error,
                    const http::request_header<>& read_so_far, std::string_view unread) {
  if (error == http::error::header_limit) return {431, "request header fields too large"};
  if (error == http::error::body_limit ||
      (error == http::error::bad_content_length && too_long_length(read_so_far, unread))) {
    return {413, "request body too large"};
  }
  return {400, "invalid request"};
}

RequestChecks::RequestChecks(std::string host, std::string token, std::size_t max_body_bytes)
    : host_(std::move(host)),
      origin_("http://" + host_),
      token_(std::move(token)),
      max_body_bytes_(max_body_bytes) {}

std::variant<Route, Refusal> RequestChecks::admit(const http::request_header<>& head) const {
  if (head.count(http::field::host) != 1 || view(head[http::field::host]) != host_) {
    return Refusal{403, "forbidden: the Host must be " + host_};
  }
  if (head.count(http::field::origin) != 0 &&
      (head.count(http::field::origin) != 1 || view(head[http::field::origin]) != origin_)) {
    return Refusal{403, "forbidden: foreign origin"};
  }
  if (auto refusal = framing_refusal(head)) return *std::move(refusal);
  const Route route = route_of(head);
  if (route != Route::Asset && !authorized(head)) {
    return Refusal{401, "unauthorized: missing or wrong token"};
  }
  // An announced body beyond the cap is refused unread (chunked bodies are capped while read).
  if (head.count(http::field::content_length) != 0) {
    const std::string_view text = view(head[http::field::content_length]);
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec != std::errc() || length > max_body_bytes_) {
      return Refusal{413, "request body too large"};
    }
  }
  return route;
}

bool RequestChecks::authorized(const http::request_header<>& head) const {
  const auto given = bearer_credentials(view(head[http::field::authorization]));
  return given && same_secret(*given, token_);
}

std::optional<Refusal> framing_refusal(const http::request_header<>& head) {
  const auto fields = head.equal_range(http::field::transfer_encoding);
  if (fields.first == fields.second) return std::nullopt;
  // An HTTP/1.0 message with Transfer-Encoding has faulty framing, whatever it says.
  if (head.version() < 11) return unknown_length();
  // The codings of every field in order, empty list elements left out.
  std::vector<std::string_view> codings;
  for (auto it = fields.first; it != fields.second; ++it) {
    std::string_view list = view(it->value());
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string_view coding = trim_blanks(list.substr(0, comma));
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  const auto chunked = [](std::string_view coding) {
    constexpr std::string_view kChunked = "chunked";
    return boost::beast::iequals({coding.data(), coding.size()},
                                 {kChunked.data(), kChunked.size()});
  };
  if (codings.empty() || !chunked(codings.back()) ||
      std::count_if(codings.begin(), codings.end(), chunked) != 1) {
    return unknown_length();
  }
  if (codings.size() != 1)
    return Refusal{501, "not implemented: a transfer coding other than chunked"};
  return std::nullopt;
}

std::optional<std::string> target_path(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with('/')) return std::nullopt;
  return percent_decoded(path);
}

}  // namespace tavrix::bridge
