#include "task_runners.hpp"

#include <system_error>
#include <utility>

namespace tavrix::agent {

TaskRunners::~TaskRunners() {
  join_all();
}

bool TaskRunners::start(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  reap(lock);
  const std::uint64_t id = next_id_++;
  try {
    // The thread registers its end under the lock, so it cannot be counted ended before it is
    // filed below: the filing happens under the same hold as the start.
    std::thread thread([this, id, job = std::move(job)] {
      try {
        job();
      } catch (...) {  // NOLINT(bugprone-empty-catch): a background job reports nothing
      }
      const std::lock_guard ended(mutex_);
      ended_.push_back(id);
      done_.notify_all();
    });
    threads_.emplace(id, std::move(thread));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void TaskRunners::reap(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> finished;
  for (const std::uint64_t id : ended_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    finished.push_back(std::move(it->second));
    threads_.erase(it);
  }
  ended_.clear();
  if (finished.empty()) return;
  // An ended job's thread only has to return; joining it outside the lock keeps start() free.
  lock.unlock();
  for (std::thread& thread : finished) thread.join();
  lock.lock();
}

bool TaskRunners::join_all(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(mutex_);
  const auto all_ended = [this] { return ended_.size() >= threads_.size(); };
  bool ended = true;
  if (limit) {
    ended = done_.wait_for(lock, *limit, all_ended);
  } else {
    done_.wait(lock, all_ended);
  }
  reap(lock);
  return ended && threads_.empty();
}

std::size_t TaskRunners::running() const {
  const std::lock_guard lock(mutex_);
  return threads_.size() - ended_.size();
}

}  // namespace tavrix::agent
