// The step loop with its guard gate, and the resolution of a step held for the user's approval.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "saved_state.hpp"
#include "tavrix/agent/plan_steps.hpp"
#include "tavrix/agent/reply_text.hpp"
#include "tavrix/agent/task_json.hpp"
#include "tavrix/agent/tavrix_agent.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/scope_guard.hpp"
#include "tavrix/base/time.hpp"
#include "tavrix/base/unicode.hpp"
#include "tool_runner.hpp"

namespace tavrix::agent {
namespace {

constexpr std::string_view kAuditModule = "tavrix-agent";
constexpr std::string_view kRetriedTool = "web_search";
constexpr std::string_view kRetriedArg = "query";

// The query of a failed web search with its words joined by single blanks, when the step is one
// the loop retries: a web_search outside offline mode whose args hold the query as a string.
std::optional<std::string> retry_query(const PlanStep& step, base::OperatingMode mode) {
  if (step.tool != kRetriedTool || mode == base::OperatingMode::Offline) return std::nullopt;
  if (!step.args.is_object()) return std::nullopt;
  auto it = step.args.find(kRetriedArg);
  if (it == step.args.end() || !it->is_string()) return std::nullopt;
  std::string joined;
  for (std::string_view word : base::split_white_space(it->get_ref<const std::string&>())) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

// Appends each of `artifacts` that the report does not list yet, keeping their order.
void merge_artifacts(std::vector<std::string>& into, const std::vector<std::string>& artifacts) {
  for (const std::string& artifact : artifacts) {
    if (std::find(into.begin(), into.end(), artifact) == into.end()) into.push_back(artifact);
  }
}

bool ended_with_warnings(const TaskExecutionReport& report) {
  return std::any_of(report.steps.begin(), report.steps.end(), [](const PlanStep& step) {
    return step.status == StepStatus::Failed || step.limitation.has_value();
  });
}

}  // namespace

std::optional<StepOutcome> TavrixAgent::run_step(const PlanStep& step,
                                                 std::optional<ResearchContext>& research,
                                                 base::OperatingMode mode) const {
  return ToolRunner(*memory_, *engine_, tools_, stopping_).run(step, research, mode);
}

StepOutcome TavrixAgent::run_tool(const PlanStep& step, std::optional<ResearchContext>& research,
                                  base::OperatingMode mode) const {
  if (std::optional<StepOutcome> outcome = run_step(step, research, mode)) return *outcome;
  StepOutcome cut;
  cut.output_summary = std::string(kStepCutByStop);
  return cut;
}

void TavrixAgent::audit(std::string_view action, guard::PermissionScope scope,
                        guard::RiskLevel risk, std::string_view outcome,
                        const base::Json& details) const {
  // The audit trail is best effort here: a failed write never changes what the step did.
  (void)guard_->record_audit(kAuditModule, action, scope, risk, outcome, details);
}

AgentResult<void> TavrixAgent::execute_plan_steps(TaskExecutionReport& report,
                                                  std::uint64_t start_index, FirstStep first,
                                                  const CancelFlag& cancel) const {
  report.status = TaskStatus::Running;
  std::optional<ResearchContext> research;
  // Whether the store took the checkpoint of the last step that ran.
  bool saved = true;
  for (std::uint64_t i = start_index; i < report.steps.size(); ++i) {
    if (cancel && cancel->load()) {
      // A cancelled task does nothing more: no move, draft or send after the user said stop.
      report.status = TaskStatus::Cancelled;
      report.updated_at = base::utc_now();
      return {};
    }
    // The application is stopping: the task stays running, for a restart to recover.
    if (stopping()) return std::unexpected(AgentError::interrupted(report.task_id));
    // The store refused the last step's outcome: once more before the next step starts.
    if (!saved) (void)checkpoint_unless_cancelled(report);
    const PlanStep step = report.steps[i];
    const std::string target = extract_step_target(step);

    if (first != FirstStep::Approved || i != start_index) {
      auto decision = guard_->evaluate_action(step.scope, step.risk, target);
      if (!decision) return std::unexpected(AgentError(std::move(decision.error())));
      if (decision->is_deny()) {
        report.steps[i].status = StepStatus::Failed;
        report.steps[i].output_summary = decision->reason();
        report.status = TaskStatus::Failed;
        audit(step.tool, step.scope, step.risk, "denied_by_guard",
              base::Json{{"reason", decision->reason()}, {"task_id", report.task_id}});
        return {};
      }
      if (decision->requires_confirmation()) {
        report.steps[i].status = StepStatus::AwaitingConfirmation;
        report.status = TaskStatus::AwaitingConfirmation;
        report.pending_confirmation = PendingConfirmation{i,
                                                          step.tool,
                                                          step.scope,
                                                          *decision->confirmation_risk(),
                                                          decision->reason(),
                                                          target,
                                                          format_confirmation_preview(step)};
        report.updated_at = base::utc_now();
        return {};
      }
    }

    std::optional<StepOutcome> ran = run_step(step, research, report.operating_mode);
    // The stop cut the step short and it wrote nothing: it stays as it was, for a restart to
    // recover the task as it recovers one cut short by a crash.
    if (!ran) return std::unexpected(AgentError::interrupted(report.task_id));
    StepOutcome outcome = std::move(*ran);
    bool recovered = false;
    if (!outcome.success) {
      if (std::optional<std::string> query = retry_query(step, report.operating_mode)) {
        PlanStep retry = step;
        retry.args[std::string(kRetriedArg)] = std::move(*query);
        std::optional<StepOutcome> second = run_step(retry, research, report.operating_mode);
        if (second && second->success) {
          outcome = std::move(*second);
          recovered = true;
        }
      }
    }

    PlanStep& stored = report.steps[i];
    if (recovered) {
      stored.status = StepStatus::Recovered;
    } else {
      stored.status = outcome.success ? StepStatus::Completed : StepStatus::Failed;
    }
    stored.output_summary = outcome.output_summary;
    stored.verified = outcome.verified;
    stored.limitation = outcome.limitation;
    stored.artifacts = outcome.artifacts;
    merge_artifacts(report.artifacts, outcome.artifacts);
    audit(step.tool, step.scope, step.risk, outcome.success ? "executed" : "failed",
          base::Json{{"summary", outcome.output_summary},
                     {"task_id", report.task_id},
                     {"verified", outcome.verified}});
    // Before the next step starts: a task restored after a crash from here on shows this step
    // as run, never as one still to run or to approve.
    saved = checkpoint_unless_cancelled(report);
  }
  report.status =
      ended_with_warnings(report) ? TaskStatus::CompletedWithWarnings : TaskStatus::Completed;
  report.updated_at = base::utc_now();
  return {};
}

AgentResult<TaskExecutionReport> TavrixAgent::resolve_confirmation(std::string_view session_id,
                                                                   std::string_view task_id,
                                                                   ConfirmationAnswer answer,
                                                                   TrustRuleChoice trust) const {
  const std::string id(task_id);
  // An answer that arrives while the application stops is not taken: the task keeps waiting.
  if (stopping()) return std::unexpected(AgentError::interrupted(id));
  const bool approve = answer == ConfirmationAnswer::Approve;
  TaskExecutionReport report;
  PendingConfirmation pending;
  CancelFlag cancel;
  {
    // Taking the pending confirmation out of the filed report in the same hold that reads it
    // makes the held step ours alone: a second answer arriving meanwhile finds none. The flag
    // lock comes first, as in cancel_task: a cancel either finds this run's flag or has already
    // cleared the confirmation.
    auto flags = cancel_flags_->lock();
    auto tasks = tasks_->lock();
    auto it = tasks->find(id);
    if (it == tasks->end()) return std::unexpected(AgentError::task_not_found(id));
    if (!it->second.pending_confirmation) return it->second;
    report = it->second;
    pending = *std::exchange(report.pending_confirmation, std::nullopt);
    report.status = TaskStatus::Running;
    drop_unsaved_note(report.assistant_reply);
    // The decision is stored before anything acts on it, and a decision the store cannot take is
    // not made (the filed report keeps waiting): a restart would offer the step again.
    if (approve) {
      // After a crash during the run the task comes back interrupted, the approved step as one
      // that may have run: never waiting for the same approval again.
      TaskExecutionReport started = report;
      if (pending.step_index < started.steps.size()) {
        mark_step_started(started.steps[pending.step_index]);
      }
      if (auto stored = store_checkpoint(started); !stored) {
        return std::unexpected(std::move(stored.error()));
      }
      cancel = std::make_shared<std::atomic<bool>>(false);
      (*flags)[id] = cancel;
    } else if (auto deleted = memory_->delete_task_checkpoint(id); !deleted) {
      return std::unexpected(AgentError(std::move(deleted.error())));
    }
    forget_unsaved(*tasks, id);
    it->second = report;
  }
  const base::ScopeGuard drop_flag([&] {
    if (!cancel) return;
    cancel_flags_->with([&](CancelFlags& flags) {
      auto it = flags.find(id);
      if (it != flags.end() && it->second == cancel) flags.erase(it);
    });
  });
  auto record_reply = [&] {
    (void)memory_->record_turn(
        session_id, "assistant", report.assistant_reply,
        base::Json{{"status", task_status_name(report.status)}, {"task_id", task_id}});
  };

  if (!approve) {
    if (pending.step_index < report.steps.size()) {
      PlanStep& step = report.steps[pending.step_index];
      step.status = StepStatus::Skipped;
      step.output_summary = "Cancelled by user during confirmation gate.";
    }
    report.status = TaskStatus::Rejected;
    report.assistant_reply = fmt::format("Understood. Cancelled '{}' on '{}' before execution.",
                                         pending.tool, pending.target);
    report.updated_at = base::utc_now();
    audit(pending.tool, pending.scope, pending.risk, "rejected_by_user",
          base::Json{{"target", pending.target}, {"task_id", task_id}});
    record_reply();
    return file_report(std::move(report), nullptr);
  }

  const bool save_rule = trust == TrustRuleChoice::Save;
  if (save_rule && pending.risk != guard::RiskLevel::Critical) {
    (void)guard_->add_trust_rule(pending.scope, pending.target, pending.risk);
  }
  audit(pending.tool, pending.scope, pending.risk, "approved_by_user",
        base::Json{
            {"target", pending.target}, {"task_id", task_id}, {"trust_rule_saved", save_rule}});
  if (auto run = execute_plan_steps(report, pending.step_index, FirstStep::Approved, cancel);
      !run) {
    // Stopped, or a later step could not be judged: the approved step has run, so the task stays
    // as the loop left it (running, nothing pending) in the map and the store alike; putting
    // the confirmation back would offer a step that already ran. A restart recovers the task.
    tasks_->with([&](TaskMap& tasks) {
      auto it = tasks.find(id);
      if (it != tasks.end() && it->second.status == TaskStatus::Cancelled) return;
      keep_checkpoint(report, tasks);
      tasks[id] = report;
    });
    return std::unexpected(std::move(run.error()));
  }
  report.assistant_reply = synthesize_final_reply(report);
  report.updated_at = base::utc_now();
  report.progress_percent = 100;
  report = file_report(std::move(report), cancel);
  record_reply();
  return report;
}

}  // namespace tavrix::agent
