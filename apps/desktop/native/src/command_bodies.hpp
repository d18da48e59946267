#pragma once

#include "command_args.hpp"
#include "command_table.hpp"
#include "dispatcher.hpp"
#include "events.hpp"
#include "tavrix/core/tavrix_core.hpp"

namespace tavrix::desktop {

// Runs the body of a command whose arguments are decoded, on the built core: one call of the
// owning component, answered as compact JSON, or rejected with the display text the owner gives
// (as a rule the CoreError's text, "Memory error: ...", "Brain error: ...", "Guard error: ...";
// the component's own text for clear_history, download_model and delete_model). `events`
// receives the progress of download_model. Blocks for as long as the operation takes; any
// worker thread.
CommandAnswer run_command_body(Command command, const CommandArgs& args, core::TavrixCore& core,
                               EventSink& events);

}  // namespace tavrix::desktop
