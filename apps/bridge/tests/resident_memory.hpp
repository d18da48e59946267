#pragma once

// The resident memory of a process, from /proc: once, and the largest seen while a watch runs.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <sstream>
#include <string>
#include <thread>

#include "tavrix/testing/processes.hpp"

namespace tavrix::bridge::testing {

// Resident size of process `pid` (this process when 0).
inline std::size_t resident_bytes(pid_t pid = 0) {
  std::istringstream status(tavrix::testing::proc_file(pid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// The largest resident size of process `pid` (this process when 0) seen while it runs.
class PeakWatch {
 public:
  explicit PeakWatch(pid_t pid = 0)
      : thread_([this, pid] {
          while (!done_) {
            peak_ = std::max(peak_.load(), resident_bytes(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  PeakWatch(const PeakWatch&) = delete;
  PeakWatch& operator=(const PeakWatch&) = delete;
  ~PeakWatch() { finish(); }
  std::size_t finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> done_ = false;
  std::atomic<std::size_t> peak_ = 0;
  std::thread thread_;
};

}  // namespace tavrix::bridge::testing
