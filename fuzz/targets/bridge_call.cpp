// A call as the window and tavrix-bridge read it from a message or request body: the body
// reader and the strict argument decoding behind it. A refused body is named as such; an accepted
// one has a name and an object of arguments. Decoding a known command either yields one value per
// parameter or names the command and one of its parameters; every rejection text stays short
// (outside text in it is cut).
//
// The same bytes also go through tavrix-bridge's request reader as a whole request (head and
// body as a client sends them), and as the body of a well-formed request: the head is never taken
// beyond its cap, of a chunked body no unfinished chunk line or trailer beyond its cap is kept, a
// request the reader cannot take is refused with 400, 413 or 431, a request is only admitted
// with the exact Host and (but for a file of the page) the token, a request is only admitted when
// its body's end is known (any Transfer-Encoding is exactly chunked), and reading the bytes in
// two pieces, or one byte at a time, ends the same as reading them at once (on a build with
// assertions, Beast's parser also checks that it is never fed the same bytes twice).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <optional>
#include <variant>

#include "command_args.hpp"
#include "command_table.hpp"
#include "dispatcher.hpp"
#include "fuzz_support.hpp"
#include "http_request.hpp"
#include "rpc_request.hpp"

namespace {

constexpr std::size_t kLongestText = 4096;
constexpr std::string_view kHost = "127.0.0.1:8080";
constexpr std::string_view kToken = "0123456789abcdef";
constexpr std::size_t kMaxBody = 4096;
// Requests up to this size are also read a byte at a time.
constexpr std::size_t kBytewiseUpTo = 4096;

namespace bridge = tavrix::bridge;

// How reading one request ended.
struct Outcome {
  bool head_done = false;
  bool transfer_encoding = false;  // the head has the field
  bool chunked = false;            // the parser reads the body as chunked
  std::optional<std::variant<bridge::Route, bridge::Refusal>> admission;
  std::optional<bridge::Refusal> unreadable;  // what the reader's error is answered with
  bool done = false;
  std::string body;
};

// Reads `raw` as the bridge does: head (capped, the body not touched), checks, then for a call
// its body (capped; of a chunked body no more than a chunk line or trailer is left untaken),
// handing the parser `piece` bytes more at a time.
Outcome read_request(std::string_view raw, std::size_t piece) {
  static const bridge::RequestChecks checks{std::string(kHost), std::string(kToken), kMaxBody};
  bridge::RequestParser parser;
  bridge::limit_head(parser);
  parser.eager(false);
  Outcome out;
  std::string pending;
  std::size_t fed = 0;
  for (;;) {
    const std::size_t more = std::min(piece, raw.size() - fed);
    pending.append(raw.substr(fed, more));
    fed += more;
    boost::beast::error_code ec;
    if (!out.head_done) {
      pending.erase(0, parser.put(boost::asio::buffer(pending), ec));
      if (!ec && parser.is_header_done()) {
        out.head_done = true;
        out.transfer_encoding =
            parser.get().count(boost::beast::http::field::transfer_encoding) != 0;
        out.chunked = parser.chunked();
        out.admission = checks.admit(parser.get().base());
        const auto* route = std::get_if<bridge::Route>(&*out.admission);
        if (route == nullptr || *route != bridge::Route::Rpc) return out;
        bridge::limit_body(parser, kMaxBody);
      }
    }
    if (out.head_done && !ec) {
      pending.erase(0, bridge::take_body_bytes(parser, pending, ec));
      if (!ec && parser.chunked() && !parser.is_done()) {
        FUZZ_CHECK(pending.size() <= bridge::kMaxChunkLineBytes, std::to_string(pending.size()));
      }
    }
    if (ec && ec != boost::beast::http::error::need_more) {
      out.unreadable = bridge::refusal_for(ec, parser.get().base(), pending);
      return out;
    }
    if (parser.is_done()) {
      out.done = true;
      out.body = parser.get().body();
      return out;
    }
    if (fed == raw.size()) return out;
  }
}

void check_request(std::string_view raw) {
  const Outcome whole = read_request(raw, raw.size() + 1);
  if (whole.unreadable) {
    const unsigned status = whole.unreadable->status;
    FUZZ_CHECK(status == 400 || status == 413 || status == 431, whole.unreadable->text);
    FUZZ_CHECK(!whole.unreadable->text.empty());
  }
  if (!whole.head_done) {
    // An unfinished head was never taken beyond its cap.
    FUZZ_CHECK(whole.unreadable || raw.size() <= bridge::kMaxHeadBytes + 2);
    return;
  }
  FUZZ_CHECK(whole.admission.has_value());
  if (const auto* refusal = std::get_if<bridge::Refusal>(&*whole.admission)) {
    const unsigned status = refusal->status;
    FUZZ_CHECK(status == 400 || status == 401 || status == 403 || status == 413 || status == 501,
               refusal->text);
  } else {
    // Admitted: the exact Host was given, and the token unless a file of the page is asked for.
    FUZZ_CHECK(raw.find(kHost) != std::string_view::npos);
    const bool asset = std::get<bridge::Route>(*whole.admission) == bridge::Route::Asset;
    FUZZ_CHECK(asset || raw.find(kToken) != std::string_view::npos);
    // The body's end is known: a Transfer-Encoding that passed is the chunked coding alone.
    FUZZ_CHECK(!whole.transfer_encoding || whole.chunked);
  }
  if (whole.done) FUZZ_CHECK(whole.body.size() <= kMaxBody);

  // In two pieces, and a byte at a time: the same admission, and a finished request with the
  // same body.
  const auto same_as_whole = [&](std::size_t piece) {
    const Outcome pieces = read_request(raw, piece);
    FUZZ_CHECK(pieces.head_done);
    const auto* first = std::get_if<bridge::Route>(&*whole.admission);
    const auto* second = std::get_if<bridge::Route>(&*pieces.admission);
    FUZZ_CHECK((first == nullptr) == (second == nullptr));
    if (first != nullptr) FUZZ_CHECK(*first == *second);
    FUZZ_CHECK(whole.done == pieces.done);
    if (whole.done) FUZZ_CHECK(whole.body == pieces.body);
  };
  same_as_whole(std::max<std::size_t>(1, raw.size() / 2));
  if (raw.size() <= kBytewiseUpTo) same_as_whole(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace desktop = tavrix::desktop;
  const std::string_view body = tavrix::fuzz::as_text(data, size);
  check_request(body);
  check_request("POST /api/rpc HTTP/1.1\r\nHost: " + std::string(kHost) +
                "\r\nAuthorization: Bearer " + std::string(kToken) + "\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + std::string(body));

  auto request = tavrix::desktop::read_rpc_request(body);
  if (!request) {
    FUZZ_CHECK(request.error().starts_with("invalid request body: "), request.error());
    return 0;
  }
  FUZZ_CHECK(request->args.is_object());
  const auto command = desktop::find_command(request->cmd);
  if (!command) {
    FUZZ_CHECK(desktop::command_not_found_text(request->cmd).size() < kLongestText);
    return 0;
  }
  const desktop::CommandSpec& spec = desktop::command_spec(*command);
  FUZZ_CHECK(spec.name == request->cmd);
  auto args = desktop::decode_arguments(spec, request->args);
  if (args) {
    FUZZ_CHECK(args->size() == spec.params.size());
    return 0;
  }
  const std::string& text = args.error();
  FUZZ_CHECK(text.size() < kLongestText, text);
  bool names_a_parameter = false;
  for (const desktop::ParamSpec& param : spec.params) {
    const std::string prefix = "invalid args `" + std::string(param.key) + "` for command `" +
                               std::string(spec.name) + "`: ";
    names_a_parameter = names_a_parameter || text.starts_with(prefix);
  }
  FUZZ_CHECK(names_a_parameter, text);
  return 0;
}
