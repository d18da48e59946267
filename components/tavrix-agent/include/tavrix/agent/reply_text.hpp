#pragma once

#include <string>
#include <string_view>

#include "tavrix/agent/task_model.hpp"

namespace tavrix::agent {

// What approving a step will do, for the confirmation banner. Fixed templates for
// organize_directory_apply, email_draft and whatsapp_send, filled verbatim from string members
// of args (a missing or non-string member takes the template's default); any other tool gives
// its description and its args as compact JSON in parentheses. The result is plain text to be
// shown as text, never as markup. Pure.
std::string format_confirmation_preview(const PlanStep& step);

// The label of a step status in a final reply ("OK", "NEEDS CONFIRMATION"...).
std::string_view step_status_label(StepStatus status);

// A task's reply when nobody else wrote one: the confirmation request when a step waits for
// approval, else one "[LABEL] text" line per step (its output summary when it has one, else its
// description), each followed by a "Note: " line when the step has a limitation, joined with
// line feeds. A report without steps gives the empty text. Pure.
std::string synthesize_final_reply(const TaskExecutionReport& report);

}  // namespace tavrix::agent
