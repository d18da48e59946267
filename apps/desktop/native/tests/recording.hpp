#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dispatcher.hpp"
#include "events.hpp"

namespace tavrix::desktop::testing {

// An answer as one readable text for comparisons: "ok " and the JSON, or "error " and the
// rejection text.
inline std::string shown(const CommandAnswer& answer) {
  return answer ? "ok " + *answer : "error " + answer.error();
}

// A responder that keeps the one answer it gets; tests wait for it.
class RecordingResponder final : public Responder {
 public:
  void resolve(std::string json) override { settle(CommandAnswer(std::move(json))); }
  void reject(std::string text) override { settle(std::unexpected(std::move(text))); }

  // The answer, waiting up to `limit` for it (a stuck call fails the test instead of hanging).
  CommandAnswer wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (future_.wait_for(limit) != std::future_status::ready) {
      return std::unexpected(std::string("<no answer>"));
    }
    return future_.get();
  }

  [[nodiscard]] int settled_count() const { return settled_; }

 private:
  void settle(CommandAnswer answer) {
    if (settled_++ == 0) promise_.set_value(std::move(answer));
  }

  std::promise<CommandAnswer> promise_;
  std::future<CommandAnswer> future_ = promise_.get_future();
  int settled_ = 0;
};

// An event sink that keeps every event in delivery order.
class RecordingSink final : public EventSink {
 public:
  void deliver(const Event& event) override {
    const std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<Event> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;  // guards events_
  std::vector<Event> events_;
};

}  // namespace tavrix::desktop::testing
