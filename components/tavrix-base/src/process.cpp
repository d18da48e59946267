#include "tavrix/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <string_view>
#include <system_error>
#include <thread>

#include "tavrix/base/scope_guard.hpp"
#include "tavrix/base/unicode.hpp"

extern char** environ;

namespace tavrix::base {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kIoChunk = 64 * 1024;
// How often the exit is checked when the kernel gives no pid file descriptor.
constexpr int kExitTickMs = 20;
// Reads taken from a pipe after the child has ended; bounds the drain when a program it left
// behind keeps writing.
constexpr int kMaxDrainReads = 256;

std::string errno_text(int code) {
  return std::generic_category().message(code);
}

Error process_error(const std::string& what, int code) {
  return Error(ErrorKind::Process, what + ": " + errno_text(code), code);
}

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
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A pipe; both ends close-on-exec, so no other child inherits them.
struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(process_error("cannot create a pipe", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

Error invalid(std::string message) {
  return Error(ErrorKind::InvalidInput, std::move(message));
}

// The file to execute: the program path made absolute against the caller's folder (the child
// changes folder before exec), checked to exist and be executable.
Result<std::string> resolve_program(const std::string& program) {
  if (program.empty())
    return std::unexpected(Error(ErrorKind::NotFound, "program not found: (empty)", ENOENT));
  if (has_nul(program)) return std::unexpected(invalid("program path holds a NUL byte"));
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(program, ec);
  if (ec) return std::unexpected(process_error("cannot resolve program " + program, ec.value()));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR) {
      return std::unexpected(Error(ErrorKind::NotFound, "program not found: " + program, code));
    }
    return std::unexpected(process_error("cannot start " + program, code));
  }
  if (S_ISDIR(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    // What execve would answer: EACCES for a folder, else the access check's own code.
    const int code = S_ISDIR(st.st_mode) ? EACCES : errno;
    return std::unexpected(
        Error(ErrorKind::Process, "program is not executable: " + program, code));
  }
  return path.string();
}

// NUL-terminated pointer vector over owned strings.
struct CStrings {
  std::vector<std::string> storage;
  std::vector<char*> pointers;

  char* const* finish() {
    pointers.clear();
    for (auto& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers.data();
  }
};

Result<CStrings> build_argv(const ProcessSpec& spec) {
  CStrings argv;
  argv.storage.push_back(spec.program);
  for (const auto& arg : spec.args) {
    if (has_nul(arg)) return std::unexpected(invalid("argument holds a NUL byte"));
    argv.storage.push_back(arg);
  }
  return argv;
}

// The caller's environment with the ProcessSpec's variables set or replaced.
Result<CStrings> build_envp(const ProcessSpec& spec) {
  for (const auto& [name, value] : spec.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
      return std::unexpected(invalid("invalid environment variable name"));
    }
    if (has_nul(value)) return std::unexpected(invalid("environment value holds a NUL byte"));
  }
  CStrings envp;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(spec.env.begin(), spec.env.end(),
                                      [&](const auto& kv) { return kv.first == name; });
    if (!replaced) envp.storage.emplace_back(text);
  }
  for (const auto& [name, value] : spec.env) {
    std::string entry = name;
    entry += '=';
    entry += value;
    envp.storage.push_back(std::move(entry));
  }
  return envp;
}

// The parts of a start that are built before anything runs.
struct Launch {
  std::string exe;
  CStrings argv;
  CStrings envp;
};

Result<Launch> prepare_launch(const ProcessSpec& spec) {
  // One step per statement: a failure inside a braced initialiser would skip the destructors of
  // the members built before it.
  Launch launch;
  launch.exe = TAVRIX_TRY(resolve_program(spec.program));
  launch.argv = TAVRIX_TRY(build_argv(spec));
  launch.envp = TAVRIX_TRY(build_envp(spec));
  if (spec.working_dir) {
    if (has_nul(spec.working_dir->native()))
      return std::unexpected(invalid("working folder holds a NUL byte"));
    std::error_code ec;
    if (!std::filesystem::is_directory(*spec.working_dir, ec)) {
      return std::unexpected(Error(
          ErrorKind::NotFound, "working folder not found: " + spec.working_dir->string(), ENOENT));
    }
  }
  return launch;
}

// posix_spawn with the given child-side descriptors for fds 0, 1 and 2 (-1 means /dev/null).
Result<pid_t> posix_spawn_child(const ProcessSpec& spec, Launch& launch,
                                const std::array<int, 3>& stdio) {
  posix_spawn_file_actions_t actions;
  if (const int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    return std::unexpected(process_error("cannot start " + spec.program, rc));
  }
  ScopeGuard destroy_actions([&] { ::posix_spawn_file_actions_destroy(&actions); });
  posix_spawnattr_t attr;
  if (const int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    return std::unexpected(process_error("cannot start " + spec.program, rc));
  }
  ScopeGuard destroy_attr([&] { ::posix_spawnattr_destroy(&attr); });

  int rc = 0;
  for (int target = 0; target < 3 && rc == 0; ++target) {
    const int source = stdio[static_cast<std::size_t>(target)];
    rc = source >= 0 ? ::posix_spawn_file_actions_adddup2(&actions, source, target)
                     : ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                                          target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (rc == 0 && spec.working_dir) {
    rc = ::posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir->c_str());
  }
  // Whatever another thread opened without O_CLOEXEC must not leak into the child either.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t empty_mask;
  sigset_t all_signals;
  ::sigemptyset(&empty_mask);
  ::sigfillset(&all_signals);
  ::sigdelset(&all_signals, SIGKILL);
  ::sigdelset(&all_signals, SIGSTOP);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &empty_mask);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all_signals);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr, 0);
  if (rc != 0) return std::unexpected(process_error("cannot start " + spec.program, rc));

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, launch.exe.c_str(), &actions, &attr, launch.argv.finish(),
                     launch.envp.finish());
  if (rc != 0) return std::unexpected(process_error("cannot start " + spec.program, rc));
  return pid;
}

// The child's side of a fork start: only system calls from here to exec (the parent may have
// had other threads, so nothing may allocate or take a lock). A failure is written to `report`
// as the errno value and ends the child with status 127; a successful exec closes `report`.
[[noreturn]] void exec_forked_child(const char* exe, char* const* argv, char* const* envp,
                                    const std::array<int, 3>& stdio, const char* working_dir,
                                    pid_t parent, int report) {
  const auto fail = [report](int code) {
    while (::write(report, &code, sizeof code) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  // The starting thread lives as long as the process, so this fires when the process ends.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);  // the parent ended before the signal was armed
  if (::setpgid(0, 0) != 0) fail(errno);
  // Default dispositions (an ignored signal would stay ignored across exec), then an empty mask,
  // as posix_spawn's SETSIGDEF and SETSIGMASK give. All signals are blocked until then: the
  // starting thread blocks them.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &default_action, nullptr);
  }
  sigset_t empty_mask;
  ::sigemptyset(&empty_mask);
  ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);

  // The sources are first moved above the standard descriptors, so no dup2 overwrites another.
  std::array<int, 3> moved{};
  for (int target = 0; target < 3; ++target) {
    const int source = stdio[static_cast<std::size_t>(target)];
    const int fd = source >= 0
                       ? ::fcntl(source, F_DUPFD_CLOEXEC, 3)
                       : ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) fail(errno);
    moved[static_cast<std::size_t>(target)] = fd;
  }
  for (int target = 0; target < 3; ++target) {
    if (::dup2(moved[static_cast<std::size_t>(target)], target) < 0) fail(errno);
  }
  if (working_dir != nullptr && ::chdir(working_dir) != 0) fail(errno);
  // Everything but the standard descriptors and the report closes; the report closes at exec.
  if (report > 3) (void)::close_range(3, static_cast<unsigned>(report) - 1, 0);
  (void)::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
  ::execve(exe, argv, envp);
  fail(errno);
  ::_exit(127);  // not reached
}

// The one thread that starts children with a parent-death signal. The kernel sends that signal
// when the thread that forked the child ends, so the starts are made here, on a thread that is
// never stopped, and not on the caller's (a worker or a short-lived task). It blocks every
// signal, so none is handled between a fork and the child's exec. Never destroyed: the process
// may end while it waits.
class Starter {
 public:
  // The process's starter, made on first use (anew in a child made by fork, which has none of
  // its parent's threads); null when no thread could be made.
  static Starter* get() {
    static std::mutex made_mutex;
    static Starter* made = nullptr;
    static pid_t made_in = -1;
    const std::lock_guard lock(made_mutex);
    if (made == nullptr || made_in != ::getpid()) {
      auto* starter = new Starter();  // never deleted (see above)
      if (!starter->start()) {
        delete starter;
        return nullptr;
      }
      made = starter;
      made_in = ::getpid();
    }
    return made;
  }

  // Runs `job` on the starter's thread and returns its result.
  Result<pid_t> run(const std::function<Result<pid_t>()>& job) {
    std::packaged_task<Result<pid_t>()> task(job);
    std::future<Result<pid_t>> result = task.get_future();
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  Starter() = default;

  bool start() {
    try {
      std::thread([this] { serve(); }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  [[noreturn]] void serve() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::packaged_task<Result<pid_t>()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;  // guards jobs_
  std::condition_variable ready_;
  std::deque<std::packaged_task<Result<pid_t>()>> jobs_;
};

// fork and exec on the starter's thread, with the parent-death signal armed in the child.
Result<pid_t> fork_child(const ProcessSpec& spec, Launch& launch, const std::array<int, 3>& stdio) {
  Starter* starter = Starter::get();
  if (starter == nullptr) {
    return std::unexpected(process_error("cannot start " + spec.program, EAGAIN));
  }
  char* const* argv = launch.argv.finish();
  char* const* envp = launch.envp.finish();
  const char* working_dir = spec.working_dir ? spec.working_dir->c_str() : nullptr;
  return starter->run([&]() -> Result<pid_t> {
    Pipe report = TAVRIX_TRY(make_pipe());
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(process_error("cannot start " + spec.program, errno));
    if (pid == 0) {
      exec_forked_child(launch.exe.c_str(), argv, envp, stdio, working_dir, parent,
                        report.write.get());
    }
    report.write.reset();
    int code = 0;
    ssize_t got = 0;
    do {
      got = ::read(report.read.get(), &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return pid;  // the report closed at exec
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof code)) code = EIO;
    return std::unexpected(process_error("cannot start " + spec.program, code));
  });
}

// Starts the child with the given child-side descriptors for fds 0, 1 and 2 (-1 means
// /dev/null). The child gets default signal dispositions, an empty signal mask and its own
// process group.
Result<pid_t> spawn_child(const ProcessSpec& spec, const std::array<int, 3>& stdio) {
  Launch launch = TAVRIX_TRY(prepare_launch(spec));
  if (spec.on_parent_exit == OnParentExit::Kill) return fork_child(spec, launch, stdio);
  return posix_spawn_child(spec, launch, stdio);
}

// Kills the child's process group and the child itself (in case it left the group). Only
// called while the child is not yet reaped, so the ids cannot have been reused.
void kill_tree(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// waitpid on our own child. Returns the raw status, nullopt when `block` is false and it still
// runs, or an error when it cannot be waited for (ECHILD: someone else reaped it).
Result<std::optional<int>> reap(pid_t pid, bool block) {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (got == pid) return std::optional<int>(status);
    if (got == 0) return std::optional<int>();
    if (errno != EINTR) return std::unexpected(process_error("cannot wait for the child", errno));
  }
}

void decode_status(int status, ProcessResult& result) {
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
}

// A descriptor that becomes readable when the child exits (close-on-exec), or -1 on kernels
// without it. Called directly: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Milliseconds for poll(): until the deadline (rounded up), -1 for none, and at most the exit
// tick when the exit is not signalled through a pid file descriptor.
int poll_timeout(std::optional<Clock::time_point> deadline, bool exit_pollable) {
  long long ms = -1;
  if (deadline) {
    const auto left = *deadline - Clock::now();
    ms = std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }
  if (!exit_pollable && (ms < 0 || ms > kExitTickMs)) ms = kExitTickMs;
  return static_cast<int>(std::min<long long>(ms, 60'000));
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

Result<ProcessResult> RecordingProcessRunner::run(const ProcessSpec& spec) {
  std::lock_guard lock(mutex_);
  calls_.push_back(spec);
  if (queued_.empty()) return default_result_;
  Result<ProcessResult> next = std::move(queued_.front());
  queued_.erase(queued_.begin());
  return next;
}

void RecordingProcessRunner::push_result(Result<ProcessResult> result) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(result));
}

void RecordingProcessRunner::set_default_result(ProcessResult result) {
  std::lock_guard lock(mutex_);
  default_result_ = std::move(result);
}

std::vector<ProcessSpec> RecordingProcessRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::string start_error_text(const Error& error) {
  return error.sys_errno() != 0 ? os_error_text(error.sys_errno()) : error.message();
}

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
    } catch (const std::system_error&) {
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
