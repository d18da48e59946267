#include "bridge_server.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>

#include "call_ticket.hpp"
#include "connection_slots.hpp"
#include "event_frames.hpp"
#include "event_hub.hpp"
#include "http_request.hpp"
#include "rpc_request.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/base/json.hpp"

namespace tavrix::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;

constexpr const char* kJson = "application/json";
constexpr std::size_t kTokenBytes = 32;
// Threads serving every connection: reading, writing and the event streams never block them.
constexpr int kIoThreads = 2;
// Threads reading call bodies (a large body takes a while to decode) and handing the calls to
// the dispatcher, whose own workers run them. Bounded, and apart from the connections' threads.
constexpr int kCallThreads = 2;
// Bodies up to this size are decoded on the connection's thread; larger ones on a call thread.
constexpr std::size_t kInlineBodyBytes = 64U << 10U;
// The whole body of a call, and the whole of one answer, must pass within these.
constexpr auto kBodyDeadline = std::chrono::seconds(120);
constexpr auto kWriteDeadline = std::chrono::seconds(120);
// How long stop() lets answers and the streams' ends go out before it closes what is left.
constexpr auto kStopGrace = std::chrono::seconds(2);
// Room for reading a body of announced length: Beast reads at most this much at a time.
constexpr std::size_t kBodyReadBytes = 64U << 10U;
// The most a connection's read buffer holds while a head comes: the head's cap and the room of
// one more read, so that the cap (431) is what stops a long head.
constexpr std::size_t kHeadBufferBytes = kMaxHeadBytes + (4U << 10U);
// After a failed accept (e.g. no descriptor left), the next try waits this long.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
constexpr std::string_view kStopping = "tavrix-bridge is stopping";
// No page of another origin may show the bridge's answers in a frame (a page on another loopback
// port is same-site, so the token cookie would go with it).
constexpr std::string_view kNoFraming = "frame-ancestors 'none'";

std::string error_body(std::string_view text) {
  base::OrderedJson body = base::OrderedJson::object();
  body["error"] = std::string(text);
  return base::dump_compact(body);
}

class Connection;

// What the listener, the connections and the calls' responders share. Outlives the io_context.
struct Shared {
  Shared(desktop::CommandDispatcher& dispatcher_in, BridgeOptions options_in)
      : dispatcher(dispatcher_in),
        options(std::move(options_in)),
        hub(std::make_shared<EventHub>(options.events_per_client)),
        slots(options.max_connections) {}

  desktop::CommandDispatcher& dispatcher;
  BridgeOptions options;
  std::shared_ptr<EventHub> hub;
  std::optional<RequestChecks> checks;
  std::atomic<bool> stopping = false;
  // The call threads (the server's; joined after the connections' threads).
  asio::thread_pool* calls = nullptr;

  // Hands `job` to a connection's strand, unless the server has stopped serving (the io_context
  // may then be gone). Any thread.
  template <typename Job>
  void post_to(const std::weak_ptr<Connection>& target, Job job);

  std::mutex mutex;  // guards open, slots, connections
  std::condition_variable ended;
  bool open = true;
  ConnectionSlots slots;
  std::unordered_map<ConnectionSlots::Id, std::weak_ptr<Connection>> connections;
};

// One accepted connection: reads requests one after the other, each head within its deadline,
// and answers them; or serves one event stream until either side ends it. Runs on its strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Shared> shared, ConnectionSlots::Id slot)
      : stream_(std::move(socket)),
        shared_(std::move(shared)),
        slot_(slot),
        buffer_(kHeadBufferBytes),
        keepalive_(stream_.get_executor()) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    const std::lock_guard lock(shared_->mutex);
    shared_->connections.erase(slot_);
    shared_->slots.closed(slot_);
    shared_->ended.notify_all();
  }

  [[nodiscard]] auto executor() { return stream_.get_executor(); }

  void start() { read_head(); }

  // The server is stopping: a call not yet with the dispatcher is answered 503 (and never runs),
  // one with it is answered when it ends; a stream is ended, a connection between requests is
  // closed.
  void stop() {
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
      case State::Streaming:
        return pump_events();
      case State::Closed:
        return;
    }
  }

  // Room is needed for a newer connection: closes this one if no head has come on it yet.
  void evict() {
    if (!headed_) close();
  }

  // The answer of a call (on the strand).
  void settle(desktop::CommandAnswer answer) {
    if (state_ != State::Waiting) return;
    if (!answer) return answer_error(400, answer.error(), false);
    answer_json(200, std::move(*answer), false);
  }

  void reject_now(unsigned status, std::string text) {
    if (state_ != State::Waiting) return;
    answer_error(status, text, false);
  }

  // Runs one step of the connection on its strand. An exception (memory running out, say) ends
  // this connection, and no other.
  template <typename Step>
  void guarded(Step&& step) noexcept {
    try {
      std::forward<Step>(step)();
    } catch (...) {
      close();
    }
  }

  void close() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    waiting_self_.reset();
    keepalive_.cancel();
    if (client_) {
      client_->on_ready(nullptr);
      shared_->hub->disconnect(client_);
      client_.reset();
    }
    // The socket and the stream's deadline timer. The parser and the buffer stay: a read that
    // completed before the close may still be on its way to them, and they go with the
    // connection.
    stream_.close();
  }

 private:
  enum class State { Head, Body, Waiting, Writing, Streaming, Closed };

  void read_head() {
    state_ = State::Head;
    parser_.emplace();
    limit_head(*parser_);
    buffer_.max_size(kHeadBufferBytes);
    // One deadline for the whole head, however slowly its bytes come.
    stream_.expires_after(shared_->options.head_deadline);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t /*bytes*/) {
          self->guarded([&] { self->on_head(ec); });
        });
  }

  void on_head(beast::error_code ec) {
    if (state_ == State::Closed) return;
    if (!headed_) {
      // Whatever it asks, this connection no longer gives way to newer ones.
      headed_ = true;
      const std::lock_guard lock(shared_->mutex);
      shared_->slots.headed(slot_);
    }
    if (ec) return refuse_unreadable(ec);
    if (shared_->stopping) return answer_error(503, kStopping, true);
    const auto& head = parser_->get();
    keep_alive_ = head.keep_alive();
    auto admitted = shared_->checks->admit(head.base());
    if (auto* refusal = std::get_if<Refusal>(&admitted)) {
      // The body was not read: the connection cannot carry another request.
      return answer_error(refusal->status, refusal->text, true);
    }
    switch (std::get<Route>(admitted)) {
      case Route::Rpc:
        if (beast::iequals(head[http::field::expect], "100-continue")) return continue_body();
        return read_body();
      case Route::Events:
        return start_events();
      case Route::Asset:
        return answer_asset(std::string(head.target()));
      case Route::SetCookie: {
        auto res = make_response(303);
        res->set(http::field::set_cookie, std::string(kTokenCookie) + "=" +
                                              shared_->checks->token() +
                                              "; Path=/; HttpOnly; SameSite=Strict");
        res->set(http::field::location, "/");
        return send(std::move(res), !parser_->is_done());
      }
      case Route::NotFound:
        return answer_error(404, "not found", !parser_->is_done());
    }
  }

  // A head or body the parser could not take: answered, then the connection ends. A head not
  // complete by its deadline (or a client gone) just ends it.
  void refuse_unreadable(beast::error_code ec) {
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
  void continue_body() {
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

  void read_body() {
    state_ = State::Body;
    limit_body(*parser_, shared_->options.max_body_bytes);
    if (parser_->chunked()) {
      // Of a chunked body the buffer only ever holds what the parser could not take yet, a
      // chunk line or the trailer: capped, so that neither grows without end. What came with
      // the head is held to the same cap.
      beast::error_code ec;
      const auto buffered = buffer_.cdata();
      buffer_.consume(take_body_bytes(
          *parser_, {static_cast<const char*>(buffered.data()), buffered.size()}, ec));
      if (ec) return refuse_unreadable(ec);
      buffer_.max_size(std::max(kMaxChunkLineBytes, buffer_.size()));
    } else {
      // A body of announced length is read as fast as the parser takes it (the reads are only
      // as large as the buffer's room).
      buffer_.reserve(kBodyReadBytes);
      buffer_.max_size(std::max(kBodyReadBytes, buffer_.size()));
    }
    stream_.expires_after(kBodyDeadline);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t /*bytes*/) {
                       self->guarded([&] { self->on_body(ec); });
                     });
  }

  void on_body(beast::error_code ec);

  void start_events();

 public:
  void pump_events();

 private:
  void on_stream_written(beast::error_code ec);
  void arm_keepalive();
  void watch_for_close();

  void answer_asset(const std::string& target) {
    const auto path = target_path(target);
    std::optional<StaticAsset> asset;
    if (path && shared_->options.assets)
      asset = shared_->options.assets(*path == "/" ? "/index.html" : *path);
    if (!asset) return answer_error(404, "not found", false);
    auto res = make_response(200);
    for (const auto& [name, value] : asset->headers) {
      // The file's own policy, with framing forbidden as for every answer.
      const bool policy = beast::iequals(name, "Content-Security-Policy");
      res->set(name, policy ? value + "; " + std::string(kNoFraming) : value);
    }
    res->set(http::field::content_type, asset->content_type);
    res->body() = std::move(asset->body);
    send(std::move(res), false);
  }

  std::shared_ptr<Response> make_response(unsigned status) {
    auto res = std::make_shared<Response>(static_cast<http::status>(status), 11);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->set("X-Frame-Options", "DENY");
    res->set("Content-Security-Policy", std::string(kNoFraming));
    return res;
  }

  void answer_error(unsigned status, std::string_view text, bool close) {
    answer_json(status, error_body(text), close);
  }

  void answer_json(unsigned status, std::string json, bool close) {
    auto res = make_response(status);
    res->set(http::field::content_type, kJson);
    res->body() = std::move(json);
    send(std::move(res), close);
  }

  void send(std::shared_ptr<Response> res, bool close) {
    close = close || !keep_alive_ || shared_->stopping;
    if (close) res->set(http::field::connection, "close");
    res->keep_alive(!close);
    res->prepare_payload();
    state_ = State::Writing;
    waiting_self_.reset();
    close_after_write_ = close;
    parser_.reset();
    stream_.expires_after(kWriteDeadline);
    http::async_write(
        stream_, *res,
        [self = shared_from_this(), res](beast::error_code ec, std::size_t /*bytes*/) {
          self->guarded([&] { self->on_sent(ec); });
        });
  }

  void on_sent(beast::error_code ec) {
    if (state_ == State::Closed) return;
    if (ec || close_after_write_ || shared_->stopping) return close_gracefully();
    read_head();
  }

  // Ends the connection so that what was written is read before the close.
  void close_gracefully() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    close();
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Shared> shared_;
  const ConnectionSlots::Id slot_;
  bool headed_ = false;  // a head (or what the parser refused as one) has come
  beast::flat_buffer buffer_;
  // Kept until the connection ends once a read may be pending on it (see close).
  std::optional<RequestParser> parser_;
  State state_ = State::Head;
  bool keep_alive_ = false;
  bool close_after_write_ = false;
  std::shared_ptr<Connection> waiting_self_;
  std::shared_ptr<CallTicket> ticket_;  // the call of the request being answered

  // The event stream.
  std::shared_ptr<EventHub::Client> client_;
  asio::steady_timer keepalive_;
  StreamFraming framing_ = StreamFraming::Chunked;
  std::string outgoing_;  // the bytes being written
  bool writing_ = false;
  bool ended_ = false;  // the last chunk is written or being written
  std::array<char, 512> scratch_{};
};

template <typename Job>
void Shared::post_to(const std::weak_ptr<Connection>& target, Job job) {
  // Released after the lock: the last reference ends the connection, which takes the lock.
  std::shared_ptr<Connection> connection;
  const std::lock_guard lock(mutex);
  if (!open) return;
  connection = target.lock();
  if (connection) {
    asio::post(connection->executor(), [connection, job = std::move(job)]() mutable {
      connection->guarded([&] { job(*connection); });
    });
  }
}

void run_call(const std::shared_ptr<Shared>& shared, const std::weak_ptr<Connection>& connection,
              const std::shared_ptr<CallTicket>& ticket, const std::string& body);

void Connection::on_body(beast::error_code ec) {
  if (state_ == State::Closed) return;
  if (ec) return refuse_unreadable(ec);
  state_ = State::Waiting;
  ticket_ = std::make_shared<CallTicket>();
  if (shared_->stopping && ticket_->withdraw()) return answer_error(503, kStopping, true);
  // Nothing is pending on the socket while the call runs: the connection keeps itself.
  waiting_self_ = shared_from_this();
  // The body goes on by move: one copy of it is read, and none is kept here.
  std::string body = std::move(parser_->get().body());
  parser_.reset();
  buffer_.shrink_to_fit();
  stream_.expires_never();
  if (body.size() <= kInlineBodyBytes) {
    // Decoding a small body costs less than handing it to another thread.
    return run_call(shared_, weak_from_this(), ticket_, body);
  }
  asio::post(*shared_->calls,
             [shared = shared_, connection = weak_from_this(), ticket = ticket_,
              body = std::move(body)] { run_call(shared, connection, ticket, body); });
}

void Connection::start_events() {
  state_ = State::Streaming;
  stream_.expires_never();
  // An HTTP/1.0 client knows no chunked encoding: its stream ends with the connection.
  framing_ = parser_->get().version() >= 11 ? StreamFraming::Chunked : StreamFraming::UntilClose;
  parser_.reset();
  client_ = shared_->hub->connect();
  auto res = make_response(200);
  res->set(http::field::content_type, "text/event-stream");
  res->set("X-Accel-Buffering", "no");
  if (framing_ == StreamFraming::Chunked) {
    res->chunked(true);
  } else {
    res->keep_alive(false);
  }
  std::ostringstream head;
  head << res->base();
  // Tells the client that it is subscribed: events from here on reach it.
  outgoing_ = head.str() + stream_piece(": connected\n\n", framing_);
  writing_ = true;
  asio::async_write(stream_, asio::buffer(outgoing_),
                    [self = shared_from_this()](beast::error_code write_ec, std::size_t /*n*/) {
                      self->guarded([&] { self->on_stream_written(write_ec); });
                    });
  client_->on_ready([shared = shared_, connection = weak_from_this()] {
    shared->post_to(connection, [](Connection& c) { c.pump_events(); });
  });
  watch_for_close();
  arm_keepalive();
}

void Connection::on_stream_written(beast::error_code ec) {
  writing_ = false;
  if (state_ == State::Closed) return;
  if (ec) return close();
  if (ended_) return close_gracefully();
  pump_events();
}

// Writes what the client's queue holds as one chunk, or ends the stream once the hub is closed
// (the last chunk, or for an HTTP/1.0 client the connection's end); one write at a time.
void Connection::pump_events() {
  if (state_ != State::Streaming || writing_ || ended_ || !client_) return;
  const auto events = client_->take(std::chrono::milliseconds(0));
  std::string data;
  for (const auto& event : events) data += event_frame(event);
  if (!data.empty()) {
    outgoing_ = stream_piece(data, framing_);
  } else if (client_->closed()) {
    ended_ = true;
    if (framing_ == StreamFraming::UntilClose) return close_gracefully();
    outgoing_ = "0\r\n\r\n";
  } else {
    return;
  }
  writing_ = true;
  asio::async_write(stream_, asio::buffer(outgoing_),
                    [self = shared_from_this()](beast::error_code ec, std::size_t /*n*/) {
                      self->guarded([&] { self->on_stream_written(ec); });
                    });
}

// An idle stream sends a comment line now and then.
void Connection::arm_keepalive() {
  keepalive_.expires_after(shared_->options.event_keepalive);
  keepalive_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->state_ != State::Streaming) return;
    self->guarded([&] {
      if (!self->writing_ && !self->ended_) {
        self->outgoing_ = stream_piece(": keep-alive\n\n", self->framing_);
        self->writing_ = true;
        asio::async_write(self->stream_, asio::buffer(self->outgoing_),
                          [self](beast::error_code write_ec, std::size_t /*n*/) {
                            self->guarded([&] { self->on_stream_written(write_ec); });
                          });
      }
      self->arm_keepalive();
    });
  });
}

// A read stays pending on a stream's socket: a client that goes is noticed at once, and what it
// held is given back.
void Connection::watch_for_close() {
  stream_.socket().async_read_some(
      asio::buffer(scratch_),
      asio::bind_executor(stream_.get_executor(),
                          [self = shared_from_this()](beast::error_code ec, std::size_t /*n*/) {
                            if (self->state_ != State::Streaming) return;
                            if (ec) return self->close();
                            self->watch_for_close();
                          }));
}

// Settles a call by handing its answer to the connection's strand.
class ConnectionResponder final : public desktop::Responder {
 public:
  ConnectionResponder(std::shared_ptr<Shared> shared, std::weak_ptr<Connection> connection)
      : shared_(std::move(shared)), connection_(std::move(connection)) {}
  void resolve(std::string json) override { settle(std::move(json)); }
  void reject(std::string text) override { settle(std::unexpected(std::move(text))); }

 private:
  void settle(desktop::CommandAnswer answer) {
    shared_->post_to(connection_, [answer = std::move(answer)](Connection& c) mutable {
      c.settle(std::move(answer));
    });
  }

  std::shared_ptr<Shared> shared_;
  std::weak_ptr<Connection> connection_;
};

// Reads a call's body and hands it to the dispatcher (on the connection's strand or a call
// thread), unless the stop withdrew it first.
void run_call(const std::shared_ptr<Shared>& shared, const std::weak_ptr<Connection>& connection,
              const std::shared_ptr<CallTicket>& ticket, const std::string& body) {
  const auto reject = [&](unsigned status, std::string text) {
    shared->post_to(connection, [status, text = std::move(text)](Connection& c) mutable {
      c.reject_now(status, std::move(text));
    });
  };
  try {
    // Answered "stopping" while it waited for a call thread: not even read.
    if (ticket->withdrawn()) return;
    auto request = desktop::read_rpc_request(body);
    if (!request) return reject(400, std::move(request.error()));
    if (shared->stopping && ticket->withdraw()) return reject(503, std::string(kStopping));
    if (!ticket->dispatch()) return;
    auto responder = std::make_shared<ConnectionResponder>(shared, connection);
    if (!shared->dispatcher.dispatch(request->cmd, std::move(request->args), std::move(responder),
                                     shared->hub)) {
      reject(400, desktop::command_not_found_text(request->cmd));
    }
  } catch (...) {
    // Memory ran out while the body was read: this call's connection ends, nothing else.
    shared->post_to(connection, [](Connection& c) { c.close(); });
  }
}

}  // namespace

class BridgeServer::Impl {
 public:
  Impl(desktop::CommandDispatcher& dispatcher, BridgeOptions options)
      : shared_(std::make_shared<Shared>(dispatcher, std::move(options))),
        work_(asio::make_work_guard(io_)),
        acceptor_(asio::make_strand(io_)),
        retry_(acceptor_.get_executor()) {}

  ~Impl() { stop(); }

  base::Result<void> start() {
    BridgeOptions& options = shared_->options;
    if (options.token.empty()) {
      auto bytes = base::random_bytes(kTokenBytes);
      if (!bytes) return std::unexpected(bytes.error());
      options.token = base::hex_encode(*bytes);
    }
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
    acceptor_.open(endpoint.protocol(), ec);
    // SO_REUSEADDR only, never SO_REUSEPORT: a second process must not share the port.
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return std::unexpected(base::Error(
          base::ErrorKind::Io,
          "could not listen on 127.0.0.1:" + std::to_string(options.port) + ": " + ec.message(),
          ec.value()));
    }
    port_ = acceptor_.local_endpoint().port();
    host_ = "127.0.0.1:" + std::to_string(port_);
    shared_->checks.emplace(host_, options.token, options.max_body_bytes);
    shared_->calls = &calls_;
    accept();
    for (int i = 0; i < kIoThreads; ++i) io_threads_.emplace_back([this] { serve(); });
    return {};
  }

  void begin_stop() {
    if (stopping_.exchange(true)) return;
    shared_->stopping = true;
    // Streams end (each writes its last chunk), calls not yet running are answered 503.
    shared_->hub->close();
    asio::post(acceptor_.get_executor(), [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
    });
    std::vector<std::shared_ptr<Connection>> open;
    {
      const std::lock_guard lock(shared_->mutex);
      for (auto& [slot, weak] : shared_->connections) {
        if (auto connection = weak.lock()) open.push_back(std::move(connection));
      }
    }
    for (auto& connection : open) {
      asio::post(connection->executor(),
                 [connection] { connection->guarded([&] { connection->stop(); }); });
    }
  }

  void stop() {
    begin_stop();
    if (stopped_.exchange(true)) return;
    {
      std::unique_lock lock(shared_->mutex);
      shared_->ended.wait_for(lock, kStopGrace, [this] { return shared_->connections.empty(); });
      shared_->open = false;
    }
    work_.reset();
    io_.stop();
    for (auto& thread : io_threads_) thread.join();
    calls_.join();
  }

  std::shared_ptr<Shared> shared_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  asio::thread_pool calls_{kCallThreads};
  std::vector<std::thread> io_threads_;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> stopped_ = false;
  std::uint16_t port_ = 0;
  std::string host_;

 private:
  // An io thread. A handler's exception (memory running out inside the HTTP reader, say) leaves
  // run(); the operation it belonged to is gone with it, and so is its connection once nothing
  // else holds it. The thread serves on.
  void serve() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {  // NOLINT(bugprone-empty-catch): one connection lost, the server serves on
      }
    }
  }

  void accept() {
    acceptor_.async_accept(asio::make_strand(io_),
                           [this](beast::error_code ec, tcp::socket socket) {
                             if (ec == asio::error::operation_aborted || !acceptor_.is_open())
                               return;
                             if (ec) {
                               // Typically no descriptor left: try again shortly rather than spin.
                               retry_.expires_after(kAcceptRetry);
                               retry_.async_wait([this](beast::error_code wait_ec) {
                                 if (!wait_ec && acceptor_.is_open()) accept();
                               });
                               return;
                             }
                             try {
                               admit(std::move(socket));
                             } catch (...) {  // NOLINT(bugprone-empty-catch): that one is lost
                             }
                             accept();
                           });
  }

  // Takes a new connection: at the bound, the oldest connection without a head makes room for
  // it; when every connection has sent a head, the new one is closed at once.
  void admit(tcp::socket socket) {
    beast::error_code ignored;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Connection> evicted;
    {
      const std::lock_guard lock(shared_->mutex);
      const ConnectionSlots::Admission admission = shared_->slots.open();
      if (!admission.id) {
        socket.close(ignored);
        return;
      }
      if (admission.evict) {
        const auto found = shared_->connections.find(*admission.evict);
        if (found != shared_->connections.end()) evicted = found->second.lock();
      }
      // An answer's head and body go out in one write, but the event stream's small chunks
      // must not wait for the client's delayed acknowledgement.
      socket.set_option(tcp::no_delay(true), ignored);
      try {
        shared_->connections.emplace(*admission.id, std::weak_ptr<Connection>());
        connection = std::make_shared<Connection>(std::move(socket), shared_, *admission.id);
      } catch (...) {
        shared_->connections.erase(*admission.id);
        shared_->slots.closed(*admission.id);
        throw;
      }
      shared_->connections[*admission.id] = connection;
    }
    if (evicted) {
      asio::post(evicted->executor(), [evicted] { evicted->guarded([&] { evicted->evict(); }); });
    }
    asio::post(connection->executor(),
               [connection] { connection->guarded([&] { connection->start(); }); });
  }
};

base::Result<std::unique_ptr<BridgeServer>> BridgeServer::start(
    desktop::CommandDispatcher& dispatcher, BridgeOptions options) {
  auto impl = std::make_unique<Impl>(dispatcher, std::move(options));
  if (auto started = impl->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
}

BridgeServer::BridgeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BridgeServer::~BridgeServer() {
  stop();
}

std::uint16_t BridgeServer::port() const {
  return impl_->port_;
}

const std::string& BridgeServer::token() const {
  return impl_->shared_->options.token;
}

std::string BridgeServer::url() const {
  return "http://" + impl_->host_ + "/?token=" + impl_->shared_->options.token;
}

std::shared_ptr<desktop::EventSink> BridgeServer::events() const {
  return impl_->shared_->hub;
}

void BridgeServer::begin_stop() {
  impl_->begin_stop();
}

void BridgeServer::stop() {
  impl_->stop();
}

}  // namespace tavrix::bridge
