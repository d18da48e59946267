#pragma once

// The forms a task's saved state takes beyond the report itself: a step saved as started, and the
// note on a reply whose task could not be saved.

#include <string>

#include "tavrix/agent/task_model.hpp"

namespace tavrix::agent {

// Gives `step` the form a checkpoint stores for a step that has started: status recovered, not
// verified, kStepStartedSummary as its summary, no limitation or artifacts.
void mark_step_started(PlanStep& step);
// Whether `step` has the form mark_step_started gives.
[[nodiscard]] bool step_marked_started(const PlanStep& step);

// Ends `reply` with two line feeds and kUnsavedStateNote, unless it ends so already.
void add_unsaved_note(std::string& reply);
// Removes that ending from `reply`; whether it was there.
bool drop_unsaved_note(std::string& reply);

}  // namespace tavrix::agent
