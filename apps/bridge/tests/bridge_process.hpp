#pragma once

// Runs a bridge program as a child process with its standard output on a pipe, in a folder and
// environment of the test's choosing, and reads its one "listening" line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;  // NOLINT

namespace tavrix::bridge::testing {

// An environment that keeps a bridge's data, output and home inside `folder`; makes its home.
inline std::vector<std::pair<std::string, std::string>> folder_environment(
    const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder / "home");
  return {{"TAVRIX_DATA_DIR", (folder / "data").string()},
          {"TAVRIX_OUTPUT_DIR", (folder / "output").string()},
          {"HOME", (folder / "home").string()},
          {"XDG_DATA_HOME", (folder / "home" / "share").string()}};
}

class BridgeProcess {
 public:
  // Starts `program` with `args` in `folder`, the environment of this process with `env` added
  // (a variable of `env` replaces an inherited one of the same name).
  BridgeProcess(const std::string& program, const std::vector<std::string>& args,
                const std::filesystem::path& folder,
                const std::vector<std::pair<std::string, std::string>>& env) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      // getenv takes the first of two entries of one name: the test's must be the only one.
      if (std::ranges::any_of(env, [&](const auto& given) { return given.first == name; })) {
        continue;
      }
      env_text.emplace_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int spawned =
        posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (spawned != 0) throw std::runtime_error("posix_spawn failed");
  }
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;
  ~BridgeProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // Standard output up to its first line end (or end of output), waiting up to `limit`.
  std::string first_line(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (stdout_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (read_some(out_, stdout_, 100) == Read::End) break;
    }
    return stdout_.substr(0, stdout_.find('\n'));
  }

  // Port and token from the listening line; false when the line is not the expected one.
  bool parse_listening_line() {
    static const std::regex kLine(
        R"(tavrix-bridge listening on http://127\.0\.0\.1:([0-9]+)/#token=([0-9a-f]{64}))");
    std::smatch match;
    const std::string line = first_line();
    if (!std::regex_match(line, match, kLine)) return false;
    port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
    token_ = match[2];
    return true;
  }

  void signal(int number) { ::kill(pid_, number); }

  // Waits for the exit up to `limit`: the wait status, or nothing when it is still running.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

  // Everything the program wrote to standard output and error so far (waits for their end).
  std::string all_stdout() {
    while (read_some(out_, stdout_, 1000) == Read::Data) {
    }
    return stdout_;
  }
  std::string all_stderr() {
    while (read_some(err_, stderr_, 1000) == Read::Data) {
    }
    return stderr_;
  }

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& token() const { return token_; }

 private:
  enum class Read { Data, Nothing, End };

  // Appends what the pipe holds within `timeout_ms`.
  static Read read_some(int fd, std::string& into, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return Read::Nothing;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) return Read::End;
    into.append(buffer, static_cast<std::size_t>(n));
    return Read::Data;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string stdout_;
  std::string stderr_;
  std::optional<int> status_;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace tavrix::bridge::testing
