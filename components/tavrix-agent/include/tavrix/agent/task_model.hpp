#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/base/json.hpp"
#include "tavrix/base/operating_mode.hpp"
#include "tavrix/base/time.hpp"
#include "tavrix/guard/permission_scope.hpp"

namespace tavrix::agent {

// The state of a task. The order is part of the model: everything from Completed on is final.
enum class TaskStatus {
  Planned,                // made, no step started
  Running,                // steps are running (a queued task starts here)
  AwaitingConfirmation,   // a step waits for the user; the report's pending_confirmation is set
  Completed,              // the step loop ended with no failed step and no limitation
  CompletedWithWarnings,  // a step failed or left a limitation; also a task found after a restart
  Rejected,               // the user rejected the waiting step
  Cancelled,              // the user cancelled the task
  Failed,                 // the guard denied a step, or the runner ended the task as failed
};

// The state of one plan step.
enum class StepStatus {
  Pending,               // not yet run
  Completed,             // the tool ran and succeeded
  AwaitingConfirmation,  // waits for the user's approval
  Recovered,             // failed once, then succeeded on the automatic retry
  Failed,                // the tool failed, or the guard denied the step
  Skipped,               // the user rejected the step at the confirmation gate
};

// How urgently a task should run; recorded and shown with the task.
enum class TaskPriority {
  High,
  Normal,
  Low,
};

inline constexpr std::array<TaskStatus, 8> kAllTaskStatuses = {TaskStatus::Planned,
                                                               TaskStatus::Running,
                                                               TaskStatus::AwaitingConfirmation,
                                                               TaskStatus::Completed,
                                                               TaskStatus::CompletedWithWarnings,
                                                               TaskStatus::Rejected,
                                                               TaskStatus::Cancelled,
                                                               TaskStatus::Failed};
inline constexpr std::array<StepStatus, 6> kAllStepStatuses = {
    StepStatus::Pending,   StepStatus::Completed, StepStatus::AwaitingConfirmation,
    StepStatus::Recovered, StepStatus::Failed,    StepStatus::Skipped};
inline constexpr std::array<TaskPriority, 3> kAllTaskPriorities = {
    TaskPriority::High, TaskPriority::Normal, TaskPriority::Low};

// True for the five final statuses (Completed and everything after it).
constexpr bool is_final(TaskStatus status) {
  return status >= TaskStatus::Completed;
}

// The JSON names ("awaiting_confirmation", "completed_with_warnings", "high"...), used in
// command results and checkpoints alike.
std::string_view task_status_name(TaskStatus status);
std::string_view step_status_name(StepStatus status);
std::string_view task_priority_name(TaskPriority priority);
// Byte-exact lookups of those names; nullopt for anything else ("Normal" included).
std::optional<TaskStatus> task_status_from_name(std::string_view name);
std::optional<StepStatus> step_status_from_name(std::string_view name);
std::optional<TaskPriority> task_priority_from_name(std::string_view name);
// Reads the priority argument of a command, as a JSON string or a one-key object with a null
// value; the errors of base::read_unit_variant (an empty string is an unknown variant). Whether
// the argument may be absent or null is the caller's business.
base::Result<TaskPriority> read_task_priority(const base::Json& value);

// One step of a plan. A plain value; it owns its args.
struct PlanStep {
  std::uint64_t index = 0;  // position in the plan, from 0
  std::string tool;
  std::string description;
  base::Json args;  // the tool's arguments, an object in practice (keys kept sorted)
  guard::PermissionScope scope = guard::PermissionScope::SystemAdmin;
  guard::RiskLevel risk = guard::RiskLevel::Critical;
  StepStatus status = StepStatus::Pending;
  std::optional<std::string> output_summary;  // the outcome, or the guard's reason on denial
  bool verified = false;                      // the tool checked its own outcome
  std::optional<std::string> limitation;      // a caveat; ends the task with warnings
  std::vector<std::string> artifacts;

  friend bool operator==(const PlanStep&, const PlanStep&) = default;
};

// The step that waits for the user's approval and what approving it will do.
struct PendingConfirmation {
  std::uint64_t step_index = 0;
  std::string tool;
  guard::PermissionScope scope = guard::PermissionScope::SystemAdmin;
  guard::RiskLevel risk = guard::RiskLevel::Critical;
  std::string reason;   // the guard's reason for asking
  std::string target;   // extract_step_target of the step
  std::string preview;  // format_confirmation_preview of the step

  friend bool operator==(const PendingConfirmation&, const PendingConfirmation&) = default;
};

// The record of one directive or background task from its plan to its reply. A plain value,
// copied when handed out; the live copy of a task is the agent's.
struct TaskExecutionReport {
  std::string task_id;  // random UUID v4, 36 characters
  std::string instruction;
  base::OperatingMode operating_mode = base::OperatingMode::Offline;
  TaskStatus status = TaskStatus::Planned;
  std::string planning_source;  // display label of what produced the plan
  std::vector<PlanStep> steps;
  std::optional<PendingConfirmation> pending_confirmation;
  std::string assistant_reply;
  std::vector<std::string> artifacts;  // each once, in order of first appearance
  base::Timestamp created_at;
  base::Timestamp updated_at;
  TaskPriority priority = TaskPriority::Normal;
  std::uint8_t progress_percent = 0;  // 0 to 100
  bool recovered_from_restart = false;
  std::optional<std::uint64_t> first_token_ms;
  std::optional<std::string> routing_note;

  friend bool operator==(const TaskExecutionReport&, const TaskExecutionReport&) = default;
};

}  // namespace tavrix::agent
