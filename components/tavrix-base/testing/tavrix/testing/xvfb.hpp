#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <string>

extern char** environ;

namespace tavrix::testing {

// A private X server (Xvfb) for one test, on a display number it picks itself (-displayfd), so
// tests running at the same time never collide. Ended and reaped when the object goes away.
class Xvfb {
 public:
  Xvfb() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::array<const char*, 10> argv{"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten",
                                     "tcp",           "-screen",    "0", "640x480x24",
                                     "-noreset",      nullptr};
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr,
                                 const_cast<char* const*>(argv.data()), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start /usr/bin/Xvfb");
    }
    // The server writes its display number and a newline once it accepts connections.
    std::string number;
    pollfd ready{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && ::poll(&ready, 1, 20000) > 0) {
      std::array<char, 32> chunk{};
      const ssize_t got = ::read(fds[0], chunk.data(), chunk.size());
      if (got <= 0) break;
      number.append(chunk.data(), static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      stop();
      throw std::runtime_error("Xvfb did not report its display");
    }
    display_ = ":" + number.substr(0, number.find('\n'));
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() { stop(); }

  // The DISPLAY value, e.g. ":3".
  [[nodiscard]] const std::string& display() const { return display_; }

  // Ends the server now (a display that was there and is gone).
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace tavrix::testing
