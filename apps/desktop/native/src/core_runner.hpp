#pragma once

#include <chrono>
#include <memory>

#include "command_args.hpp"
#include "command_table.hpp"
#include "dispatcher.hpp"
#include "events.hpp"
#include "tavrix/core/app_state.hpp"

namespace tavrix::desktop {

// The runner both programs give their dispatcher: waits for the shared core (building it on first
// use; a failed construction rejects with its text and the next call tries again) and runs the
// command's body on it. Any worker thread; calls may overlap.
class CoreCommandRunner final : public CommandRunner {
 public:
  explicit CoreCommandRunner(std::shared_ptr<core::AppState> state) : state_(std::move(state)) {}

  CommandAnswer run(Command command, const CommandArgs& args, EventSink& events) override;

  [[nodiscard]] const std::shared_ptr<core::AppState>& state() const { return state_; }

 private:
  std::shared_ptr<core::AppState> state_;
};

// The application's one way out, for the window and the bridge alike: when a core was built,
// running tasks are told to stop unfinished, keeping their checkpoints for the next start
// (TavrixAgent::stop_tasks), running downloads pause (their partial files stay for a resume), the
// inference server the application started stops and the decrypted model copy is wiped; then the
// boot task and the background tasks, whose work the stop has cut short, are waited for, at most
// `grace` each, so none of them writes into a store that is closing or reads statics the process
// is destroying; last, the checkpoints the memory store refused are tried once more. Whether they
// all ended (true when no command ever built the core). Blocks while the server stops; any
// thread.
bool shut_down_core(core::AppState& state, std::chrono::milliseconds grace);

}  // namespace tavrix::desktop
