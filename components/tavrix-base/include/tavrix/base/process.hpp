#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrix/base/result.hpp"

namespace tavrix::base {

// What becomes of a child when the process that started it ends.
enum class OnParentExit {
  Continue,  // it lives on (reparented), as any child does
  // The kernel sends it SIGKILL as soon as this process ends, however it ends (SIGKILL and
  // crashes included). Such children are started by fork and exec on one thread that lives as
  // long as the process (the parent-death signal follows the starting thread, not the process),
  // so the caller's thread may end at any time.
  Kill,
};

// What to run. The program is executed directly, never through a shell and never searched for
// on PATH: argv[0] is `program` and `args` follow it. A relative program path is taken from the
// caller's current folder (not from `working_dir`). Texts holding a NUL byte, and environment
// names that are empty or hold "=", are refused with InvalidInput.
struct ProcessSpec {
  std::string program{};
  std::vector<std::string> args{};  // the arguments after argv[0]
  // Written to the child's standard input, which is then closed. Without it stdin is /dev/null.
  std::optional<std::string> stdin_text{};
  // Environment variables to set (or override) in the child's inherited environment.
  std::vector<std::pair<std::string, std::string>> env{};
  // The folder the child starts in. Without it, the folder that holds the program: never the
  // caller's current folder, which is wherever the user started the application (a download
  // folder, an unpacked archive) and which programs search for code to load. Relative paths in
  // `args` are therefore read from that folder, not from the caller's: pass absolute ones.
  std::optional<std::filesystem::path> working_dir{};
  // Killed with SIGKILL when it runs longer; nullopt waits indefinitely. The child runs in its
  // own process group, and the whole group is killed, so helpers it started die with it.
  std::optional<std::chrono::milliseconds> timeout{};
  // Captured bytes per stream; output beyond it is read and discarded.
  std::size_t max_output_bytes = 16 * 1024 * 1024;
  OnParentExit on_parent_exit = OnParentExit::Continue;
  // Variables removed from the child's inherited environment (names as for `env`; a name also
  // in `env` is set).
  std::vector<std::string> env_unset{};
};

// Makes a program that loads code by itself (llama-server and whisper-cli: ggml's backends and
// the libraries beside them) load it only from its own folder: the dynamic loader's library path
// is that folder alone, and GGML_BACKEND_PATH, which names one more backend library to load from
// anywhere, is removed. With the working folder left at its default (the program's folder), the
// folders ggml searches for backends (the program's folder and the current one) are both its own.
void load_code_only_from_own_folder(ProcessSpec& spec);

// A path as an argument of a child program: made absolute against the caller's current folder
// (the child starts in another one); as it stands when that folder cannot be read.
std::string path_argument(const std::filesystem::path& path);

// How a finished child ended. Output is decoded leniently (invalid UTF-8 replaced).
struct ProcessResult {
  std::optional<int> exit_code{};    // set when the child exited
  std::optional<int> term_signal{};  // set when a signal ended it
  bool timed_out = false;
  std::string stdout_text{};
  std::string stderr_text{};
  // True when the stream produced more than max_output_bytes (the rest was discarded).
  bool stdout_truncated = false;
  bool stderr_truncated = false;

  [[nodiscard]] bool success() const { return exit_code == 0; }
};

// The seam through which components run programs; tests substitute a recording runner where
// the real program cannot run here. Implementations are safe to call from any thread.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs to completion (or time-out). Fails with NotFound when the program (or the working
  // folder) does not exist, Process when it is not executable or cannot be started or waited
  // for, and InvalidInput for a malformed spec. A time-out is not a failure (timed_out is set).
  // A start failure carries the system's error code (sys_errno(); start_error_text).
  virtual Result<ProcessResult> run(const ProcessSpec& spec) = 0;
};

// How a program that could not be started is reported to users: the operating system's text
// (os_error_text), e.g. "Permission denied (os error 13)" for a file without its run bit or
// "No such file or directory (os error 2)" for a missing one; the runner's own message when the
// failure carries no system error code (a malformed spec).
std::string start_error_text(const Error& error);

// A descriptor that becomes readable when process `pid` ends (close-on-exec), or -1 (errno set)
// when the process is gone or the kernel gives none.
int open_pidfd(pid_t pid);

// `program`'s path as the kernel names a running program (/proc/PID/exe): absolute, links
// resolved; `program` as it stands when it cannot be resolved.
std::string canonical_program_path(const std::filesystem::path& program);

// A process id as this program writes it in names and files: decimal digits, no sign, no
// leading zero, from 1 to the largest pid_t; nothing for any other text.
std::optional<pid_t> parse_process_id(std::string_view digits);

// Runs real programs with posix_spawn. Standard input is written while standard output and
// error are read, so neither side can block the other. The run returns once the child has
// ended, even if a program it started in the background still holds its output open. Every
// descriptor other than the three standard ones is closed in the child, and a child that closes
// its input early does not raise SIGPIPE in the caller.
class SystemProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessResult> run(const ProcessSpec& spec) override;
};

// The process-wide real runner.
std::shared_ptr<ProcessRunner> system_process_runner();

// A long-lived child (a server, a speech): started with stdout and stderr on /dev/null (the
// ProcessSpec's timeout and max_output_bytes are not used) in its own process group. Its stdin is
// /dev/null, or, with stdin_text, an anonymous in-memory file holding that text, so starting never
// waits for the child to read (however long the text) and the child sees end of file after it.
// It is reaped as soon as it ends (a watcher thread per child waits for its exit), so it never
// stays a zombie while its handle is kept; killed (SIGKILL, the whole group) and reaped on
// destruction. Move-only. One object is not safe for concurrent calls: guard it with the owner's
// lock.
class ChildProcess {
 public:
  // Starts the program; fails as ProcessRunner::run does before anything runs.
  static Result<ChildProcess> spawn(const ProcessSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The process id; -1 for a moved-from handle. Once running() is false the id may belong to
  // another process: never signal it from outside.
  [[nodiscard]] pid_t pid() const;
  // True while the child has not ended (an ended child is reaped here if the watcher has not
  // done so yet).
  bool running();
  // Sends SIGKILL (if still running) and reaps.
  void kill();
  // Waits for exit up to `timeout` (forever when nullopt); nullopt when it did not exit in time.
  std::optional<ProcessResult> wait(std::optional<std::chrono::milliseconds> timeout);

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  void release();

  std::unique_ptr<State> state_;
};

}  // namespace tavrix::base
