#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tavrix::desktop {

// Runs every job on a worker thread of its own at once: an idle worker takes it, else a new
// worker starts, so jobs never wait for each other (there is no limit). A worker left idle for
// `linger` ends. Keeping workers is what makes a call cheap: starting a thread costs far more
// than handing a job to a waiting one. Thread-safe.
class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds linger = std::chrono::seconds(60));
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Lets the running jobs finish and waits for every worker to end.
  ~WorkerPool();

  // Starts `job`; throws std::system_error when no worker is idle and no thread can be started
  // (the job is then not run).
  void run(std::function<void()> job);

 private:
  struct State {
    std::mutex mutex;  // guards everything below
    std::condition_variable work;
    std::condition_variable ended;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;   // workers waiting for a job
    std::size_t alive = 0;  // workers started and not ended
    bool stopping = false;
  };
  static void work(const std::shared_ptr<State>& state, std::chrono::milliseconds linger);

  std::chrono::milliseconds linger_;
  std::shared_ptr<State> state_;
};

}  // namespace tavrix::desktop
