#pragma once

// Holds the first device call of a test open until the test lets it go, so the test can act
// while a request is in the middle of its steps. Later calls pass at once.

#include <condition_variable>
#include <functional>
#include <mutex>

namespace tavrix::agent::fakes {

class FirstCallHold {
 public:
  FirstCallHold() = default;
  FirstCallHold(const FirstCallHold&) = delete;
  FirstCallHold& operator=(const FirstCallHold&) = delete;
  // A held call is let go at the latest here.
  ~FirstCallHold() { release(); }

  // For FakeDeviceActions::during_call. The hold must outlive the fake's calls.
  std::function<void()> hook() {
    return [this] {
      std::unique_lock lock(mutex_);
      if (entered_) return;
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    };
  }

  // Waits until the first call is inside the hold.
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }

  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards entered_, released_
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

}  // namespace tavrix::agent::fakes
