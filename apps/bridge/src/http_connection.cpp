#include "http_connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <utility>

#include "answer_headers.hpp"
#include "call_dispatch.hpp"
#include "event_stream.hpp"

namespace tavrix::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr const char* kJson = "application/json";
// Bodies up to this size are decoded on the connection's strand; larger ones on a call thread.
constexpr std::size_t kInlineBodyBytes = 64U << 10U;
// The whole body of a call, and the whole of one answer, must pass within these.
constexpr auto kBodyDeadline = std::chrono::seconds(120);
constexpr auto kWriteDeadline = std::chrono::seconds(120);
// Room for reading a body of announced length: Beast reads at most this much at a time.
constexpr std::size_t kBodyReadBytes = 64U << 10U;
// The most a connection's read buffer holds while a head comes: the head's cap and the room of
// one more read, so that the cap (431) is what stops a long head.
constexpr std::size_t kHeadBufferBytes = kMaxHeadBytes + (4U << 10U);

}  // namespace

class HttpConnection::Reply final : public CallReply {
 public:
  Reply(std::shared_ptr<ServerState> state, std::weak_ptr<HttpConnection> connection)
      : state_(std::move(state)), connection_(std::move(connection)) {}

  void resolve(std::string json) override { settle(std::move(json)); }
  void reject(std::string text) override { settle(std::unexpected(std::move(text))); }
  void refuse(unsigned status, std::string text) override {
    state_->post_to(connection_, [status, text = std::move(text)](HttpConnection& c) {
      c.refuse_call(status, text);
    });
  }
  void abandon() override {
    state_->post_to(connection_, [](HttpConnection& c) { c.close(); });
  }

 private:
  void settle(desktop::CommandAnswer answer) {
    state_->post_to(connection_, [answer = std::move(answer)](HttpConnection& c) mutable {
      c.settle(std::move(answer));
    });
  }

  std::shared_ptr<ServerState> state_;
  std::weak_ptr<HttpConnection> connection_;
};

HttpConnection::HttpConnection(asio::ip::tcp::socket socket, SessionSlot slot)
    : stream_(std::move(socket)), slot_(std::move(slot)), buffer_(kHeadBufferBytes) {}

void HttpConnection::start() {
  if (state_ != State::Closed) read_head();
}

void HttpConnection::stop() {
  switch (state_) {
    case State::Head:
    case State::Body:
      return close();
    case State::Waiting:
      if (ticket_->withdraw()) answer_error(503, kStopping, true);
      return;
    case State::Writing:
      close_after_write_ = true;
      return;
    case State::Closed:
      return;
  }
}

void HttpConnection::evict() {
  if (!headed_) close();
}

void HttpConnection::close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  waiting_self_.reset();
  // The socket and the stream's deadline timer. The parser and the buffer stay: a read that
  // completed before the close may still be on its way to them, and they go with the
  // connection.
  stream_.close();
}

void HttpConnection::settle(desktop::CommandAnswer answer) {
  if (state_ != State::Waiting) return;
  if (!answer) return answer_error(400, answer.error(), false);
  answer_json(200, std::move(*answer), false);
}

void HttpConnection::refuse_call(unsigned status, std::string_view text) {
  if (state_ != State::Waiting) return;
  answer_error(status, text, false);
}

void HttpConnection::read_head() {
  state_ = State::Head;
  parser_.emplace();
  limit_head(*parser_);
  buffer_.max_size(kHeadBufferBytes);
  // One deadline for the whole head, however slowly its bytes come.
  stream_.expires_after(state().options.head_deadline);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t /*n*/) {
                            self->guarded([&] { self->on_head(ec); });
                          });
}

void HttpConnection::on_head(beast::error_code ec) {
  if (state_ == State::Closed) return;
  if (!headed_) {
    // Whatever it asks, this connection no longer gives way to newer ones.
    headed_ = true;
    state().headed(slot_.id());
  }
  if (ec) return refuse_unreadable(ec);
  if (state().stopping) return answer_error(503, kStopping, true);
  const auto& head = parser_->get();
  keep_alive_ = head.keep_alive();
  auto admitted = state().checks->admit(head.base());
  if (auto* refusal = std::get_if<Refusal>(&admitted)) {
    // The body was not read: the connection cannot carry another request.
    return answer_error(refusal->status, refusal->text, true);
  }
  switch (std::get<Route>(admitted)) {
    case Route::Rpc:
      if (beast::iequals(head[http::field::expect], "100-continue")) return continue_body();
      return read_body();
    case Route::Events:
      return become_event_stream();
    case Route::Asset:
      return answer_asset({head.target().data(), head.target().size()});
    case Route::NotFound:
      return answer_error(404, "not found", false);
  }
}

// A head or body the parser could not take: answered, then the connection ends. A head not
// complete by its deadline (or a client gone) just ends it.
void HttpConnection::refuse_unreadable(beast::error_code ec) {
  const bool unreadable =
      ec.category() == http::make_error_code(http::error::header_limit).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message;
  if (!unreadable) return close();
  const auto unread = buffer_.cdata();
  const Refusal refusal = refusal_for(ec, parser_->get().base(),
                                      {static_cast<const char*>(unread.data()), unread.size()});
  answer_error(refusal.status, refusal.text, true);
}

// The client waits to be asked for its body (curl does so for large ones).
void HttpConnection::continue_body() {
  state_ = State::Body;
  stream_.expires_after(kWriteDeadline);
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t /*n*/) {
                      if (self->state_ == State::Closed) return;
                      if (ec) return self->close();
                      self->guarded([&] { self->read_body(); });
                    });
}

void HttpConnection::read_body() {
  state_ = State::Body;
  limit_body(*parser_, state().options.max_body_bytes);
  stream_.expires_after(kBodyDeadline);
  // Of a chunked body the buffer only ever holds what the parser could not take yet (a chunk
  // line or the trailer, capped so that neither grows without end) and the piece just read,
  // within the room it has while a head comes.
  if (parser_->chunked()) return take_chunked();
  // A body of announced length is read as fast as the parser takes it (the reads are only as
  // large as the buffer's room).
  buffer_.reserve(kBodyReadBytes);
  buffer_.max_size(std::max(kBodyReadBytes, buffer_.size()));
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t /*n*/) {
                     self->guarded([&] { self->on_body(ec); });
                   });
}

// Hands the parser what the buffer holds (first what came with the head, then each piece read
// behind what it left), and reads on until the body is complete. The parser sees each byte once
// with nothing new behind it, however the client splits its writes.
void HttpConnection::take_chunked() {
  beast::error_code ec;
  const auto buffered = buffer_.cdata();
  buffer_.consume(
      take_body_bytes(*parser_, {static_cast<const char*>(buffered.data()), buffered.size()}, ec));
  if (ec) return refuse_unreadable(ec);
  if (parser_->is_done()) return on_body({});
  stream_.async_read_some(buffer_.prepare(buffer_.max_size() - buffer_.size()),
                          [self = shared_from_this()](beast::error_code read_ec, std::size_t n) {
                            self->guarded([&] {
                              if (self->state_ == State::Closed) return;
                              // The client gone or the deadline passed: nothing to answer.
                              if (read_ec) return self->close();
                              self->buffer_.commit(n);
                              self->take_chunked();
                            });
                          });
}

void HttpConnection::on_body(beast::error_code ec) {
  if (state_ == State::Closed) return;
  if (ec) return refuse_unreadable(ec);
  state_ = State::Waiting;
  ticket_ = std::make_shared<CallTicket>();
  if (state().stopping && ticket_->withdraw()) return answer_error(503, kStopping, true);
  waiting_self_ = shared_from_this();
  // The body goes on by move: one copy of it is read, and none is kept here.
  std::string body = std::move(parser_->get().body());
  parser_.reset();
  buffer_.shrink_to_fit();
  stream_.expires_never();
  auto reply = std::make_shared<Reply>(slot_.shared_state(), weak_from_this());
  if (body.size() <= kInlineBodyBytes) {
    // Decoding a small body costs less than handing it to another thread.
    return decode_and_dispatch(state(), ticket_, body, reply);
  }
  asio::post(*state().calls,
             [state = slot_.shared_state(), ticket = ticket_, body = std::move(body),
              reply = std::move(reply)] { decode_and_dispatch(*state, ticket, body, reply); });
}

// The socket and the slot go to the stream; this connection ends when its last step returns.
void HttpConnection::become_event_stream() {
  const unsigned version = parser_->get().version();
  state_ = State::Closed;
  EventStream::open(stream_.release_socket(), std::move(slot_), version);
}

void HttpConnection::answer_asset(std::string_view target) {
  const auto path = target_path(target);
  std::optional<StaticAsset> asset;
  if (path && state().options.assets)
    asset = state().options.assets(*path == "/" ? "/index.html" : *path);
  if (!asset) return answer_error(404, "not found", false);
  auto res = new_answer(200);
  for (const auto& [name, value] : asset->headers) {
    // The file's own policy, with framing forbidden as for every answer.
    const bool policy = beast::iequals(name, "Content-Security-Policy");
    res->set(name, policy ? value + "; " + std::string(kNoFraming) : value);
  }
  res->set(http::field::content_type, asset->content_type);
  res->body() = std::move(asset->body);
  send(res, false);
}

std::shared_ptr<HttpConnection::Response> HttpConnection::new_answer(unsigned status) {
  auto res = std::make_shared<Response>(static_cast<http::status>(status), 11);
  set_answer_headers(*res);
  return res;
}

void HttpConnection::answer_error(unsigned status, std::string_view text, bool close) {
  answer_json(status, error_body(text), close);
}

void HttpConnection::answer_json(unsigned status, std::string json, bool close) {
  auto res = new_answer(status);
  res->set(http::field::content_type, kJson);
  res->body() = std::move(json);
  send(res, close);
}

void HttpConnection::send(const std::shared_ptr<Response>& res, bool close) {
  // A body left unread (a GET of a file that came with one) must never be read as the next
  // request: the connection ends after this answer.
  const bool body_unread = parser_ && !parser_->is_done();
  close = close || body_unread || !keep_alive_ || state().stopping;
  if (close) res->set(http::field::connection, "close");
  res->keep_alive(!close);
  res->prepare_payload();
  state_ = State::Writing;
  waiting_self_.reset();
  close_after_write_ = close;
  parser_.reset();
  stream_.expires_after(kWriteDeadline);
  http::async_write(stream_, *res,
                    [self = shared_from_this(), res](beast::error_code ec, std::size_t /*n*/) {
                      self->guarded([&] { self->on_sent(ec); });
                    });
}

void HttpConnection::on_sent(beast::error_code ec) {
  if (state_ == State::Closed) return;
  if (ec || close_after_write_ || state().stopping) return close_gracefully();
  read_head();
}

// Ends the connection so that what was written is read before the close.
void HttpConnection::close_gracefully() {
  beast::error_code ignored;
  (void)stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  close();
}

}  // namespace tavrix::bridge
