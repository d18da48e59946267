#include "bridge_server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <thread>
#include <utility>

#include "http_connection.hpp"
#include "server_state.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/base/encoding.hpp"

namespace tavrix::bridge {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kTokenBytes = 32;
// Threads serving every connection: reading, writing and the event streams never block them.
constexpr int kIoThreads = 2;
// Threads decoding large call bodies (a large body takes a while to decode) and handing the
// calls to the dispatcher, whose own workers run them. Bounded, and apart from the connections'
// threads.
constexpr int kCallThreads = 2;
// How long stop() lets answers and the streams' ends go out before it closes what is left.
constexpr auto kStopGrace = std::chrono::seconds(2);
// After a failed accept (e.g. no descriptor left), the next try waits this long.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

}  // namespace

// The listener: binds the port, accepts connections within the bound and stops the server.
class BridgeServer::Impl {
 public:
  Impl(desktop::CommandDispatcher& dispatcher, BridgeOptions options)
      : state_(std::make_shared<ServerState>(dispatcher, std::move(options))),
        work_(asio::make_work_guard(io_)),
        acceptor_(asio::make_strand(io_)),
        retry_(acceptor_.get_executor()) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { stop(); }

  base::Result<void> start() {
    BridgeOptions& options = state_->options;
    if (options.token.empty()) {
      auto bytes = base::random_bytes(kTokenBytes);
      if (!bytes) return std::unexpected(bytes.error());
      options.token = base::hex_encode(*bytes);
    }
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
    // Each step reports through `ec` (what it returns is `ec` again).
    (void)acceptor_.open(endpoint.protocol(), ec);
    // SO_REUSEADDR only, never SO_REUSEPORT: a second process must not share the port.
    if (!ec) (void)acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) (void)acceptor_.bind(endpoint, ec);
    if (!ec) (void)acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return std::unexpected(base::Error(
          base::ErrorKind::Io,
          "could not listen on 127.0.0.1:" + std::to_string(options.port) + ": " + ec.message(),
          ec.value()));
    }
    port_ = acceptor_.local_endpoint().port();
    host_ = "127.0.0.1:" + std::to_string(port_);
    state_->checks.emplace(host_, options.token, options.max_body_bytes);
    state_->calls = &calls_;
    accept();
    for (int i = 0; i < kIoThreads; ++i) io_threads_.emplace_back([this] { serve(); });
    return {};
  }

  void begin_stop() {
    if (stopping_.exchange(true)) return;
    state_->stopping = true;
    // Streams end (each writes its last chunk), calls not yet running are answered 503.
    state_->hub->close();
    asio::post(acceptor_.get_executor(), [this] {
      boost::system::error_code ignored;
      (void)acceptor_.close(ignored);
      retry_.cancel();
    });
    for (auto& session : state_->open_sessions()) {
      asio::post(session->executor(), [session] { session->guarded([&] { session->stop(); }); });
    }
  }

  void stop() {
    begin_stop();
    if (stopped_.exchange(true)) return;
    state_->wait_and_shut(kStopGrace);
    work_.reset();
    io_.stop();
    for (auto& thread : io_threads_) thread.join();
    calls_.join();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& token() const { return state_->options.token; }
  [[nodiscard]] const std::string& host() const { return host_; }
  [[nodiscard]] std::shared_ptr<desktop::EventSink> events() const { return state_->hub; }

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
                           [this](boost::system::error_code ec, tcp::socket socket) {
                             if (ec == asio::error::operation_aborted || !acceptor_.is_open())
                               return;
                             if (ec) {
                               // Typically no descriptor left: try again shortly rather than spin.
                               retry_.expires_after(kAcceptRetry);
                               retry_.async_wait([this](boost::system::error_code wait_ec) {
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
    boost::system::error_code ignored;
    const ConnectionSlots::Admission admission = state_->open_slot();
    if (!admission.id) {
      (void)socket.close(ignored);
      return;
    }
    // Held from here: the slot is freed however the connection ends, even before it starts.
    SessionSlot slot(state_, *admission.id);
    if (admission.evict) {
      if (auto evicted = state_->find(*admission.evict)) {
        asio::post(evicted->executor(), [evicted] { evicted->guarded([&] { evicted->evict(); }); });
      }
    }
    // An answer's head and body go out in one write, but the event stream's small chunks must
    // not wait for the client's delayed acknowledgement.
    (void)socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<HttpConnection>(std::move(socket), std::move(slot));
    state_->enter(*admission.id, connection);
    asio::post(connection->executor(),
               [connection] { connection->guarded([&] { connection->start(); }); });
  }

  std::shared_ptr<ServerState> state_;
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
  return impl_->port();
}

const std::string& BridgeServer::token() const {
  return impl_->token();
}

std::string BridgeServer::url() const {
  return "http://" + impl_->host() + "/#token=" + impl_->token();
}

std::shared_ptr<desktop::EventSink> BridgeServer::events() const {
  return impl_->events();
}

void BridgeServer::begin_stop() {
  impl_->begin_stop();
}

void BridgeServer::stop() {
  impl_->stop();
}

}  // namespace tavrix::bridge
