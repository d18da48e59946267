/*
 * Looks a command up by name, counts the call as running and hands it to a worker, which decodes
 * the arguments, runs the command and settles the responder. The running count lives in a shared
 * State under its mutex; the wait functions sleep until it is back at 0. Each started call must
 * therefore lower the count exactly once, whether it ran or failed to start.
 */
#include "dispatcher.hpp"

#include <exception>
#include <utility>

#include "tavrix/base/unicode.hpp"

namespace tavrix::desktop {
namespace {

// Outside text quoted in a rejection is cut to this many characters.
constexpr std::size_t kQuotedNameScalars = 100;

// An exception from the responder must stop here: on the worker it would otherwise skip the step
// that lowers the running count, and wait_idle would never return.
void settle(Responder& responder, CommandAnswer answer) {
  try {
    if (answer) {
      responder.resolve(std::move(*answer));
    } else {
      responder.reject(std::move(answer.error()));
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): the caller has gone; nothing to tell
  }
}

// Decodes the arguments by the command's spec and runs the command; a bad argument or an exception
// of the command becomes a rejection.
CommandAnswer decode_and_run(CommandRunner& runner, const CommandSpec& spec, const base::Json& args,
                             EventSink& events) {
  auto decoded = decode_arguments(spec, args);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  try {
    return runner.run(spec.command, *decoded, events);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("command failed: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("command failed"));
  }
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  std::string shown = base::sanitize_utf8(base::take_scalars(name, kQuotedNameScalars));
  // A name of 150 plain letters is cut to 100, which is shorter than the input, so dots follow;
  // one of 20 letters is shown whole.
  if (shown.size() < name.size()) shown += "...";
  return "command " + shown + " not found";
}

CommandDispatcher::CommandDispatcher(std::shared_ptr<CommandRunner> runner)
    : runner_(std::move(runner)), state_(std::make_shared<State>()) {}

CommandDispatcher::~CommandDispatcher() {
  wait_idle();
}

bool CommandDispatcher::dispatch(std::string_view name, base::Json args,
                                 std::shared_ptr<Responder> responder,
                                 std::shared_ptr<EventSink> events) {
  const std::optional<Command> command = find_command(name);
  if (!command) return false;
  const CommandSpec& spec = command_spec(*command);
  {
    const std::lock_guard lock(state_->mutex);
    // Counted before the worker starts, so a wait_idle right after dispatch cannot miss the call.
    ++state_->running;
  }
  auto finished = [state = state_] {
    const std::lock_guard lock(state->mutex);
    if (--state->running == 0) state->idle.notify_all();
  };
  try {
    // The responder is copied into the job, not moved, so the handler below can still reject the
    // call when no worker starts. The spec can be held by reference because the table is static
    // data.
    workers_.run(
        [runner = runner_, &spec, args = std::move(args), responder, events, finished]() mutable {
          EventSink& sink = events ? *events : no_events();
          settle(*responder, decode_and_run(*runner, spec, args, sink));
          // Drop what the call holds before it counts as finished.
          args = base::Json();
          responder.reset();
          events.reset();
          runner.reset();
          finished();
        });
  } catch (const std::exception& e) {
    settle(*responder, std::unexpected(std::string("could not start the command: ") + e.what()));
    finished();
  }
  // Also true after a failed start: that call is already rejected, and false would make the caller
  // reject it again.
  return true;
}

void CommandDispatcher::wait_idle() {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [this] { return state_->running == 0; });
}

bool CommandDispatcher::wait_idle_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, limit, [this] { return state_->running == 0; });
}

}  // namespace tavrix::desktop
