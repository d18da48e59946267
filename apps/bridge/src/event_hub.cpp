/*
 * Fans events out to per-client queues and wakes each reader through its callback. deliver() and
 * close() hold the hub's lock while taking a client's, so the lock order is hub first, then
 * client; connect() keeps to it too.
 */
#include "event_hub.hpp"

#include <algorithm>

namespace tavrix::bridge {

std::vector<desktop::Event> EventHub::Client::take() {
  const std::lock_guard lock(mutex_);
  std::vector<desktop::Event> events(std::make_move_iterator(queue_.begin()),
                                     std::make_move_iterator(queue_.end()));
  queue_.clear();
  return events;
}

bool EventHub::Client::closed() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

void EventHub::Client::on_ready(std::function<void()> wake) {
  const std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
  // Events queued or a close that came before the callback was set would otherwise wake nobody.
  // The callback runs with mutex_ held, so take() or closed() called from it would lock it twice.
  if (wake_ && (closed_ || !queue_.empty())) wake_();
}

void EventHub::Client::push(const desktop::Event& event) {
  const std::lock_guard lock(mutex_);
  if (closed_) return;
  if (queue_.size() >= capacity_) queue_.pop_front();
  queue_.push_back(event);
  if (wake_) wake_();
}

void EventHub::Client::close() {
  const std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  if (wake_) wake_();
}

void EventHub::deliver(const desktop::Event& event) {
  const std::lock_guard lock(mutex_);
  for (const auto& client : clients_) client->push(event);
}

std::shared_ptr<EventHub::Client> EventHub::connect() {
  auto client = std::make_shared<Client>(capacity_);
  const std::lock_guard lock(mutex_);
  // Checked under the lock that close() holds, so a client is either in the list close() walks or
  // starts closed; none is left waiting.
  if (closed_) {
    client->close();
  } else {
    clients_.push_back(client);
  }
  return client;
}

void EventHub::disconnect(const std::shared_ptr<Client>& client) {
  const std::lock_guard lock(mutex_);
  std::erase(clients_, client);
}

void EventHub::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& client : clients_) client->close();
  clients_.clear();
}

std::size_t EventHub::client_count() const {
  const std::lock_guard lock(mutex_);
  return clients_.size();
}

}  // namespace tavrix::bridge
