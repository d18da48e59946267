#pragma once

// Checks on the child processes a test starts, through /proc and the wait calls.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "tavrix/base/files.hpp"

namespace tavrix::testing {

// Polls until the condition holds (a generous limit; no timing is asserted).
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Neither running nor a zombie: the process was reaped.
inline bool gone(pid_t pid) {
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// The text of /proc/PID/<name> ("self" when pid is 0), empty when it cannot be read. Plain reads:
// a process that ends during the read fails it (ESRCH), where a stream would throw.
inline std::string proc_file(pid_t pid, const std::string& name) {
  const std::string process = pid == 0 ? std::string("self") : std::to_string(pid);
  return base::read_text_file("/proc/" + process + "/" + name, 1024 * 1024).value_or("");
}

// The state letter of /proc/PID/stat ('R', 'S', 'Z', ...), '?' when there is none.
inline char process_state(pid_t pid) {
  const std::string stat = proc_file(pid, "stat");
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// Exists and has not ended.
inline bool running(pid_t pid) {
  const char state = process_state(pid);
  return state != '?' && state != 'Z' && state != 'X';
}

// This test program has no child left, running or unreaped.
inline bool no_children() {
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace tavrix::testing
