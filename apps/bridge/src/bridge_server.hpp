#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bridge_options.hpp"
#include "dispatcher.hpp"
#include "events.hpp"
#include "tavrix/base/result.hpp"

namespace tavrix::bridge {

// The loopback bridge: an HTTP server on 127.0.0.1 that answers POST /api/rpc {cmd, args}
// through the command dispatcher and streams the application's events to GET /api/events as
// server-sent events.
//
// A request's head is capped at 64 KiB (431 beyond) and must arrive within head_deadline; a
// chunked body's chunk lines and trailer at 8 KiB each (400 beyond). A few threads serve every
// connection; event streams hold no thread, and a closed one is noticed at once. An exception
// while a connection is served (memory running out) ends that connection, never the process.
//
// Every request but a GET of the page's files must carry the per-run token in Authorization:
// Bearer TOKEN; no cookie stands for it (a browser sends a host's cookies to every port of it,
// so another local server would receive them). Every request must have a Host of exactly
// 127.0.0.1:PORT and, when it has an Origin, exactly http://127.0.0.1:PORT; otherwise it gets
// 401 or 403 and nothing runs. A request whose body's length cannot be told (a Transfer-Encoding
// whose last coding is not chunked, or one besides chunked) gets 400 or 501 and the connection
// ends; so does one with a body where none is read (a GET of a file), after its answer.
// Bodies above max_body_bytes get 413.
//
// Answers: a command's JSON with 200; {"error": text} with 400 for a rejection, an unknown
// command or a malformed body; 503 once the bridge is stopping, for a call that then never runs,
// and for a call whose body could not be decoded for want of memory.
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
  // "http://127.0.0.1:PORT/#token=TOKEN": the address to open in a browser. The token is in the
  // fragment, which the browser never sends; the page keeps it for its own tab and origin and
  // sends it with each call.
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
