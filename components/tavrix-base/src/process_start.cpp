// Starting a child: posix_spawn, or fork and exec on the one starter thread for a child that
// dies with this process; killing and reaping it.

#include "process_start.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "tavrix/base/scope_guard.hpp"

extern char** environ;

namespace tavrix::base::detail {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

std::string errno_text(int code) {
  return std::generic_category().message(code);
}

}  // namespace

Error process_error(const std::string& what, int code) {
  return Error(ErrorKind::Process, what + ": " + errno_text(code), code);
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(process_error("cannot create a pipe", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

namespace {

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

bool valid_variable_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && !has_nul(name);
}

// The caller's environment without the ProcessSpec's removed variables, with its variables set
// or replaced.
Result<CStrings> build_envp(const ProcessSpec& spec) {
  for (const auto& [name, value] : spec.env) {
    if (!valid_variable_name(name)) {
      return std::unexpected(invalid("invalid environment variable name"));
    }
    if (has_nul(value)) return std::unexpected(invalid("environment value holds a NUL byte"));
  }
  if (!std::ranges::all_of(spec.env_unset, valid_variable_name)) {
    return std::unexpected(invalid("invalid environment variable name"));
  }
  CStrings envp;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(spec.env.begin(), spec.env.end(),
                                      [&](const auto& kv) { return kv.first == name; }) ||
                          std::ranges::find(spec.env_unset, name) != spec.env_unset.end();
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
  std::string working_dir;  // ProcessSpec::working_dir, else the folder that holds `exe`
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
    launch.working_dir = spec.working_dir->string();
  } else {
    // `exe` is absolute, so it has a parent (the root at least).
    launch.working_dir = std::filesystem::path(launch.exe).parent_path().string();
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
  if (rc == 0) rc = ::posix_spawn_file_actions_addchdir_np(&actions, launch.working_dir.c_str());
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
  if (::chdir(working_dir) != 0) fail(errno);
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
  const char* working_dir = launch.working_dir.c_str();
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

}  // namespace

Result<pid_t> spawn_child(const ProcessSpec& spec, const std::array<int, 3>& stdio) {
  Launch launch = TAVRIX_TRY(prepare_launch(spec));
  if (spec.on_parent_exit == OnParentExit::Kill) return fork_child(spec, launch, stdio);
  return posix_spawn_child(spec, launch, stdio);
}

void kill_tree(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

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

int poll_timeout(std::optional<Clock::time_point> deadline, bool exit_pollable) {
  long long ms = -1;
  if (deadline) {
    const auto left = *deadline - Clock::now();
    ms = std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }
  if (!exit_pollable && (ms < 0 || ms > kExitTickMs)) ms = kExitTickMs;
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

}  // namespace tavrix::base::detail
