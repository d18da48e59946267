#pragma once

// A test's helper thread that is joined on every way out of the scope that started it. A failed
// ASSERT returns from the test early; a std::thread still joinable then ends the whole program
// (std::terminate), taking down every later test and leaving whatever the test started (a
// server, a program) running.

#include <functional>
#include <thread>
#include <utility>

namespace tavrix::testing {

class ScopedThread {
 public:
  // Starts `body` at once. `unblock`, when given, is what lets `body` end early (release a
  // stalled server, close a channel, withdraw a wish); the destructor runs it before joining a
  // thread that was not joined yet.
  explicit ScopedThread(std::function<void()> body, std::function<void()> unblock = {})
      : unblock_(std::move(unblock)), thread_(std::move(body)) {}
  ScopedThread(const ScopedThread&) = delete;
  ScopedThread& operator=(const ScopedThread&) = delete;
  ~ScopedThread() {
    if (!thread_.joinable()) return;
    if (unblock_) unblock_();
    thread_.join();
  }

  // Waits for the thread on the test's ordinary path (without `unblock`). Once only.
  void join() { thread_.join(); }

 private:
  std::function<void()> unblock_;
  std::thread thread_;
};

}  // namespace tavrix::testing
