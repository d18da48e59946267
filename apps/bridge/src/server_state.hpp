#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge_options.hpp"
#include "connection_slots.hpp"
#include "dispatcher.hpp"
#include "event_hub.hpp"
#include "http_request.hpp"

namespace tavrix::bridge {

// The answer to a call the stop withdrew, and to any request once the server is stopping.
inline constexpr std::string_view kStopping = "tavrix-bridge is stopping";

// One open connection as the server sees it: an HTTP connection, or the event stream that one
// became. Every step of it runs on its strand.
class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  virtual ~Session() = default;

  // The strand the session runs on.
  [[nodiscard]] virtual boost::asio::any_io_executor executor() = 0;
  // The server is stopping: the session ends as soon as what it owes its client is written.
  virtual void stop() = 0;
  // Room is needed for a newer connection: a session on which no head has come yet ends.
  virtual void evict() {}
  // Ends the session at once.
  virtual void close() = 0;

  // Runs one step of the session. An exception (memory running out, say) ends this session,
  // and no other.
  template <typename Step>
  void guarded(Step&& step) noexcept {
    try {
      std::forward<Step>(step)();
    } catch (...) {
      close();
    }
  }
};

// What the listener, the sessions and the calls' responders share. Outlives the io_context.
class ServerState {
 public:
  ServerState(desktop::CommandDispatcher& dispatcher_in, BridgeOptions options_in);

  desktop::CommandDispatcher& dispatcher;
  BridgeOptions options;
  const std::shared_ptr<EventHub> hub;
  // Set once the port is bound, before the first connection.
  std::optional<RequestChecks> checks;
  std::atomic<bool> stopping = false;
  // The call threads (the server's; joined after the connections' threads).
  boost::asio::thread_pool* calls = nullptr;

  // A new connection asks for a slot (see ConnectionSlots::open). A slot given is held until
  // leave(), whether or not a session enters it.
  ConnectionSlots::Admission open_slot();
  // The session that holds slot `id` from now on (a connection, then the stream it became).
  void enter(ConnectionSlots::Id id, std::weak_ptr<Session> session);
  // The session of `id`, if it is still open.
  std::shared_ptr<Session> find(ConnectionSlots::Id id);
  // The first head has come on the connection of `id`.
  void headed(ConnectionSlots::Id id);
  // The session of `id` has ended: its slot is free.
  void leave(ConnectionSlots::Id id);

  // Every session still open.
  std::vector<std::shared_ptr<Session>> open_sessions();
  // Waits up to `grace` for every slot to be left, then refuses to post to any session (the
  // io_context is about to stop).
  void wait_and_shut(std::chrono::milliseconds grace);

  // Hands `job` to a session's strand, unless the server has stopped serving (the io_context
  // may then be gone). Any thread.
  template <typename Target, typename Job>
  void post_to(const std::weak_ptr<Target>& target, Job job) {
    // Released after the lock: the last reference ends the session, which takes the lock.
    std::shared_ptr<Target> session;
    const std::lock_guard lock(mutex_);
    if (!serving_) return;
    session = target.lock();
    if (!session) return;
    boost::asio::post(session->executor(), [session, job = std::move(job)]() mutable {
      session->guarded([&] { job(*session); });
    });
  }

 private:
  std::mutex mutex_;  // guards serving_, slots_, sessions_
  std::condition_variable ended_;
  bool serving_ = true;
  ConnectionSlots slots_;
  std::unordered_map<ConnectionSlots::Id, std::weak_ptr<Session>> sessions_;
};

// A connection's slot from its accept to its end. It goes with the socket when a connection
// becomes an event stream; the slot is freed when the last holder ends.
class SessionSlot {
 public:
  SessionSlot(std::shared_ptr<ServerState> state, ConnectionSlots::Id id)
      : state_(std::move(state)), id_(id) {}
  SessionSlot(SessionSlot&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
  SessionSlot& operator=(SessionSlot&&) = delete;
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;
  ~SessionSlot() {
    if (state_) state_->leave(id_);
  }

  [[nodiscard]] ServerState& state() const { return *state_; }
  [[nodiscard]] const std::shared_ptr<ServerState>& shared_state() const { return state_; }
  [[nodiscard]] ConnectionSlots::Id id() const { return id_; }

 private:
  std::shared_ptr<ServerState> state_;
  ConnectionSlots::Id id_;
};

}  // namespace tavrix::bridge
