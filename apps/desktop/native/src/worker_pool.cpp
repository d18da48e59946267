#include "worker_pool.hpp"

#include <thread>
#include <utility>

namespace tavrix::desktop {

WorkerPool::WorkerPool(std::chrono::milliseconds linger)
    : linger_(linger), state_(std::make_shared<State>()) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->work.notify_all();
  state_->ended.wait(lock, [this] { return state_->alive == 0; });
}

void WorkerPool::run(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  state_->jobs.push_back(std::move(job));
  // Every queued job needs a waiting worker of its own; a woken worker stays counted as idle
  // until it holds the lock again, hence the comparison with all queued jobs.
  if (state_->idle >= state_->jobs.size()) {
    state_->work.notify_one();
    return;
  }
  ++state_->alive;
  try {
    std::thread(&WorkerPool::work, state_, linger_).detach();
  } catch (...) {
    --state_->alive;
    state_->jobs.pop_back();
    throw;
  }
}

void WorkerPool::work(const std::shared_ptr<State>& state, std::chrono::milliseconds linger) {
  std::unique_lock lock(state->mutex);
  while (true) {
    ++state->idle;
    state->work.wait_for(lock, linger, [&] { return !state->jobs.empty() || state->stopping; });
    --state->idle;
    if (state->jobs.empty()) break;  // idle too long, or stopping
    std::function<void()> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the worker counts as free
    lock.lock();
  }
  --state->alive;
  state->ended.notify_all();
}

}  // namespace tavrix::desktop
