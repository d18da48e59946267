/*
 * Allows one holder per model id by keeping an entry in held_ while its Guard lives; waiters sleep
 * until release erases it.
 */
#include "operation_locks.hpp"

namespace tavrix::brain {

BrainResult<ModelManager::OperationLocks::Guard> ModelManager::OperationLocks::acquire_exclusive(
    std::string_view model_id) {
  std::string id(model_id);
  std::unique_lock lock(mutex_);
  for (;;) {
    // Looked up afresh after each wait, because the old iterator may be invalid and a download may
    // have taken the id meanwhile.
    auto it = held_.find(id);
    if (it == held_.end()) break;
    if (it->second == Holder::Download) {
      return std::unexpected(BrainError::download_in_progress(id));
    }
    released_.wait(lock);
  }
  held_.emplace(id, Holder::Exclusive);
  return Guard(this, std::move(id));
}

ModelManager::OperationLocks::Guard ModelManager::OperationLocks::acquire_for_download(
    std::string_view model_id) {
  std::string id(model_id);
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] { return !held_.contains(id); });
  held_.emplace(id, Holder::Download);
  return Guard(this, std::move(id));
}

void ModelManager::OperationLocks::release(const std::string& model_id) {
  {
    std::lock_guard lock(mutex_);
    held_.erase(model_id);
  }
  // Waiters for all ids share one condition variable, so waking just one could pick a waiter for
  // another model.
  released_.notify_all();
}

}  // namespace tavrix::brain
