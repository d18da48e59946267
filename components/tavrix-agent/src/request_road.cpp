// One directive from its text to its filed report, and the same road for a background task.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tavrix/agent/chat_turn.hpp"
#include "tavrix/agent/conversation_rules.hpp"
#include "tavrix/agent/reply_text.hpp"
#include "tavrix/agent/tavrix_agent.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/scope_guard.hpp"
#include "tavrix/base/time.hpp"
#include "tavrix/base/unicode.hpp"

namespace tavrix::agent {
namespace {

constexpr std::string_view kDuplicateSource = "DOVRA TAVRIX Deduplication Guard";
constexpr std::string_view kDuplicateNote = "Prevented duplicate concurrent execution";
constexpr std::string_view kDuplicateReply =
    "That exact request is already in progress — I avoided running a duplicate task.";
constexpr std::string_view kNoMemories = "No prior stored memories.";
constexpr std::string_view kWorkflowTip =
    "Tip: You have run this '{}' workflow 3 times. If you would like me to save it as a quick "
    "shortcut in DOVRA TAVRIX Memory, just let me know.";
constexpr std::string_view kWorkflowPattern = "workflow";
constexpr std::string_view kAnswerOnlyTool = "respond_only";
constexpr std::uint64_t kRecentTurnLimit = 6;
constexpr std::size_t kRecallLimit = 5;
// The repeat count at which the shortcut tip is offered, once.
constexpr std::uint32_t kTipRepeatCount = 3;

// Holds a request's duplicate-guard key in the set of running requests from a successful claim
// until release() or its end, whichever comes first, exceptions included.
class InFlightClaim {
 public:
  // Inserts `key` unless it is there already (test and insert in one hold).
  static std::optional<InFlightClaim> take(base::Guarded<InFlightRequests>& set, std::string key) {
    const bool inserted = set.with([&](InFlightRequests& keys) { return keys.insert(key).second; });
    if (!inserted) return std::nullopt;
    return InFlightClaim(set, std::move(key));
  }
  InFlightClaim(InFlightClaim&& other) noexcept
      : set_(other.set_), key_(std::move(other.key_)), held_(std::exchange(other.held_, false)) {}
  InFlightClaim(const InFlightClaim&) = delete;
  InFlightClaim& operator=(const InFlightClaim&) = delete;
  InFlightClaim& operator=(InFlightClaim&&) = delete;
  ~InFlightClaim() { release(); }

  void release() {
    if (!std::exchange(held_, false)) return;
    set_->with([&](InFlightRequests& keys) { keys.erase(key_); });
  }

 private:
  InFlightClaim(base::Guarded<InFlightRequests>& set, std::string key)
      : set_(&set), key_(std::move(key)) {}

  base::Guarded<InFlightRequests>* set_;
  std::string key_;
  bool held_ = true;
};

// "{session}::{request in Unicode lower case}".
std::string duplicate_key(std::string_view session_id, std::string_view request) {
  return fmt::format("{}::{}", session_id, base::to_lower_full(request));
}

TaskExecutionReport duplicate_report(std::string task_id, std::string_view request,
                                     const TaskRequest& given) {
  TaskExecutionReport report;
  report.task_id = std::move(task_id);
  report.instruction = std::string(request);
  report.operating_mode = given.mode;
  report.status = TaskStatus::CompletedWithWarnings;
  report.planning_source = std::string(kDuplicateSource);
  report.assistant_reply = std::string(kDuplicateReply);
  report.created_at = base::utc_now();
  report.updated_at = base::utc_now();
  report.priority = given.priority;
  report.progress_percent = 100;
  report.routing_note = std::string(kDuplicateNote);
  return report;
}

std::uint8_t progress_after_loop(TaskStatus status) {
  switch (status) {
    case TaskStatus::Planned:
    case TaskStatus::Running:
      return 50;
    case TaskStatus::AwaitingConfirmation:
      return 60;
    default:
      return 100;
  }
}

std::string memory_block(const std::vector<memory::MemoryItem>& recalled) {
  if (recalled.empty()) return std::string(kNoMemories);
  std::string block;
  for (const memory::MemoryItem& item : recalled) {
    if (!block.empty()) block += '\n';
    block += format_memory_line(item);
  }
  return block;
}

// The workflow trigger of a completed plan that did real work ("open_app+respond_only"); none
// for any other report.
std::optional<std::string> workflow_trigger(const TaskExecutionReport& report) {
  if (report.status != TaskStatus::Completed || report.steps.empty()) return std::nullopt;
  const bool worked = std::ranges::any_of(
      report.steps, [](const PlanStep& step) { return step.tool != kAnswerOnlyTool; });
  if (!worked) return std::nullopt;
  std::string trigger;
  for (const PlanStep& step : report.steps) {
    if (!trigger.empty()) trigger += '+';
    trigger += step.tool;
  }
  return trigger;
}

}  // namespace

AgentResult<TaskExecutionReport> TavrixAgent::execute_task(const TaskRequest& request) const {
  TaskRun run = TAVRIX_TRY(run_task(request));
  return std::move(run.report);
}

AgentResult<TavrixAgent::TaskRun> TavrixAgent::run_task(
    const TaskRequest& request, std::optional<TaskExecutionReport>* unfinished) const {
  std::string task_id = request.task_id ? *request.task_id : base::new_uuid_v4();
  const std::string text(base::trim(request.command));
  if (stopping()) return std::unexpected(AgentError::interrupted(std::move(task_id)));

  std::optional<InFlightClaim> claim =
      InFlightClaim::take(*in_flight_requests_, duplicate_key(request.session_id, text));
  if (!claim) return TaskRun{.report = duplicate_report(std::move(task_id), text, request)};

  maybe_learn_user_correction(*memory_, text);
  auto recent = memory_->list_recent_turns(request.session_id, kRecentTurnLimit);
  const std::vector<memory::ConversationTurn> recent_turns =
      recent ? std::move(*recent) : std::vector<memory::ConversationTurn>{};
  TAVRIX_TRY(
      memory_->record_turn(request.session_id, "user", text, base::Json{{"task_id", task_id}}));
  const std::vector<memory::MemoryItem> recalled =
      TAVRIX_TRY(memory_->retrieve_context(text, kRecallLimit));
  const std::string memories = memory_block(recalled);

  BrainTurnOutcome turn = run_brain_turn({.request = text,
                                          .memory_context = memories,
                                          .recent_turns = recent_turns,
                                          .mode = request.mode,
                                          .has_personal_context = !recalled.empty()},
                                         request.on_token);
  // A stop closes the inference server under the turn, which then answers with a fallback that
  // the user never asked for: such a request is left as a crash would leave it.
  if (stopping()) return std::unexpected(AgentError::interrupted(std::move(task_id)));

  TaskExecutionReport report;
  report.task_id = std::move(task_id);
  report.instruction = text;
  report.operating_mode = request.mode;
  report.status = TaskStatus::Planned;
  report.planning_source = std::move(turn.planning_source);
  report.steps = std::move(turn.steps);
  report.assistant_reply = turn.assistant_reply.value_or(std::string());
  report.created_at = base::utc_now();
  report.updated_at = report.created_at;
  report.priority = request.priority;
  report.progress_percent = 25;
  report.first_token_ms = turn.first_token_ms;
  report.routing_note = std::move(turn.routing_note);
  (void)checkpoint_unless_cancelled(report);

  auto run = execute_plan_steps(report, 0, FirstStep::Judged, request.cancel);
  claim->release();
  if (!run) {
    // Stopped between two steps: the checkpoint shows how far the task got.
    if (run.error().kind() == AgentErrorKind::Interrupted)
      (void)checkpoint_unless_cancelled(report);
    if (unfinished != nullptr) *unfinished = std::move(report);
    return std::unexpected(std::move(run.error()));
  }

  report.progress_percent = progress_after_loop(report.status);
  if (base::trim(report.assistant_reply).empty()) {
    report.assistant_reply = synthesize_final_reply(report);
  }
  if (const std::optional<std::string> trigger = workflow_trigger(report)) {
    auto pattern = memory_->observe_pattern(kWorkflowPattern, *trigger, text);
    if (pattern && *pattern && (*pattern)->repeat_count == kTipRepeatCount &&
        !(*pattern)->approved_automation) {
      report.assistant_reply += "\n\n";
      report.assistant_reply += fmt::format(fmt::runtime(kWorkflowTip), (*pattern)->trigger_key);
    }
  }
  // Filed once: a second store after this one could put back a confirmation that an approval
  // has taken meanwhile.
  report = file_report(std::move(report), request.cancel);
  (void)memory_->record_turn(
      request.session_id, "assistant", report.assistant_reply,
      base::Json{{"status", task_status_name(report.status)}, {"task_id", report.task_id}});
  return TaskRun{.report = std::move(report), .filed = true};
}

TaskExecutionReport TavrixAgent::file_report(TaskExecutionReport report,
                                             const CancelFlag& cancel) const {
  return tasks_->with([&](TaskMap& tasks) {
    auto it = tasks.find(report.task_id);
    const bool cancelled = (cancel && cancel->load()) ||
                           (it != tasks.end() && it->second.status == TaskStatus::Cancelled);
    if (cancelled) {
      // Nothing of a cancelled task is left to approve.
      report.status = TaskStatus::Cancelled;
      report.pending_confirmation.reset();
    }
    keep_checkpoint(report, tasks);
    tasks.insert_or_assign(report.task_id, report);
    return report;
  });
}

void TavrixAgent::file_failure(const std::string& task_id,
                               std::optional<TaskExecutionReport> unfinished,
                               const AgentError& error, const CancelFlag& cancel) const {
  if (!unfinished) {
    unfinished = tasks_->with([&](const TaskMap& tasks) -> std::optional<TaskExecutionReport> {
      auto it = tasks.find(task_id);
      if (it == tasks.end()) return std::nullopt;
      return it->second;
    });
    if (!unfinished) return;
  }
  TaskExecutionReport report = std::move(*unfinished);
  report.status = TaskStatus::Failed;
  report.pending_confirmation.reset();
  report.assistant_reply = error.message();
  report.progress_percent = progress_after_loop(report.status);
  report.updated_at = base::utc_now();
  (void)file_report(std::move(report), cancel);
}

bool TavrixAgent::checkpoint_unless_cancelled(const TaskExecutionReport& report) const {
  return tasks_->with([&](TaskMap& tasks) {
    auto it = tasks.find(report.task_id);
    if (it != tasks.end() && it->second.status == TaskStatus::Cancelled) return true;
    if (!store_checkpoint(report)) return false;
    // The store holds the task's latest state: an older filed one is not to be written over it.
    forget_unsaved(tasks, report.task_id);
    return true;
  });
}

void TavrixAgent::execute_queued_task(const std::string& session_id, const std::string& instruction,
                                      const std::string& task_id, const CancelFlag& cancel,
                                      base::OperatingMode mode, TaskPriority priority) const {
  // An approval may already have put the flag of its own run there: that one stays.
  const base::ScopeGuard drop_flag([&] {
    cancel_flags_->with([&](CancelFlags& flags) {
      auto it = flags.find(task_id);
      if (it != flags.end() && it->second == cancel) flags.erase(it);
    });
  });
  std::optional<TaskExecutionReport> unfinished;
  auto run = run_task({.session_id = session_id,
                       .command = instruction,
                       .mode = mode,
                       .priority = priority,
                       .task_id = task_id,
                       .on_token = {},
                       .cancel = cancel},
                      &unfinished);
  if (!run) {
    // A task whose run cannot go on ends failed, saying why; one cut by the stop is left to its
    // checkpoint, for the next start to recover.
    if (run.error().kind() != AgentErrorKind::Interrupted) {
      file_failure(task_id, std::move(unfinished), run.error(), cancel);
    }
    return;
  }
  if (run->filed) return;
  (void)file_report(std::move(run->report), cancel);
}

void TavrixAgent::stop_tasks() const {
  stopping_.store(true);
}

}  // namespace tavrix::agent
