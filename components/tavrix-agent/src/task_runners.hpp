#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tavrix::agent {

// The threads of the background tasks. Each job runs on a thread of its own, started at once
// (no queue, no limit); the threads are kept, not detached, so an owner can wait for every job
// before it releases what the jobs use. Threads whose job has ended are joined when the next job
// starts and when the owner waits.
//
// Thread-safe. The destructor waits for every job without a limit.
class TaskRunners {
 public:
  TaskRunners() = default;
  TaskRunners(const TaskRunners&) = delete;
  TaskRunners& operator=(const TaskRunners&) = delete;
  ~TaskRunners();

  // Starts `job` on a new thread; an exception that leaves the job ends it silently. False, with
  // nothing started, when the system gives no thread.
  bool start(std::function<void()> job);

  // Waits until every job started so far has ended, at most `limit` when one is given, and joins
  // the threads whose job has ended. Whether no job is left running.
  bool join_all(std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // How many jobs are running now.
  [[nodiscard]] std::size_t running() const;

 private:
  // Joins the threads of ended jobs; `lock` holds mutex_ and is released while joining.
  void reap(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;      // guards threads_, ended_, next_id_
  std::condition_variable done_;  // a job has ended
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> ended_;  // ids whose job has returned; their threads end at once
  std::uint64_t next_id_ = 0;
};

}  // namespace tavrix::agent
