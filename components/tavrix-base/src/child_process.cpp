// The long-lived child: its handle, the watcher that reaps it as soon as it ends, kill and wait.

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "process_start.hpp"
#include "tavrix/base/process.hpp"

namespace tavrix::base {
namespace {

using detail::Clock;
using detail::decode_status;
using detail::Fd;
using detail::kill_tree;
using detail::poll_timeout;
using detail::process_error;
using detail::reap;
using detail::spawn_child;

// An anonymous in-memory file holding `text`, positioned at its start (close-on-exec; the child
// gets its own copy through dup2).
Result<Fd> memory_file(std::string_view text) {
  Fd fd(::memfd_create("tavrix-stdin", MFD_CLOEXEC));
  if (!fd.open()) return std::unexpected(process_error("cannot create the child's input", errno));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(process_error("cannot write the child's input", errno));
    written += static_cast<std::size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0)
    return std::unexpected(process_error("cannot rewind the child's input", errno));
  return fd;
}

}  // namespace

// The shared part of a child's handle, also seen by its watcher thread.
struct ChildProcess::State {
  pid_t pid = -1;
  int pidfd = -1;    // readable once the child exits; -1 when the kernel offers none
  std::mutex mutex;  // guards finished; every wait for the pid happens under it
  std::optional<ProcessResult> finished;
  std::thread watcher;  // reaps the child as soon as it ends (only with a pid file descriptor)

  // Reaps the child if it has ended (blocking: waits until it has). Under `mutex`.
  void reap_locked(bool block) {
    if (finished) return;
    auto reaped = reap(pid, block);
    if (!reaped) {
      // Reaped elsewhere (for example SIGCHLD ignored by the application): it has ended, with
      // no status to report.
      finished = ProcessResult{};
    } else if (*reaped) {
      ProcessResult result;
      decode_status(**reaped, result);
      finished = result;
    }
  }

  void watch() {
    pollfd fd{pidfd, POLLIN, 0};
    while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
    const std::lock_guard lock(mutex);
    reap_locked(false);
  }
};

Result<ChildProcess> ChildProcess::spawn(const ProcessSpec& spec) {
  Fd input;
  if (spec.stdin_text) input = TAVRIX_TRY(memory_file(*spec.stdin_text));
  auto state = std::make_unique<State>();
  state->pid = TAVRIX_TRY(spawn_child(spec, {input.open() ? input.get() : -1, -1, -1}));
  state->pidfd = open_pidfd(state->pid);
  if (state->pidfd >= 0) {
    try {
      state->watcher = std::thread([watched = state.get()] { watched->watch(); });
    } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): reaped later
      // No thread: the child is reaped when it is next looked at, killed or waited for.
    }
  }
  return ChildProcess(std::move(state));
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

void ChildProcess::release() {
  if (!state_) return;
  kill();
  // The child has ended, so its pid file descriptor is readable and the watcher returns.
  if (state_->watcher.joinable()) state_->watcher.join();
  if (state_->pidfd >= 0) ::close(state_->pidfd);
  state_.reset();
}

pid_t ChildProcess::pid() const {
  return state_ ? state_->pid : -1;
}

bool ChildProcess::running() {
  if (!state_) return false;
  const std::lock_guard lock(state_->mutex);
  state_->reap_locked(false);
  return !state_->finished;
}

void ChildProcess::kill() {
  if (!state_) return;
  const std::lock_guard lock(state_->mutex);
  if (state_->finished) return;
  // Not reaped, so the ids cannot have been reused.
  kill_tree(state_->pid);
  state_->reap_locked(true);
}

std::optional<ProcessResult> ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (!state_) return std::nullopt;
  const std::optional<Clock::time_point> deadline =
      timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    {
      const std::lock_guard lock(state_->mutex);
      state_->reap_locked(!deadline && state_->pidfd < 0);
      if (state_->finished) return state_->finished;
    }
    if (deadline && Clock::now() >= *deadline) return std::nullopt;
    const int ms = poll_timeout(deadline, state_->pidfd >= 0);
    if (state_->pidfd >= 0) {
      pollfd fd{state_->pidfd, POLLIN, 0};
      ::poll(&fd, 1, ms);
    } else {
      ::poll(nullptr, 0, ms);
    }
  }
}

}  // namespace tavrix::base
