/*
 * Builds the agent over its engines and keeps its task reports in step with the checkpoints in the
 * memory store. At construction the stored checkpoints become the task map, with interrupted tasks
 * marked as recovered. Afterwards store_checkpoint saves an unfinished report and deletes the
 * checkpoint of a final one. When the store refuses, keep_checkpoint adds a note to the reply and
 * remembers the task's id; a later success or an explicit call tries those ids again.
 */
#include "tavrix/agent/tavrix_agent.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "saved_state.hpp"
#include "task_runners.hpp"
#include "tavrix/agent/task_json.hpp"
#include "tavrix/agent/tool_adapters.hpp"

namespace tavrix::agent {

namespace {

// A task found planned or running after a restart: a step that had started on an approval may
// have run, so it shows as started (a checkpoint of an older build kept it awaiting confirmation)
// and the reply says so after the recovery text.
void recover_interrupted(TaskExecutionReport& report) {
  report.status = TaskStatus::CompletedWithWarnings;
  report.recovered_from_restart = true;
  report.assistant_reply = fmt::format(fmt::runtime(kRecoveredTaskReply), report.instruction);
  const PlanStep* started = nullptr;
  for (PlanStep& step : report.steps) {
    // Marking comes before the test below, so a step that was awaiting confirmation can be picked
    // as the started one in the same pass.
    if (step.status == StepStatus::AwaitingConfirmation) mark_step_started(step);
    if (started == nullptr && step_marked_started(step)) started = &step;
  }
  // Appended last because the recovery text above replaces the whole reply. The note names the
  // first started step alone.
  if (started != nullptr) {
    report.assistant_reply += "\n\n";
    report.assistant_reply += fmt::format(fmt::runtime(kStepMayHaveRunNote), started->tool);
  }
}

// The reports the store's newest checkpoints hold, restored for a new process.
TaskMap restore_checkpointed_tasks(const memory::TavrixMemory& memory) {
  // A store that cannot be read gives an empty map, so the agent can still be built.
  TaskMap tasks;
  auto checkpoints = memory.load_task_checkpoints(TavrixAgent::kRestoredCheckpointLimit);
  if (!checkpoints) return tasks;
  for (const memory::TaskCheckpoint& checkpoint : *checkpoints) {
    auto report = read_task_report(checkpoint.payload);
    // One unreadable payload is skipped and does not keep the other tasks from being restored.
    if (!report) continue;
    switch (report->status) {
      case TaskStatus::Planned:
      case TaskStatus::Running:
        recover_interrupted(*report);
        break;
      case TaskStatus::AwaitingConfirmation:
        // The status and the pending confirmation stay as stored, so the question to the user is
        // still open after the restart.
        report->recovered_from_restart = true;
        break;
      default:
        break;
    }
    // The key is copied out first because the report it comes from is moved into the map. A later
    // checkpoint with the same id replaces an earlier one.
    std::string key = report->task_id;
    tasks.insert_or_assign(std::move(key), std::move(*report));
  }
  return tasks;
}

}  // namespace

// These texts have no underscores, so they are not interchangeable with task_status_name:
// `awaitingconfirmation` here is `awaiting_confirmation` there. Restoring takes the status from
// the payload, not from this text.
std::string checkpoint_status_text(TaskStatus status) {
  switch (status) {
    case TaskStatus::Planned:
      return "planned";
    case TaskStatus::Running:
      return "running";
    case TaskStatus::AwaitingConfirmation:
      return "awaitingconfirmation";
    case TaskStatus::Completed:
      return "completed";
    case TaskStatus::CompletedWithWarnings:
      return "completedwithwarnings";
    case TaskStatus::Rejected:
      return "rejected";
    case TaskStatus::Cancelled:
      return "cancelled";
    case TaskStatus::Failed:
      return "failed";
  }
  // Reached just for a value outside the enumeration. Without a default case, compilers can warn
  // when a new status is not handled.
  return {};
}

TavrixAgent::TavrixAgent(
    std::shared_ptr<guard::TavrixGuard> guard, std::shared_ptr<memory::TavrixMemory> memory,
    std::shared_ptr<brain::LlamaCppEngine> engine, std::shared_ptr<brain::ModelManager> models,
    std::shared_ptr<hands::DeviceHands> hands, std::shared_ptr<web::WebResearchEngine> web,
    std::shared_ptr<connect::TavrixConnectNode> connect, brain::HardwareProfile hardware)
    : TavrixAgent(std::move(guard), std::move(memory), std::move(engine), std::move(models),
                  agent_tools_over(std::move(hands), std::move(web), std::move(connect)),
                  std::move(hardware)) {}

// The task map is restored through the member memory_, since the parameter has been moved from by
// then. memory_ must therefore be declared before tasks_ in the class and must not be null.
TavrixAgent::TavrixAgent(std::shared_ptr<guard::TavrixGuard> guard,
                         std::shared_ptr<memory::TavrixMemory> memory,
                         std::shared_ptr<brain::LlamaCppEngine> engine,
                         std::shared_ptr<brain::ModelManager> models, AgentTools tools,
                         brain::HardwareProfile hardware)
    : guard_(std::move(guard)),
      memory_(std::move(memory)),
      engine_(std::move(engine)),
      models_(std::move(models)),
      tools_(std::move(tools)),
      hardware_(std::move(hardware)),
      reply_cache_(std::make_unique<brain::SafeResponseCache>()),
      tasks_(std::make_shared<base::Guarded<TaskMap>>(restore_checkpointed_tasks(*memory_))),
      runners_(std::make_unique<TaskRunners>()) {}

// Defined here, where TaskRunners is a complete type. Destroying the runners waits for every
// running job, without a limit.
TavrixAgent::~TavrixAgent() = default;

// Deleting the checkpoint of a final task keeps it from being restored at the next start.
AgentResult<void> TavrixAgent::store_checkpoint(const TaskExecutionReport& report) const {
  memory::MemoryResult<void> stored =
      is_final(report.status)
          ? memory_->delete_task_checkpoint(report.task_id)
          : memory_->save_task_checkpoint(report.task_id, checkpoint_status_text(report.status),
                                          serialize_task_report(report));
  if (!stored) return std::unexpected(AgentError(std::move(stored.error())));
  return {};
}

AgentResult<void> TavrixAgent::persist_checkpoint(const TaskExecutionReport& report) const {
  (void)store_checkpoint(report);
  return {};
}

void TavrixAgent::keep_checkpoint(TaskExecutionReport& report, TaskMap& tasks) const {
  // The note belongs to the reply as shown, never to the state the store keeps.
  drop_unsaved_note(report.assistant_reply);
  if (!store_checkpoint(report)) {
    add_unsaved_note(report.assistant_reply);
    unsaved_->with([&](auto& ids) { ids.insert(report.task_id); });
    return;
  }
  // The id is removed before the retry, so this report is not stored a second time.
  unsaved_->with([&](auto& ids) { ids.erase(report.task_id); });
  // The store takes writes again: whatever it refused before is tried now.
  (void)retry_unsaved(tasks);
}

// Forgets a refused save without touching the store. An id that was not waiting returns early and
// leaves the reply alone.
void TavrixAgent::forget_unsaved(TaskMap& tasks, const std::string& task_id) const {
  if (!unsaved_->with([&](auto& ids) { return ids.erase(task_id) > 0; })) return;
  if (auto it = tasks.find(task_id); it != tasks.end()) {
    drop_unsaved_note(it->second.assistant_reply);
  }
}

bool TavrixAgent::retry_unsaved(TaskMap& tasks) const {
  // The loop runs over a copy because it erases from the shared set as it goes. An id whose task
  // has left the map is just dropped.
  const auto ids = unsaved_->get();
  for (const std::string& id : ids) {
    auto it = tasks.find(id);
    if (it != tasks.end()) {
      // The note is removed from a copy, so the reply shown keeps it until the store has accepted
      // the report.
      TaskExecutionReport saved = it->second;
      drop_unsaved_note(saved.assistant_reply);
      // Still refused: the rest would be refused too.
      if (!store_checkpoint(saved)) return false;
      it->second.assistant_reply = std::move(saved.assistant_reply);
    }
    unsaved_->with([&](auto& left) { left.erase(id); });
  }
  return true;
}

bool TavrixAgent::save_unsaved_checkpoints() const {
  return tasks_->with([&](TaskMap& tasks) { return retry_unsaved(tasks); });
}

std::vector<TaskExecutionReport> TavrixAgent::list_tasks() const {
  std::vector<TaskExecutionReport> reports = tasks_->with([](const TaskMap& tasks) {
    std::vector<TaskExecutionReport> copies;
    copies.reserve(tasks.size());
    for (const auto& [id, report] : tasks) copies.push_back(report);
    return copies;
  });
  // Sorted newest first, on copies and after the map is released. Reports with equal times keep
  // the map's order.
  std::ranges::stable_sort(reports, [](const TaskExecutionReport& a, const TaskExecutionReport& b) {
    return a.created_at > b.created_at;
  });
  return reports;
}

}  // namespace tavrix::agent
