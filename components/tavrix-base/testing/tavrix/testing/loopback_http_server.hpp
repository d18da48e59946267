#pragma once

// A cpp-httplib server on 127.0.0.1 at a port the system picks (or a fixed one, in a test's own
// network namespace), for tests of HTTP clients: the test adds its routes, the server serves them
// on its own thread until it goes, on every way out of the test's scope. Routes that
// stall or stream without end wait through stall(), which ends when the server goes, so that no
// test waits for a handler that outlives it. Include only where cpp-httplib is linked.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace tavrix::testing {

class LoopbackHttpServer {
 public:
  // `routes` adds the routes (and any other setting) to the server before it listens on `port`,
  // or on one the system picks when it is 0. Throws std::runtime_error when it cannot bind.
  explicit LoopbackHttpServer(const std::function<void(httplib::Server&)>& routes, int port = 0) {
    routes(server_);
    if (port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
    } else if (server_.bind_to_port("127.0.0.1", port)) {
      port_ = port;
    }
    if (port_ <= 0) throw std::runtime_error("no loopback port to bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  // Releases the stalled routes, then stops the server and waits for its thread.
  ~LoopbackHttpServer() {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_changed_.notify_all();
    server_.stop();
    thread_.join();
  }

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // For a route: waits up to `limit`; true once the server is going (the route should end).
  bool stall(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return released_changed_.wait_for(lock, limit, [&] { return released_; });
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;  // guards released_
  std::condition_variable released_changed_;
  bool released_ = false;
};

}  // namespace tavrix::testing
