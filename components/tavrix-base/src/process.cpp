#include "tavrix/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>

#include "process_start.hpp"
#include "tavrix/base/unicode.hpp"

namespace tavrix::base {
namespace {

using detail::Clock;
using detail::decode_status;
using detail::Fd;
using detail::kill_tree;
using detail::make_pipe;
using detail::Pipe;
using detail::poll_timeout;
using detail::process_error;
using detail::reap;
using detail::spawn_child;

constexpr std::size_t kIoChunk = 64 * 1024;
// Reads taken from a pipe after the child has ended; bounds the drain when a program it left
// behind keeps writing.
constexpr int kMaxDrainReads = 256;

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// write() that cannot raise SIGPIPE in this process: SIGPIPE is blocked in this thread for the
// call and a SIGPIPE it caused is consumed, leaving the process-wide disposition untouched.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigset_t old_mask;
  ::sigemptyset(&pipe_set);
  ::sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigset_t pending;
  ::sigpending(&pending);
  const bool already_pending = ::sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !already_pending) {
    const timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

// One captured output stream.
struct Capture {
  Fd fd;
  std::string data;
  std::size_t cap = 0;
  bool truncated = false;

  // Reads once: true when bytes came; closes the descriptor at end of file or on a read error.
  bool read_some(char* buffer) {
    const ssize_t n = ::read(fd.get(), buffer, kIoChunk);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      const std::size_t room = cap > data.size() ? cap - data.size() : 0;
      data.append(buffer, std::min(room, got));
      truncated = truncated || got > room;
      return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) fd.reset();
    return false;
  }

  // After the child has ended: takes what is left in the pipe without waiting for end of file
  // (a program it left behind may hold the pipe open).
  void drain(char* buffer) {
    for (int i = 0; i < kMaxDrainReads && fd.open() && read_some(buffer); ++i) {
    }
    fd.reset();
  }
};

}  // namespace

Result<ProcessResult> SystemProcessRunner::run(const ProcessSpec& spec) {
  std::optional<Pipe> in_pipe;
  if (spec.stdin_text) in_pipe = TAVRIX_TRY(make_pipe());
  Pipe out_pipe = TAVRIX_TRY(make_pipe());
  Pipe err_pipe = TAVRIX_TRY(make_pipe());

  const std::array<int, 3> stdio{in_pipe ? in_pipe->read.get() : -1, out_pipe.write.get(),
                                 err_pipe.write.get()};
  const pid_t pid = TAVRIX_TRY(spawn_child(spec, stdio));
  const std::optional<Clock::time_point> deadline =
      spec.timeout ? std::optional(Clock::now() + *spec.timeout) : std::nullopt;

  // The parent keeps only its own ends, so end of file arrives when the child closes its side.
  Fd stdin_fd;
  if (in_pipe) {
    in_pipe->read.reset();
    stdin_fd = std::move(in_pipe->write);
    set_nonblocking(stdin_fd.get());
  }
  out_pipe.write.reset();
  err_pipe.write.reset();
  Capture out{std::move(out_pipe.read), {}, spec.max_output_bytes, false};
  Capture err{std::move(err_pipe.read), {}, spec.max_output_bytes, false};
  set_nonblocking(out.fd.get());
  set_nonblocking(err.fd.get());
  const Fd pidfd(open_pidfd(pid));

  const std::string_view input = spec.stdin_text ? std::string_view(*spec.stdin_text) : "";
  std::size_t written = 0;
  if (stdin_fd.open() && input.empty()) stdin_fd.reset();

  std::vector<char> buffer(kIoChunk);
  std::optional<int> status;
  bool timed_out = false;
  while (!status) {
    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    const auto add = [&](int fd, short events) -> int {
      if (fd < 0) return -1;
      fds[count] = pollfd{fd, events, 0};
      return static_cast<int>(count++);
    };
    const int in_slot = add(stdin_fd.get(), POLLOUT);
    const int out_slot = add(out.fd.get(), POLLIN);
    const int err_slot = add(err.fd.get(), POLLIN);
    const int pid_slot = add(pidfd.get(), POLLIN);

    if (count == 0 && !deadline) {
      status = TAVRIX_TRY(reap(pid, true));  // nothing to pump and no clock: just wait
      break;
    }
    const int rc = ::poll(fds.data(), count, poll_timeout(deadline, pidfd.open()));
    if (rc < 0 && errno != EINTR) {
      const int code = errno;
      kill_tree(pid);
      (void)reap(pid, true);
      return std::unexpected(process_error("cannot watch the child", code));
    }
    const auto ready = [&](int slot) {
      return slot >= 0 && fds[static_cast<std::size_t>(slot)].revents != 0;
    };

    if (ready(in_slot)) {
      const std::size_t size = std::min(kIoChunk, input.size() - written);
      const ssize_t n = write_without_sigpipe(stdin_fd.get(), input.data() + written, size);
      if (n > 0) written += static_cast<std::size_t>(n);
      // EPIPE: the child closed its input early; the rest of the text is not wanted.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) stdin_fd.reset();
    }
    if (ready(out_slot)) out.read_some(buffer.data());
    if (ready(err_slot)) err.read_some(buffer.data());

    if (!pidfd.open() || ready(pid_slot)) status = TAVRIX_TRY(reap(pid, false));
    if (!status && deadline && Clock::now() >= *deadline) {
      kill_tree(pid);
      timed_out = true;
      status = TAVRIX_TRY(reap(pid, true));
    }
  }

  stdin_fd.reset();
  out.drain(buffer.data());
  err.drain(buffer.data());

  ProcessResult result;
  decode_status(*status, result);
  result.timed_out = timed_out;
  result.stdout_text = sanitize_utf8(out.data);
  result.stderr_text = sanitize_utf8(err.data);
  result.stdout_truncated = out.truncated;
  result.stderr_truncated = err.truncated;
  return result;
}

std::shared_ptr<ProcessRunner> system_process_runner() {
  static const std::shared_ptr<ProcessRunner> runner = std::make_shared<SystemProcessRunner>();
  return runner;
}

std::string start_error_text(const Error& error) {
  return error.sys_errno() != 0 ? os_error_text(error.sys_errno()) : error.message();
}

// Called directly: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

std::string canonical_program_path(const std::filesystem::path& program) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(program, ec);
  return ec ? program.string() : resolved.string();
}

void load_code_only_from_own_folder(ProcessSpec& spec) {
  // Named as the runner finds the program: a relative path from the caller's folder.
  const std::filesystem::path program = path_argument(spec.program);
  std::erase_if(spec.env, [](const auto& entry) { return entry.first == "LD_LIBRARY_PATH"; });
  if (program.has_parent_path()) {
    spec.env.emplace_back("LD_LIBRARY_PATH", program.parent_path().string());
  } else {
    spec.env_unset.emplace_back("LD_LIBRARY_PATH");
  }
  spec.env_unset.emplace_back("GGML_BACKEND_PATH");
}

std::string path_argument(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path made = std::filesystem::absolute(path, ec);
  return ec ? path.string() : made.string();
}

std::optional<pid_t> parse_process_id(std::string_view digits) {
  if (digits.empty() || digits.size() > 10 || digits.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace tavrix::base
