#pragma once

// A process runner for tests: records every ProcessSpec it is asked to run and answers from a queue
// of scripted results (or a default result), running nothing.

#include <mutex>
#include <utility>
#include <vector>

#include "tavrix/base/process.hpp"

namespace tavrix::testing {

class RecordingProcessRunner final : public base::ProcessRunner {
 public:
  base::Result<base::ProcessResult> run(const base::ProcessSpec& spec) override {
    const std::lock_guard lock(mutex_);
    calls_.push_back(spec);
    if (queued_.empty()) return default_result_;
    base::Result<base::ProcessResult> next = std::move(queued_.front());
    queued_.erase(queued_.begin());
    return next;
  }

  // The next run answers `result` (runs answer in the order pushed).
  void push_result(base::Result<base::ProcessResult> result) {
    const std::lock_guard lock(mutex_);
    queued_.push_back(std::move(result));
  }
  // What a run answers once the queue is empty (exit code 0 and no output at first).
  void set_default_result(base::ProcessResult result) {
    const std::lock_guard lock(mutex_);
    default_result_ = std::move(result);
  }
  [[nodiscard]] std::vector<base::ProcessSpec> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::vector<base::ProcessSpec> calls_;
  std::vector<base::Result<base::ProcessResult>> queued_;
  base::ProcessResult default_result_{.exit_code = 0};
};

}  // namespace tavrix::testing
