#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tavrix::desktop {

// Runs every job on a worker thread of its own at once: an idle worker takes it, else a new
// worker starts, so jobs never wait for each other (there is no limit). A worker left idle for
// `linger` ends. Keeping workers is what makes a call cheap: starting a thread costs far more
// than handing a job to a waiting one. Thread-safe.
//
// Every worker thread is joined, by the next run() once it has ended or by the destructor: no
// worker outlives the pool, not even the end of its thread, where the libraries it used free
// their per-thread state (OpenSSL's among them). A detached worker could still be ending after
// the process began its exit and those libraries tore down their per-thread slots.
class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds linger = std::chrono::seconds(60));
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Lets the running and queued jobs finish, then joins every worker thread.
  ~WorkerPool();

  // Starts `job`; throws std::system_error when no worker is idle and no thread can be started
  // (the job is then not run). Joins workers that ended before it (they only have to return).
  void run(std::function<void()> job);

 private:
  using Threads = std::list<std::thread>;

  // A worker's loop; `self` is its own entry in threads_.
  void work(Threads::iterator self);

  const std::chrono::milliseconds linger_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable work_;
  std::condition_variable ended_one_;  // a worker left its loop
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;  // workers waiting for a job
  bool stopping_ = false;
  Threads threads_;  // workers in their loop
  Threads ended_;    // workers that left their loop, not yet joined (moved here by themselves)
};

}  // namespace tavrix::desktop
