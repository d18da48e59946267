#include "core_runner.hpp"

#include "command_bodies.hpp"

namespace tavrix::desktop {

CommandAnswer CoreCommandRunner::run(Command command, const CommandArgs& args, EventSink& events) {
  if (is_not_available_yet(command)) return std::unexpected(not_available_text(command));
  auto core = core::ensure_runtime_state(*state_);
  if (!core) return std::unexpected(std::move(core.error()));
  return run_command_body(command, args, **core, events);
}

}  // namespace tavrix::desktop
