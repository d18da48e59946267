#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "events.hpp"

namespace tavrix::bridge {

// Hands every event to each connected client's own queue, in delivery order. A client connected
// after an event was sent never sees it. Thread-safe.
class EventHub final : public desktop::EventSink {
 public:
  // One listening client. Its queue holds at most `capacity` events; when a slow client lets it
  // fill, the oldest events are dropped.
  class Client {
   public:
    explicit Client(std::size_t capacity) : capacity_(capacity) {}

    // The queued events, oldest first; the queue is left empty. Never waits: on_ready says when
    // there is something to take.
    std::vector<desktop::Event> take();
    [[nodiscard]] bool closed() const;
    // Called (on the delivering thread, under the client's lock: it must only hand work on, e.g.
    // post it) whenever an event is queued or the client is closed.
    void on_ready(std::function<void()> wake);

   private:
    friend class EventHub;
    void push(const desktop::Event& event);
    void close();

    const std::size_t capacity_;
    mutable std::mutex mutex_;  // guards queue_ and closed_
    std::deque<desktop::Event> queue_;
    bool closed_ = false;
    std::function<void()> wake_;
  };

  explicit EventHub(std::size_t capacity_per_client) : capacity_(capacity_per_client) {}

  void deliver(const desktop::Event& event) override;

  // A new client that receives every event from now on, until it is disconnected.
  std::shared_ptr<Client> connect();
  void disconnect(const std::shared_ptr<Client>& client);
  // Closes every client and refuses new ones (they start closed).
  void close();
  [[nodiscard]] std::size_t client_count() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards clients_ and closed_
  std::vector<std::shared_ptr<Client>> clients_;
  bool closed_ = false;
};

}  // namespace tavrix::bridge
