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
// Room for reading a body: Beast reads at most this much at a time.
constexpr std::size_t kBodyReadBytes = 64U << 10U;
// After a failed accept (e.g. no descriptor left), the next try waits this long.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

std::string error_body(std::string_view text) {
  base::OrderedJson body = base::OrderedJson::object();
  body["error"] = std::string(text);
  return base::dump_compact(body);
}

std::string event_frame(const desktop::Event& event) {
  // Payloads are compact JSON: one line, so one data field.
  return "event: " + event.name + "\ndata: " + event.payload + "\n\n";
}

// One chunk of a chunked body.
std::string chunk(std::string_view data) {
  std::array<char, 20> size{};
  const int length = std::snprintf(size.data(), size.size(), "%zx\r\n", data.size());
  std::string out;
  out.reserve(static_cast<std::size_t>(length) + data.size() + 2);
  out.append(size.data(), static_cast<std::size_t>(length));
  out.append(data);
  out.append("\r\n");
  return out;
}

class Connection;

// What the listener, the connections and the calls' responders share. Outlives the io_context.
struct Shared {
  Shared(desktop::CommandDispatcher& dispatcher_in, BridgeOptions options_in)
      : dispatcher(dispatcher_in),
        options(std::move(options_in)),
        hub(std::make_shared<EventHub>(options.events_per_client)) {}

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

  std::mutex mutex;  // guards open, connections
  std::condition_variable ended;
  bool open = true;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
};

// One accepted connection: reads requests one after the other, each head within its deadline,
// and answers them; or serves one event stream until either side ends it. Runs on its strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)),
        shared_(std::move(shared)),
        keepalive_(stream_.get_executor()) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    const std::lock_guard lock(shared_->mutex);
    shared_->connections.erase(this);
    shared_->ended.notify_all();
  }

  [[nodiscard]] auto executor() { return stream_.get_executor(); }

  void start() { read_head(); }

  // The server is stopping: a call still waiting is answered 503, a stream is ended, a
  // connection between requests is closed.
  void stop() {
    switch (state_) {
      case State::Head:
      case State::Body:
        return close();
      case State::Waiting:
        return answer_error(503, "tavrix-bridge is stopping", true);
      case State::Writing:
        close_after_write_ = true;
        return;
      case State::Streaming:
        return pump_events();
      case State::Closed:
        return;
    }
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

 private:
  enum class State { Head, Body, Waiting, Writing, Streaming, Closed };

  void read_head() {
    state_ = State::Head;
    parser_.emplace();
    limit_head(*parser_);
    // One deadline for the whole head, however slowly its bytes come.
    stream_.expires_after(shared_->options.head_deadline);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t /*bytes*/) {
          self->on_head(ec);
        });
  }

  void on_head(beast::error_code ec) {
    if (state_ == State::Closed) return;
    if (ec) return refuse_unreadable(ec);
    if (shared_->stopping) return answer_error(503, "tavrix-bridge is stopping", true);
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
    const Refusal refusal = refusal_for(ec);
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
                        self->read_body();
                      });
  }

  void read_body() {
    state_ = State::Body;
    limit_body(*parser_, shared_->options.max_body_bytes);
    // Reads as large as the parser takes (the reads are only as large as the buffer's room).
    buffer_.reserve(kBodyReadBytes);
    stream_.expires_after(kBodyDeadline);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t /*bytes*/) {
                       self->on_body(ec);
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
    for (const auto& [name, value] : asset->headers) res->set(name, value);
    res->set(http::field::content_type, asset->content_type);
    res->body() = std::move(asset->body);
    send(std::move(res), false);
  }

  std::shared_ptr<Response> make_response(unsigned status) {
    auto res = std::make_shared<Response>(static_cast<http::status>(status), 11);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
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
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](
                          beast::error_code ec, std::size_t /*bytes*/) { self->on_sent(ec); });
  }

  void on_sent(beast::error_code ec) {
    if (state_ == State::Closed) return;
    if (ec || close_after_write_ || shared_->stopping) {
      // Ends the connection gracefully so that the answer is read before the close.
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return close();
    }
    read_head();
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
    // The socket and the stream's deadline timer.
    stream_.close();
    parser_.reset();
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Shared> shared_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  State state_ = State::Head;
  bool keep_alive_ = false;
  bool close_after_write_ = false;
  std::shared_ptr<Connection> waiting_self_;

  // The event stream.
  std::shared_ptr<EventHub::Client> client_;
  asio::steady_timer keepalive_;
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
    asio::post(connection->executor(),
               [connection, job = std::move(job)]() mutable { job(*connection); });
  }
}

void run_call(const std::shared_ptr<Shared>& shared, const std::weak_ptr<Connection>& connection,
              const std::string& body);

void Connection::on_body(beast::error_code ec) {
  if (state_ == State::Closed) return;
  if (ec) return refuse_unreadable(ec);
  state_ = State::Waiting;
  // Nothing is pending on the socket while the call runs: the connection keeps itself.
  waiting_self_ = shared_from_this();
  // The body goes on by move: one copy of it is read, and none is kept here.
  std::string body = std::move(parser_->get().body());
  parser_.reset();
  buffer_.shrink_to_fit();
  stream_.expires_never();
  if (body.size() <= kInlineBodyBytes) {
    // Decoding a small body costs less than handing it to another thread.
    return run_call(shared_, weak_from_this(), body);
  }
  asio::post(*shared_->calls, [shared = shared_, connection = weak_from_this(),
                               body = std::move(body)] { run_call(shared, connection, body); });
}

void Connection::start_events() {
  state_ = State::Streaming;
  stream_.expires_never();
  parser_.reset();
  client_ = shared_->hub->connect();
  auto res = make_response(200);
  res->set(http::field::content_type, "text/event-stream");
  res->set("X-Accel-Buffering", "no");
  res->chunked(true);
  std::ostringstream head;
  head << res->base();
  // Tells the client that it is subscribed: events from here on reach it.
  outgoing_ = head.str() + chunk(": connected\n\n");
  writing_ = true;
  asio::async_write(stream_, asio::buffer(outgoing_),
                    [self = shared_from_this()](beast::error_code write_ec, std::size_t /*n*/) {
                      self->on_stream_written(write_ec);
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
  if (ec || ended_) return close();
  pump_events();
}

// Writes what the client's queue holds as one chunk, or the last chunk once the hub is closed;
// one write at a time.
void Connection::pump_events() {
  if (state_ != State::Streaming || writing_ || ended_ || !client_) return;
  const auto events = client_->take(std::chrono::milliseconds(0));
  std::string data;
  for (const auto& event : events) data += event_frame(event);
  if (!data.empty()) {
    outgoing_ = chunk(data);
  } else if (client_->closed()) {
    ended_ = true;
    outgoing_ = "0\r\n\r\n";
  } else {
    return;
  }
  writing_ = true;
  asio::async_write(stream_, asio::buffer(outgoing_),
                    [self = shared_from_this()](beast::error_code ec, std::size_t /*n*/) {
                      self->on_stream_written(ec);
                    });
}

// An idle stream sends a comment line now and then.
void Connection::arm_keepalive() {
  keepalive_.expires_after(shared_->options.event_keepalive);
  keepalive_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->state_ != State::Streaming) return;
    if (!self->writing_ && !self->ended_) {
      self->outgoing_ = chunk(": keep-alive\n\n");
      self->writing_ = true;
      asio::async_write(self->stream_, asio::buffer(self->outgoing_),
                        [self](beast::error_code write_ec, std::size_t /*n*/) {
                          self->on_stream_written(write_ec);
                        });
    }
    self->arm_keepalive();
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

// Reads a call's body and hands it to the dispatcher (on a call thread).
void run_call(const std::shared_ptr<Shared>& shared, const std::weak_ptr<Connection>& connection,
              const std::string& body) {
  auto request = desktop::read_rpc_request(body);
  if (!request) {
    return shared->post_to(connection, [text = std::move(request.error())](Connection& c) mutable {
      c.reject_now(400, std::move(text));
    });
  }
  auto responder = std::make_shared<ConnectionResponder>(shared, connection);
  if (!shared->dispatcher.dispatch(request->cmd, std::move(request->args), std::move(responder),
                                   shared->hub)) {
    shared->post_to(connection, [text = desktop::command_not_found_text(request->cmd)](
                                    Connection& c) mutable { c.reject_now(400, std::move(text)); });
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
    for (int i = 0; i < kIoThreads; ++i) io_threads_.emplace_back([this] { io_.run(); });
    return {};
  }

  void stop() {
    if (stopped_.exchange(true)) return;
    shared_->stopping = true;
    // Streams end (each writes its last chunk), calls still waiting are answered 503.
    shared_->hub->close();
    asio::post(acceptor_.get_executor(), [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
    });
    std::vector<std::shared_ptr<Connection>> open;
    {
      const std::lock_guard lock(shared_->mutex);
      for (auto& [raw, weak] : shared_->connections) {
        if (auto connection = weak.lock()) open.push_back(std::move(connection));
      }
    }
    for (auto& connection : open) {
      asio::post(connection->executor(), [connection] { connection->stop(); });
    }
    open.clear();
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
  std::atomic<bool> stopped_ = false;
  std::uint16_t port_ = 0;
  std::string host_;

 private:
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
                             admit(std::move(socket));
                             accept();
                           });
  }

  // Takes a new connection, or refuses it at once when the bound is reached.
  void admit(tcp::socket socket) {
    beast::error_code ignored;
    std::shared_ptr<Connection> connection;
    {
      const std::lock_guard lock(shared_->mutex);
      if (shared_->connections.size() >= shared_->options.max_connections) {
        socket.close(ignored);
        return;
      }
      // An answer's head and body go out in one write, but the event stream's small chunks
      // must not wait for the client's delayed acknowledgement.
      socket.set_option(tcp::no_delay(true), ignored);
      connection = std::make_shared<Connection>(std::move(socket), shared_);
      shared_->connections.emplace(connection.get(), connection);
    }
    asio::post(connection->executor(), [connection] { connection->start(); });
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

void BridgeServer::stop() {
  impl_->stop();
}

}  // namespace tavrix::bridge
