#pragma once

// What the process runner and the long-lived child share: owned descriptors, starting a child
// (posix_spawn, or fork and exec on the starter thread for a child that dies with this process),
// killing, reaping and waiting. Private to tavrix-base.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "tavrix/base/process.hpp"

namespace tavrix::base::detail {

using Clock = std::chrono::steady_clock;

// How often the exit is checked when the kernel gives no pid file descriptor.
inline constexpr int kExitTickMs = 20;

// "<what>: <the system's text>", kind Process, with the code.
Error process_error(const std::string& what, int code);

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool open() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// A pipe; both ends close-on-exec, so no other child inherits them.
struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe();

// Starts the child with the given child-side descriptors for fds 0, 1 and 2 (-1 means
// /dev/null). The child gets default signal dispositions, an empty signal mask and its own
// process group; with OnParentExit::Kill it is forked on the starter thread with the
// parent-death signal armed. Fails as ProcessRunner::run does before anything runs.
Result<pid_t> spawn_child(const ProcessSpec& spec, const std::array<int, 3>& stdio);

// Kills the child's process group and the child itself (in case it left the group). Only
// called while the child is not yet reaped, so the ids cannot have been reused.
void kill_tree(pid_t pid);

// waitpid on our own child. Returns the raw status, nullopt when `block` is false and it still
// runs, or an error when it cannot be waited for (ECHILD: someone else reaped it).
Result<std::optional<int>> reap(pid_t pid, bool block);

void decode_status(int status, ProcessResult& result);

// Milliseconds for poll(): until the deadline (rounded up), -1 for none, and at most the exit
// tick when the exit is not signalled through a pid file descriptor.
int poll_timeout(std::optional<Clock::time_point> deadline, bool exit_pollable);

}  // namespace tavrix::base::detail
