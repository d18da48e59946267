// Background tasks: queueing one on a runner of its own, cancelling any task, waiting for the
// runners.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "task_runners.hpp"
#include "tavrix/agent/tavrix_agent.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/base/time.hpp"
#include "tavrix/base/unicode.hpp"

namespace tavrix::agent {
namespace {

constexpr std::string_view kQueueSource = "DOVRA TAVRIX Background Queue";
constexpr std::string_view kQueuedReply =
    "Queued and executing in background — you can continue chatting while I work.";
constexpr std::string_view kCancelledReply = "Cancelled '{}' immediately.";
constexpr std::uint8_t kQueuedProgress = 10;

}  // namespace

TaskExecutionReport TavrixAgent::enqueue_background_task(
    std::string_view session_id, std::string_view instruction, base::OperatingMode mode,
    std::optional<TaskPriority> priority) const {
  TaskExecutionReport report;
  report.task_id = base::new_uuid_v4();
  report.instruction = std::string(base::trim(instruction));
  report.operating_mode = mode;
  report.status = TaskStatus::Running;
  report.planning_source = std::string(kQueueSource);
  report.assistant_reply = std::string(kQueuedReply);
  report.created_at = base::utc_now();
  report.updated_at = base::utc_now();
  report.priority = priority.value_or(TaskPriority::Normal);
  report.progress_percent = kQueuedProgress;

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  cancel_flags_->with([&](CancelFlags& flags) { flags[report.task_id] = cancel; });
  // The checkpoint under the same hold as the entry: a cancel, which deletes the checkpoint under
  // this lock, comes either before both (and finds no task) or after both.
  tasks_->with([&](TaskMap& tasks) {
    keep_checkpoint(report, tasks);
    tasks[report.task_id] = report;
  });

  auto job = [this, session = std::string(session_id), instruction = report.instruction,
              id = report.task_id, cancel, mode, priority = report.priority] {
    execute_queued_task(session, instruction, id, cancel, mode, priority);
  };
  if (!runners_->start(job)) {
    // Without a thread to spare the task still runs, on the caller's thread.
    job();
  }
  return report;
}

AgentResult<TaskExecutionReport> TavrixAgent::cancel_task(std::string_view task_id) const {
  const std::string id(task_id);
  // Both locks at once, flags first, as an approval takes them when it starts its run: either the
  // run's flag is there to be set, or the approval finds the confirmation already cleared.
  auto flags = cancel_flags_->lock();
  auto tasks = tasks_->lock();
  auto it = tasks->find(id);
  if (it == tasks->end()) return std::unexpected(AgentError::task_not_found(id));
  TaskExecutionReport& report = it->second;
  // Under the same hold, so no run can checkpoint the task again after this.
  auto deleted = memory_->delete_task_checkpoint(id);
  // A waiting task whose checkpoint stays would be offered again by a restart: the cancel is not
  // made. Any other task stops all the same; its checkpoint only recovers it as interrupted.
  if (!deleted && report.status == TaskStatus::AwaitingConfirmation) {
    return std::unexpected(AgentError(std::move(deleted.error())));
  }
  if (auto flag = flags->find(id); flag != flags->end()) flag->second->store(true);
  report.status = TaskStatus::Cancelled;
  report.pending_confirmation.reset();
  report.assistant_reply = fmt::format(fmt::runtime(kCancelledReply), report.instruction);
  report.updated_at = base::utc_now();
  // Settles the task as unsaved when the delete fails again (and tries the unsaved ones when not).
  keep_checkpoint(report, *tasks);
  return report;
}

bool TavrixAgent::join_background_tasks(std::chrono::milliseconds limit) const {
  return runners_->join_all(limit);
}

}  // namespace tavrix::agent
