#include "tavrix/core/app_state.hpp"

#include <filesystem>
#include <system_error>
#include <thread>

#include "tavrix/base/scope_guard.hpp"
#include "tavrix/brain/model_boot.hpp"

namespace tavrix::core {

namespace fs = std::filesystem;

AppState::AppState(AppStateOptions options) : options_(std::move(options)) {}

AppState::~AppState() {
  if (wait_for_boot_task(std::chrono::milliseconds(0))) return;
  const std::lock_guard lock(mutex_);
  if (boot_thread_.joinable()) boot_thread_.detach();
}

std::shared_ptr<TavrixCore> AppState::core() const {
  return set_.load(std::memory_order_acquire) ? core_ : nullptr;
}

std::expected<std::shared_ptr<TavrixCore>, std::string> AppState::ensure_runtime_state() {
  if (set_.load(std::memory_order_acquire)) return core_;

  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return set_.load(std::memory_order_relaxed) || serving_ == ticket; });
  if (set_.load(std::memory_order_relaxed)) return core_;

  // This caller holds the permit. It is handed to the next ticket however this attempt ends.
  lock.unlock();
  base::ScopeGuard pass_the_permit([this] {
    std::lock_guard relock(mutex_);
    ++serving_;
    turn_.notify_all();
  });
  CoreConfig config = options_.discover();
  if (auto held = take_data_folder_before_construction(config.data_dir); !held) {
    return std::unexpected(std::move(held.error()));
  }
  auto built = TavrixCore::init_runtime_state(std::move(config));
  if (!built) return std::unexpected(built.error().message());

  std::shared_ptr<TavrixCore> core = std::move(*built);
  // The boot task starts before the cell is filled; only its count is kept. The count drops when
  // the last copy of the job goes (after it ran, or when the spawner dropped it); a job that ran
  // has let go of the core before that.
  {
    const std::lock_guard count(boot_tasks_->mutex);
    ++boot_tasks_->pending;
  }
  std::shared_ptr<void> counted(nullptr, [tasks = boot_tasks_](void*) {
    {
      const std::lock_guard count(tasks->mutex);
      --tasks->pending;
    }
    tasks->ended.notify_all();
  });
  // The boot yields to any language-model selection the user makes from now on.
  const std::uint64_t selection_seen = core->models()->llm_selection_serial();
  std::function<void()> boot_task = [boot = core, counted = std::move(counted),
                                     selection_seen]() mutable {
    boot_brain_task(boot, selection_seen);
    boot.reset();
  };
  if (options_.spawn) {
    options_.spawn(std::move(boot_task));
  } else {
    start_boot_thread(std::move(boot_task));
  }
  pass_the_permit.dismiss();
  {
    std::lock_guard relock(mutex_);
    core_ = core;
    set_.store(true, std::memory_order_release);
  }
  turn_.notify_all();
  return core;
}

std::expected<void, InstanceLockError> AppState::hold_data_folder() {
  const CoreConfig config = options_.discover();
  const std::lock_guard lock(mutex_);
  hold_wanted_ = true;
  std::error_code ec;
  const fs::path folder = config.data_dir.empty() ? fs::path(".") : config.data_dir;
  if (hold_ || !fs::is_directory(folder, ec)) return {};
  auto held = InstanceLock::acquire(config.data_dir);
  if (!held) return std::unexpected(std::move(held.error()));
  hold_.emplace(std::move(*held));
  return {};
}

std::expected<void, std::string> AppState::take_data_folder_before_construction(
    const fs::path& data_dir) {
  const std::lock_guard lock(mutex_);
  if (!hold_wanted_ || hold_) return {};
  auto held = InstanceLock::acquire(data_dir);
  if (held) {
    hold_.emplace(std::move(*held));
    return {};
  }
  // A folder that cannot be made fails the construction with its own error, which makes nothing.
  if (held.error().kind == InstanceLockError::Kind::NoFolder) return {};
  return std::unexpected(held.error().message());
}

void AppState::start_boot_thread(std::function<void()> job) {
  try {
    std::thread thread(std::move(job));
    const std::lock_guard lock(mutex_);
    boot_thread_ = std::move(thread);
  } catch (const std::system_error&) {
    return;  // no thread to run it on: the job is dropped, as its result would have been
  }
}

bool AppState::wait_for_boot_task(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(boot_tasks_->mutex);
    if (!boot_tasks_->ended.wait_for(lock, limit, [this] { return boot_tasks_->pending == 0; })) {
      return false;
    }
  }
  // The task has let go of everything; its thread only has to return.
  std::thread ended;
  {
    const std::lock_guard lock(mutex_);
    ended = std::move(boot_thread_);
  }
  if (ended.joinable()) ended.join();
  return true;
}

CoreResult<brain::RuntimeStatus> boot_local_brain(const TavrixCore& core) {
  return TAVRIX_TRY(brain::boot_local_brain(*core.models(), core.hardware(), *core.engine()));
}

void boot_brain_task(const std::shared_ptr<TavrixCore>& core, std::uint64_t selection_seen) {
  (void)brain::boot_local_brain_at_startup(*core->models(), core->hardware(), *core->engine(),
                                           selection_seen);
}

}  // namespace tavrix::core
