#include "core_runner.hpp"

#include "command_bodies.hpp"

namespace tavrix::desktop {

CommandAnswer CoreCommandRunner::run(Command command, const CommandArgs& args, EventSink& events) {
  auto core = core::ensure_runtime_state(*state_);
  if (!core) return std::unexpected(std::move(core.error()));
  return run_command_body(command, args, **core, events);
}

bool shut_down_core(core::AppState& state, std::chrono::milliseconds grace) {
  const std::shared_ptr<core::TavrixCore> core = state.core();
  if (!core) return true;
  // First, so that no task takes what the closing engines answer for its result: running tasks
  // stop unfinished and keep their checkpoints for the next start.
  core->agent()->stop_tasks();
  for (const auto& status : core->models()->downloads().list_statuses()) {
    if (status.state == brain::DownloadState::Downloading) {
      core->models()->pause_download(status.model_id);
    }
  }
  core->engine()->interrupt();
  core->engine()->shutdown();
  core->runtime_lease()->replace(std::nullopt);
  // The boot task ends soon once the engine is closing, and its thread is joined: a thread still
  // at work (or still freeing its libraries' per-thread state) when main returns would touch
  // statics and library state that the process is destroying.
  const bool boot_ended = state.wait_for_boot_task(grace);
  const bool tasks_ended = core->agent()->join_background_tasks(grace);
  // Last, once the runs have ended: what the store refused while they ran is tried once more.
  (void)core->agent()->save_unsaved_checkpoints();
  return tasks_ended && boot_ended;
}

}  // namespace tavrix::desktop
