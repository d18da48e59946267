#include "worker_pool.hpp"

#include <utility>

#include "tavrix/base/scope_guard.hpp"

namespace tavrix::desktop {

WorkerPool::WorkerPool(std::chrono::milliseconds linger) : linger_(linger) {}

WorkerPool::~WorkerPool() {
  Threads ended;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_.notify_all();
    // A job that starts another worker meanwhile does so while its own worker is still counted.
    ended_one_.wait(lock, [this] { return threads_.empty(); });
    ended.splice(ended.end(), ended_);
  }
  for (std::thread& worker : ended) worker.join();
}

void WorkerPool::run(std::function<void()> job) {
  Threads ended;
  // Outside the lock, however this call ends: they have left their loop and only return.
  const base::ScopeGuard join_ended([&] {
    for (std::thread& worker : ended) worker.join();
  });
  const std::lock_guard lock(mutex_);
  ended.splice(ended.end(), ended_);
  jobs_.push_back(std::move(job));
  // Every queued job needs a waiting worker of its own; a woken worker stays counted as idle
  // until it holds the lock again, hence the comparison with all queued jobs.
  if (idle_ >= jobs_.size()) {
    work_.notify_one();
    return;
  }
  // The worker's entry exists before it starts, and it needs the lock before it can end.
  const auto entry = threads_.emplace(threads_.end());
  try {
    *entry = std::thread(&WorkerPool::work, this, entry);
  } catch (...) {
    threads_.erase(entry);
    jobs_.pop_back();
    throw;
  }
}

void WorkerPool::work(Threads::iterator self) {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    work_.wait_for(lock, linger_, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (jobs_.empty()) break;  // idle too long, or stopping
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the worker counts as free
    lock.lock();
  }
  // Moving its own entry allocates nothing, so a worker always gets to say it has ended.
  ended_.splice(ended_.end(), threads_, self);
  ended_one_.notify_all();
}

}  // namespace tavrix::desktop
