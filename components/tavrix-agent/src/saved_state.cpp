/*
 * Writes and recognises two marks on saved state, a started step and an unsaved reply; each pair
 * shares one constant text, so changing it leaves marks already stored unrecognised.
 */
#include "saved_state.hpp"

#include "tavrix/agent/tavrix_agent.hpp"

namespace tavrix::agent {
namespace {

std::string unsaved_ending() {
  return "\n\n" + std::string(kUnsavedStateNote);
}

}  // namespace

void mark_step_started(PlanStep& step) {
  step.status = StepStatus::Recovered;
  step.output_summary = std::string(kStepStartedSummary);
  step.verified = false;
  step.limitation.reset();
  step.artifacts.clear();
}

bool step_marked_started(const PlanStep& step) {
  // The status alone is not enough: the step loop also sets Recovered when a retried search
  // succeeds.
  return step.status == StepStatus::Recovered && step.output_summary == kStepStartedSummary;
}

void add_unsaved_note(std::string& reply) {
  if (!reply.ends_with(unsaved_ending())) reply += unsaved_ending();
}

bool drop_unsaved_note(std::string& reply) {
  const std::string ending = unsaved_ending();
  if (!reply.ends_with(ending)) return false;
  reply.erase(reply.size() - ending.size());
  return true;
}

}  // namespace tavrix::agent
