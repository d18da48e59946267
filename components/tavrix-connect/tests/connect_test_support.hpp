#pragma once

// Helpers for the link's tests: an io_context on its own thread, a swarm on it with its events
// collected, and the js-libp2p peer as a child process speaking JSON lines.

#include <sys/types.h>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrix/connect/swarm.hpp"

namespace tavrix::connect::testing {

using namespace std::chrono_literals;

// An io_context run by one thread until destroyed.
class IoThread {
 public:
  IoThread();
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& context() { return io_; }
  // Runs `fn` on the io thread and returns its result.
  template <typename F>
  auto call(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A swarm with its own io thread. Inbound requests are answered by `responder` on the io
// thread (accepted, the usual text) unless it is replaced; every event is also recorded.
class TestNode {
 public:
  explicit TestNode(SwarmSettings settings = {});
  ~TestNode();

  Swarm& swarm() { return *swarm_; }
  // Closes everything (the peer goes away); the node's other calls are then not allowed.
  void stop();
  IoThread& io() { return io_; }
  PeerId id() const { return id_; }
  // Listens on 127.0.0.1 and returns the address with /p2p/ and the peer id.
  std::string listen_loopback();

  // Waits for the first recorded event of type T that `match` accepts, removing it.
  template <typename T>
  std::optional<T> wait_for(std::function<bool(const T&)> match = nullptr,
                            std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    std::optional<T> found;
    cv_.wait_for(lock, timeout, [&] {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (auto* event = std::get_if<T>(&*it); event && (!match || match(*event))) {
          found = std::move(*event);
          events_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  template <typename T>
  std::size_t count() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& event : events_) n += std::holds_alternative<T>(event) ? 1 : 0;
    return n;
  }

  // How inbound requests are answered; nullopt keeps the channel in held_channels().
  std::function<std::optional<DirectPayloadResponse>(const InboundRequest&)> responder;
  std::vector<ResponseChannel> held_channels;  // touched on the io thread only

  RequestId send(const PeerId& peer, const DirectPayloadRequest& request) {
    return io_.call([&] { return swarm_->send_request(peer, request); });
  }

 private:
  IoThread io_;
  Ed25519Keypair key_;
  PeerId id_;
  std::unique_ptr<Swarm> swarm_;
  std::mutex mutex_;  // guards events_
  std::condition_variable cv_;
  std::deque<SwarmEvent> events_;
};

// The js-libp2p peer (tests/js/peer.mjs) as a child process.
class JsPeer {
 public:
  explicit JsPeer(std::vector<std::string> options = {});
  ~JsPeer();
  JsPeer(const JsPeer&) = delete;
  JsPeer& operator=(const JsPeer&) = delete;

  const std::string& peer_id() const { return peer_id_; }
  // Its listening address with /p2p/ and its id.
  const std::string& address() const { return address_; }
  // Its address without the /p2p/ part.
  std::string tcp_address() const;
  void send(const nlohmann::json& command);
  // The next output line whose "event" is `event` (others are kept), or nullopt.
  std::optional<nlohmann::json> wait_for(const std::string& event,
                                         std::chrono::milliseconds timeout = 30s);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex mutex_;  // guards lines_
  std::condition_variable cv_;
  std::deque<nlohmann::json> lines_;
  bool ended_ = false;
  std::string peer_id_;
  std::string address_;
};

// A sample envelope with the given id.
P2PMessageEnvelope sample_envelope(const std::string& id, const std::string& from = "",
                                   const std::string& to = "");

// An envelope as the js peer writes and reads it.
nlohmann::json envelope_json(const P2PMessageEnvelope& e);

}  // namespace tavrix::connect::testing
