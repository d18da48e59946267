#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tavrix/brain/runtime_status.hpp"
#include "tavrix/core/core_config.hpp"
#include "tavrix/core/core_error.hpp"
#include "tavrix/core/instance_lock.hpp"
#include "tavrix/core/tavrix_core.hpp"

namespace tavrix::core {

// Starts a job in the background and returns at once, keeping nothing of it.
using BackgroundSpawner = std::function<void(std::function<void()> job)>;

struct AppStateOptions {
  // Builds the configuration at the start of every construction attempt.
  std::function<CoreConfig()> discover = &CoreConfig::discover_default;
  // Starts the boot task after a successful construction. Empty (the default): on a thread the
  // state owns, joined once the task has ended (wait_for_boot_task, or the destructor); a task
  // that cannot get a thread is dropped.
  BackgroundSpawner spawn;
};

// The window shell's one managed state: a once-cell that holds the shared core. Empty at start;
// filled by the first successful ensure_runtime_state; never emptied or replaced.
//
// Thread-safe. One construction runs at a time; callers that arrive meanwhile wait their turn
// in arrival order, holding no other lock.
class AppState {
 public:
  explicit AppState(AppStateOptions options = {});
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  // Joins the boot thread when its task has ended; one still running is left to end alone (the
  // program is then leaving without waiting for it).
  ~AppState();

  // The shared core, built on the first call: discover the configuration, run
  // TavrixCore::init_runtime_state, start the boot task (boot_brain_task) with a second handle,
  // then fill the cell and release every waiter. A failed construction returns its error's
  // text, keeps nothing and lets the next waiter (or the next call) run the whole construction
  // again with a fresh configuration. Once the core exists a call costs one flag test and one
  // handle copy. Blocks while a construction runs.
  std::expected<std::shared_ptr<TavrixCore>, std::string> ensure_runtime_state();

  // The core once it exists; null before.
  [[nodiscard]] std::shared_ptr<TavrixCore> core() const;

  // For a program's start, before its window or bridge opens: one running instance per data
  // folder. From now on this state holds the data folder of the discovered configuration
  // (InstanceLock) for the rest of the process: at once when the folder exists, else (so that a
  // start makes nothing) at the beginning of the first construction, which then fails with the
  // lock's message, having made nothing, when another running instance has taken the folder
  // meanwhile (a folder that cannot be made is left to the construction's own error). Fails
  // with the lock's error when another running instance holds the folder now or its lock file
  // cannot be used; nothing is then made or changed. Call once, before any command.
  std::expected<void, InstanceLockError> hold_data_folder();

  // Waits, at most `limit`, until the boot task has ended (or its spawner dropped it) and has
  // let go of its handle to the core, then joins the state's own boot thread; true at once when
  // none was started. The program's way out calls it after stopping the inference engine, so
  // that no boot thread still reads the program's statics, or still ends (freeing the per-thread
  // state of the libraries it used) while the process ends.
  bool wait_for_boot_task(std::chrono::milliseconds limit);

 private:
  // Counts boot tasks whose job has not yet been destroyed (run or dropped).
  struct BootTasks {
    std::mutex mutex;
    std::condition_variable ended;
    int pending = 0;
  };

  // Runs the boot task on the state's own thread (boot_thread_).
  void start_boot_thread(std::function<void()> job);

  // Takes the data folder at the first construction of a state that must hold it (above).
  std::expected<void, std::string> take_data_folder_before_construction(
      const std::filesystem::path& data_dir);

  const AppStateOptions options_;
  const std::shared_ptr<BootTasks> boot_tasks_ = std::make_shared<BootTasks>();
  std::atomic<bool> set_{false};      // core_ is filled; it never changes afterwards
  std::shared_ptr<TavrixCore> core_;  // written once, under mutex_, before set_
  std::mutex mutex_;                  // guards core_ (until set_), next_ticket_, serving_
  std::condition_variable turn_;      // a waiter's turn has come, or the core is set
  std::uint64_t next_ticket_ = 0;     // the ticket the next caller draws
  std::uint64_t serving_ = 0;         // the ticket that may construct now
  // Whether this state must hold its data folder, and the hold once taken (under mutex_).
  bool hold_wanted_ = false;
  std::optional<InstanceLock> hold_;
  // The boot task's thread when the state started it (under mutex_); joined once the task ended.
  std::thread boot_thread_;
};

// The free form the command bodies call.
inline std::expected<std::shared_ptr<TavrixCore>, std::string> ensure_runtime_state(
    AppState& state) {
  return state.ensure_runtime_state();
}

// Chooses an installed language model that fits the device's tier, prepares its runtime copy
// and starts the inference server on it; answers the server's status. Fails with Brain.
CoreResult<brain::RuntimeStatus> boot_local_brain(const TavrixCore& core);

// The boot task: the boot of the new core (brain::boot_local_brain_at_startup), which gives way
// to a language model the user selects after `selection_seen` (the selection serial when the
// core was built); its result dropped, so every failure stays silent. Holds its handle to the
// core until it ends.
void boot_brain_task(const std::shared_ptr<TavrixCore>& core, std::uint64_t selection_seen);

}  // namespace tavrix::core
