#include "bridge_server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <thread>
#include <utility>

#include "event_hub.hpp"
#include "rpc_request.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/base/json.hpp"

namespace tavrix::bridge {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::size_t kTokenBytes = 32;
// Enough workers for a page's event stream and its calls in flight together.
constexpr std::size_t kServerThreads = 64;
// How often a request waiting for its command looks whether the bridge is stopping.
constexpr auto kStopPoll = std::chrono::milliseconds(100);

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

// The value of cookie `name` in one Cookie header ("a=1; b=2"), if present.
std::optional<std::string_view> find_cookie(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t end = header.find(';');
    const std::string_view pair = trim_blanks(header.substr(0, end));
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::string error_body(std::string_view text) {
  base::OrderedJson body = base::OrderedJson::object();
  body["error"] = std::string(text);
  return base::dump_compact(body);
}

void answer_error(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(error_body(text), std::string(kJson));
}

// Settles a call into a future the HTTP worker waits on.
class FutureResponder final : public desktop::Responder {
 public:
  void resolve(std::string json) override { promise_.set_value(std::move(json)); }
  void reject(std::string text) override { promise_.set_value(std::unexpected(std::move(text))); }
  std::future<desktop::CommandAnswer> future() { return promise_.get_future(); }

 private:
  std::promise<desktop::CommandAnswer> promise_;
};

std::string event_frame(const desktop::Event& event) {
  // Payloads are compact JSON: one line, so one data field.
  std::string frame = "event: " + event.name + "\ndata: " + event.payload + "\n\n";
  return frame;
}

}  // namespace

class BridgeServer::Impl {
 public:
  Impl(desktop::CommandDispatcher& dispatcher, BridgeOptions options)
      : dispatcher_(dispatcher),
        options_(std::move(options)),
        hub_(std::make_shared<EventHub>(options_.events_per_client)) {}

  base::Result<void> start() {
    if (options_.token.empty()) {
      auto bytes = base::random_bytes(kTokenBytes);
      if (!bytes) return std::unexpected(bytes.error());
      options_.token = base::hex_encode(*bytes);
    }
    server_.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server_.set_payload_max_length(options_.max_body_bytes);
    // An answer's head and body go out as separate writes: without this the second waits for the
    // client's delayed acknowledgement (tens of milliseconds on every call).
    server_.set_tcp_nodelay(true);
    // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let a second
    // process listen on the same port and take a share of the connections.
    server_.set_socket_options([](int sock) {
      const int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server_.set_default_headers(
        {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
    server_.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return admit(req, res); });
    server_.Post("/api/rpc", [this](const httplib::Request& /*req*/, httplib::Response& res,
                                    const httplib::ContentReader& content) {
      // The body is read here, so that a chunked body is capped like an announced one.
      std::string body;
      bool too_large = false;
      const bool read = content([&](const char* data, std::size_t length) {
        if (length > options_.max_body_bytes - body.size()) {
          too_large = true;
          return false;
        }
        body.append(data, length);
        return true;
      });
      if (too_large) {
        res.set_header("Connection", "close");
        return answer_error(res, 413, "request body too large");
      }
      if (!read) return answer_error(res, 400, "invalid request body: could not be read");
      handle_rpc(body, res);
    });
    server_.Get("/api/events", [this](const httplib::Request& /*req*/, httplib::Response& res) {
      handle_events(res);
    });
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      handle_asset(req, res);
    });

    errno = 0;
    bool bound = false;
    if (options_.port == 0) {
      const int port = server_.bind_to_any_port("127.0.0.1");
      bound = port > 0;
      port_ = static_cast<std::uint16_t>(bound ? port : 0);
    } else {
      bound = server_.bind_to_port("127.0.0.1", options_.port);
      port_ = options_.port;
    }
    if (!bound) {
      const int code = errno;
      return std::unexpected(
          base::Error(base::ErrorKind::Io,
                      "could not listen on 127.0.0.1:" + std::to_string(options_.port) +
                          (code != 0 ? std::string(": ") + std::strerror(code) : std::string()),
                      code));
    }
    host_ = "127.0.0.1:" + std::to_string(port_);
    origin_ = "http://" + host_;
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    // Until the accept loop runs, stop() could not end it.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
  }

  void stop() {
    if (stopping_.exchange(true)) return;
    hub_->close();
    server_.stop();
    if (listener_.joinable()) listener_.join();
  }

  desktop::CommandDispatcher& dispatcher_;
  BridgeOptions options_;
  std::shared_ptr<EventHub> hub_;
  httplib::Server server_;
  std::thread listener_;
  std::atomic<bool> stopping_ = false;
  std::uint16_t port_ = 0;
  std::string host_;    // "127.0.0.1:PORT": the one Host accepted
  std::string origin_;  // "http://127.0.0.1:PORT": the one Origin accepted

 private:
  // Host, Origin, token and size checks, before anything is read or run.
  httplib::Server::HandlerResponse admit(const httplib::Request& req, httplib::Response& res) {
    using Handled = httplib::Server::HandlerResponse;
    const auto refuse = [&res](int status, std::string_view text) {
      answer_error(res, status, text);
      // The body was not read: the connection cannot carry another request.
      res.set_header("Connection", "close");
      return Handled::Handled;
    };
    if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != host_) {
      return refuse(403, "forbidden: the Host must be " + host_);
    }
    if (req.has_header("Origin") &&
        (req.get_header_value_count("Origin") != 1 || req.get_header_value("Origin") != origin_)) {
      return refuse(403, "forbidden: foreign origin");
    }
    if (req.method == "GET" && req.path == "/" && req.has_param("token")) {
      if (!same_secret(req.get_param_value("token"), options_.token)) {
        return refuse(401, "unauthorized: wrong token");
      }
      res.status = 303;
      res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + options_.token +
                                       "; Path=/; HttpOnly; SameSite=Strict");
      res.set_header("Location", "/");
      return Handled::Handled;
    }
    if (!authorized(req)) return refuse(401, "unauthorized: missing or wrong token");
    // An announced body beyond the cap is refused unread (chunked bodies are capped while read).
    const std::string length_text = req.get_header_value("Content-Length");
    std::uint64_t length = 0;
    const auto [end, ec] =
        std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    if ((ec == std::errc() && length > options_.max_body_bytes) ||
        ec == std::errc::result_out_of_range) {
      return refuse(413, "request body too large");
    }
    return Handled::Unhandled;
  }

  bool authorized(const httplib::Request& req) const {
    const std::string authorization = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (std::string_view(authorization).starts_with(kBearer) &&
        same_secret(std::string_view(authorization).substr(kBearer.size()), options_.token)) {
      return true;
    }
    const std::size_t cookies = req.get_header_value_count("Cookie");
    for (std::size_t i = 0; i < cookies; ++i) {
      const std::string header = req.get_header_value("Cookie", i);
      const auto value = find_cookie(header, kTokenCookie);
      if (value && same_secret(*value, options_.token)) return true;
    }
    return false;
  }

  void handle_rpc(std::string_view body, httplib::Response& res) {
    auto request = desktop::read_rpc_request(body);
    if (!request) return answer_error(res, 400, request.error());
    auto responder = std::make_shared<FutureResponder>();
    auto future = responder->future();
    if (!dispatcher_.dispatch(request->cmd, std::move(request->args), responder, hub_)) {
      return answer_error(res, 400, desktop::command_not_found_text(request->cmd));
    }
    while (future.wait_for(kStopPoll) != std::future_status::ready) {
      if (stopping_) return answer_error(res, 503, "tavrix-bridge is stopping");
    }
    desktop::CommandAnswer answer = future.get();
    if (!answer) return answer_error(res, 400, answer.error());
    res.status = 200;
    res.set_content(*answer, std::string(kJson));
  }

  void handle_events(httplib::Response& res) {
    auto client = hub_->connect();
    auto greeted = std::make_shared<bool>(false);
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, client, greeted](std::size_t /*offset*/, httplib::DataSink& sink) {
          if (!*greeted) {
            // Tells the client that it is subscribed: events from here on reach it.
            *greeted = true;
            const std::string_view hello = ": connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          const auto events = client->take(options_.event_keepalive);
          if (events.empty()) {
            if (client->closed()) {
              sink.done();
              return true;
            }
            const std::string_view ping = ": keep-alive\n\n";
            return sink.write(ping.data(), ping.size());
          }
          for (const auto& event : events) {
            const std::string frame = event_frame(event);
            if (!sink.write(frame.data(), frame.size())) return false;
          }
          return true;
        },
        [hub = hub_, client](bool /*success*/) { hub->disconnect(client); });
  }

  void handle_asset(const httplib::Request& req, httplib::Response& res) const {
    const std::string path = req.path == "/" ? "/index.html" : req.path;
    std::optional<StaticAsset> asset;
    if (options_.assets) asset = options_.assets(path);
    if (!asset) return answer_error(res, 404, "not found");
    res.status = 200;
    for (const auto& [name, value] : asset->headers) res.set_header(name, value);
    res.set_content(asset->body, asset->content_type);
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
  return impl_->options_.token;
}

std::string BridgeServer::url() const {
  return "http://" + impl_->host_ + "/?token=" + impl_->options_.token;
}

std::shared_ptr<desktop::EventSink> BridgeServer::events() const {
  return impl_->hub_;
}

void BridgeServer::stop() {
  impl_->stop();
}

}  // namespace tavrix::bridge
