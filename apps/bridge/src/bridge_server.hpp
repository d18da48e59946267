#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatcher.hpp"
#include "events.hpp"
#include "tavrix/base/result.hpp"

namespace tavrix::bridge {

// The largest request body: a maximal audio upload (64 MiB of WAV in Base64 is less) with room
// for the rest of the call.
inline constexpr std::size_t kMaxBodyBytes = (64U << 20U) + (64U << 10U);

// The cookie that visiting /?token=TOKEN sets.
inline constexpr std::string_view kTokenCookie = "tavrix_bridge_token";

// A file the bridge serves for GET requests (the page).
struct StaticAsset {
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // sent with it, e.g. its policy
};

struct BridgeOptions {
  std::uint16_t port = 0;  // 0: the system picks a free port
  std::size_t max_body_bytes = kMaxBodyBytes;
  // Events kept for a client that does not read them; older ones are dropped beyond this.
  std::size_t events_per_client = 4096;
  // How often an idle event stream sends a comment line (keeps proxies and idle timers away).
  std::chrono::milliseconds event_keepalive{15'000};
  // The whole head of a request (request line and headers) must arrive within this, however
  // slowly its bytes come; otherwise the connection is closed.
  std::chrono::milliseconds head_deadline{10'000};
  // Open connections at most (event streams included). At the bound, the oldest connection on
  // which no head has come yet is closed to make room for a new one; only when every open
  // connection has sent a head is the new one closed at once.
  std::size_t max_connections = 512;
  // The page's files by request path ("/" asks for "/index.html"); none when unset.
  std::function<std::optional<StaticAsset>(std::string_view path)> assets;
  // The per-run secret; a random one when empty (tests set their own).
  std::string token;
};

// The loopback bridge: an HTTP server on 127.0.0.1 that answers POST /api/rpc {cmd, args}
// through the command dispatcher and streams the application's events to GET /api/events as
// server-sent events.
//
// A request's head is capped at 64 KiB (431 beyond) and must arrive within head_deadline; a
// chunked body's chunk lines and trailer at 8 KiB each (400 beyond). A few threads serve every
// connection; event streams hold no thread, and a closed one is noticed at once. An exception
// while a connection is served (memory running out) ends that connection, never the process.
//
// Every request must carry the per-run token (Authorization: Bearer TOKEN, or the HttpOnly,
// SameSite=Strict cookie that GET /?token=TOKEN sets), a Host of exactly 127.0.0.1:PORT and, when
// it has an Origin, exactly http://127.0.0.1:PORT; otherwise it gets 401 or 403 and nothing runs.
// Bodies above max_body_bytes get 413.
//
// Answers: a command's JSON with 200; {"error": text} with 400 for a rejection, an unknown
// command or a malformed body; 503 once the bridge is stopping, for a call that then never runs.
// Every answer forbids showing it in another page's frame (Content-Security-Policy
// frame-ancestors 'none' and X-Frame-Options DENY). An HTTP/1.0 client of the event stream gets
// it unchunked, ended by the connection's end.
class BridgeServer {
 public:
  // Binds 127.0.0.1:port and starts serving on its own threads. Fails with the system's text
  // when the port cannot be bound. `dispatcher` must outlive the server.
  static base::Result<std::unique_ptr<BridgeServer>> start(desktop::CommandDispatcher& dispatcher,
                                                           BridgeOptions options);
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;
  ~BridgeServer();

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] const std::string& token() const;
  // "http://127.0.0.1:PORT/?token=TOKEN": the address to open in a browser.
  [[nodiscard]] std::string url() const;
  // Where the application's events go: every client of GET /api/events gets them.
  [[nodiscard]] std::shared_ptr<desktop::EventSink> events() const;

  // Starts the stop without waiting: no new connections or calls; the event streams end; a call
  // not yet handed to the dispatcher is answered 503 and never runs, while one that the
  // dispatcher has is answered with its own answer once it ends (so let the calls end before
  // stop()). Idempotent; any thread.
  void begin_stop();
  // begin_stop(), then waits (a few seconds at most) for the answers still to be written and
  // for the server's threads; a call still running then goes unanswered. Idempotent; any thread
  // but the server's own.
  void stop();

 private:
  class Impl;
  explicit BridgeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrix::bridge
