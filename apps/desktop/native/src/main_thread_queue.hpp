#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tavrix::desktop {

// Hands jobs from any thread to the main loop, which runs them in the order they were posted.
// Answers to the page and events share one queue, so the page sees them in the order the workers
// produced them.
class MainThreadQueue : public std::enable_shared_from_this<MainThreadQueue> {
 public:
  static std::shared_ptr<MainThreadQueue> create();

  // Queues `job` for the default main context. Any thread; never blocks on the main loop.
  void post(std::function<void()> job);

 private:
  MainThreadQueue() = default;
  static int drain(void* self);

  std::mutex mutex_;  // guards jobs_ and scheduled_
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
};

}  // namespace tavrix::desktop
