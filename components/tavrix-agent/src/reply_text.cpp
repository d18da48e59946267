/*
 * Builds the texts a user reads about a task: the preview of a step held for approval, and a reply
 * put together from the report when the brain gave none or an approved run has ended. The step
 * loop stores the preview in the pending confirmation, and synthesize_final_reply quotes it from
 * there.
 */
#include "tavrix/agent/reply_text.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>

#include "tavrix/base/json.hpp"
#include "tool_args.hpp"

namespace tavrix::agent {
namespace {

// Indexed by the numeric value of StepStatus, so the order here must follow the enumerators.
constexpr std::array<std::string_view, 6> kStepLabels = {
    "PENDING", "OK", "NEEDS CONFIRMATION", "RECOVERED", "FAILED", "SKIPPED"};

}  // namespace

std::string format_confirmation_preview(const PlanStep& step) {
  if (step.tool == "organize_directory_apply") {
    return fmt::format(
        "Move non-hidden files inside '{}' into categorized folders (with reversible undo "
        "manifest)",
        text_arg_or(step.args, "path", "~/Desktop"));
  }
  if (step.tool == "email_draft") {
    return fmt::format("Stage/Compose email to '{}' | Subject: \"{}\"",
                       text_arg_or(step.args, "to", "(unspecified)"),
                       text_arg_or(step.args, "subject", "Dovra Tavrix Draft"));
  }
  if (step.tool == "whatsapp_send") {
    return fmt::format("Send WhatsApp message to '{}': \"{}\"",
                       text_arg_or(step.args, "recipient", "Contact"),
                       text_arg_or(step.args, "message", ""));
  }
  // Any other tool shows its description with its whole arguments as compact JSON, so the user
  // sees what would run.
  return fmt::format("{} ({})", step.description, base::dump_compact(step.args));
}

std::string_view step_status_label(StepStatus status) {
  // at() throws std::out_of_range for a status beyond the last label.
  return kStepLabels.at(static_cast<std::size_t>(status));
}

std::string synthesize_final_reply(const TaskExecutionReport& report) {
  // A waiting confirmation replaces the step list altogether, even when earlier steps have already
  // run.
  if (report.pending_confirmation) {
    return fmt::format("Confirmation required before executing '{}': {}",
                       report.pending_confirmation->tool, report.pending_confirmation->preview);
  }
  std::string reply;
  bool first = true;
  auto add_line = [&](const std::string& line) {
    if (!first) reply += '\n';
    reply += line;
    first = false;
  };
  for (const PlanStep& step : report.steps) {
    // A step without an outcome yet, such as a pending one, is shown by its description.
    const std::string& text = step.output_summary ? *step.output_summary : step.description;
    add_line(fmt::format("[{}] {}", step_status_label(step.status), text));
    if (step.limitation) add_line(fmt::format("Note: {}", *step.limitation));
  }
  return reply;
}

}  // namespace tavrix::agent
