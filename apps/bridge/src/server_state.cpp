/*
 * Keeps the slot count and the id-to-session map in step under one mutex. A slot is opened first,
 * then a session is entered under its id; leaving drops both and wakes the shutdown wait. The
 * map's weak references keep no session alive.
 */
#include "server_state.hpp"

namespace tavrix::bridge {

// The hub and slots read the member `options`, since options_in is already moved from; it must
// stay declared before them.
ServerState::ServerState(desktop::CommandDispatcher& dispatcher_in, BridgeOptions options_in)
    : dispatcher(dispatcher_in),
      options(std::move(options_in)),
      hub(std::make_shared<EventHub>(options.events_per_client)),
      slots_(options.max_connections) {}

ConnectionSlots::Admission ServerState::open_slot() {
  const std::lock_guard lock(mutex_);
  return slots_.open();
}

void ServerState::enter(ConnectionSlots::Id id, std::weak_ptr<Session> session) {
  const std::lock_guard lock(mutex_);
  sessions_[id] = std::move(session);
}

std::shared_ptr<Session> ServerState::find(ConnectionSlots::Id id) {
  const std::lock_guard lock(mutex_);
  const auto found = sessions_.find(id);
  // Also null for an expired session whose entry is not yet erased.
  return found == sessions_.end() ? nullptr : found->second.lock();
}

void ServerState::headed(ConnectionSlots::Id id) {
  const std::lock_guard lock(mutex_);
  slots_.headed(id);
}

void ServerState::leave(ConnectionSlots::Id id) {
  const std::lock_guard lock(mutex_);
  sessions_.erase(id);
  slots_.closed(id);
  ended_.notify_all();
}

std::vector<std::shared_ptr<Session>> ServerState::open_sessions() {
  std::vector<std::shared_ptr<Session>> open;
  const std::lock_guard lock(mutex_);
  for (const auto& [id, weak] : sessions_) {
    if (auto session = weak.lock()) open.push_back(std::move(session));
  }
  return open;
}

void ServerState::wait_and_shut(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  ended_.wait_for(lock, grace, [this] { return slots_.open_count() == 0; });
  // Set even when `grace` ran out; post_to checks it under this mutex, so no post follows.
  serving_ = false;
}

}  // namespace tavrix::bridge
