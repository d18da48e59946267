// Background tasks on the agent: queueing, their runners, cancellation. Real guard and memory
// stores in a temporary folder, no inference server, recording device-action fakes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_harness.hpp"
#include "call_hold.hpp"
#include "tavrix/agent/task_json.hpp"
#include "tavrix/agent/tavrix_agent.hpp"
#include "tavrix/base/sqlite.hpp"

namespace tavrix::agent {
namespace {

using namespace std::chrono_literals;
using base::OperatingMode;
using fakes::AgentHarness;
using fakes::FirstCallHold;
using ::testing::IsEmpty;

// Compared in full with the queued reply, dash included, so a change to the agent's wording has to
// be made here too.
constexpr std::string_view kQueuedReply =
    "Queued and executing in background — you can continue chatting while I work.";

// Gives each test its own harness, so stores, call log and fakes start fresh. A hold declared in a
// test body is destroyed before the harness, so a test that uses one releases it and joins the
// runners before it ends.
class BackgroundTasksTest : public ::testing::Test {
 protected:
  TaskExecutionReport enqueue(std::string_view instruction,
                              std::optional<TaskPriority> priority = std::nullopt,
                              std::string_view session = "s1") {
    return h_.agent->enqueue_background_task(session, instruction, OperatingMode::Online, priority);
  }

  // The 20 seconds are a limit, not a delay. A failed assertion in here leaves this helper only;
  // the calling test goes on.
  void join() { ASSERT_TRUE(h_.agent->join_background_tasks(20s)); }

  // Queues the two-step folder plan and returns once its first step is held in `hold`. A trust
  // rule lets the apply step run unasked, so only the test can keep it back.
  TaskExecutionReport enqueue_organize_held(fakes::FirstCallHold& hold) {
    // Added before the queueing because the runner may start at once and reach the apply step.
    EXPECT_TRUE(h_.guard->add_trust_rule(guard::PermissionScope::FileWrite, "*",
                                         guard::RiskLevel::Consequential));
    // The hook must be set before the task is queued, or the first step could slip past it. Once
    // wait_entered returns, that step is inside the fake, so whatever the test does next falls
    // before the second step.
    h_.hands->during_call = hold.hook();
    TaskExecutionReport queued = enqueue("organize my desktop files");
    hold.wait_entered();
    return queued;
  }

  // Copies the report out inside the callback, so no iterator or reference into the map is used
  // while a runner may be changing it. An unknown id gives nullopt.
  std::optional<TaskExecutionReport> filed(const std::string& id) {
    return h_.agent->tasks()->with([&](const TaskMap& tasks) -> std::optional<TaskExecutionReport> {
      auto it = tasks.find(id);
      if (it == tasks.end()) return std::nullopt;
      return it->second;
    });
  }

  AgentHarness h_;
};

// Looks at the task twice: while its only step is held, when the map must still show the report
// the caller got, and after the join, when the runner has filed the final one.
TEST_F(BackgroundTasksTest, QueuedReportIsFiledAtOnceAndTheRunnerFinishesIt) {
  FirstCallHold hold;
  h_.hands->during_call = hold.hook();
  const TaskExecutionReport queued = enqueue("  open Safari  ", TaskPriority::High);

  EXPECT_EQ(queued.task_id.size(), 36U);
  // The spaces around the request are trimmed at the queueing, and the finished report keeps the
  // trimmed text.
  EXPECT_EQ(queued.instruction, "open Safari");
  EXPECT_EQ(queued.operating_mode, OperatingMode::Online);
  EXPECT_EQ(queued.status, TaskStatus::Running);
  EXPECT_EQ(queued.planning_source, "DOVRA TAVRIX Background Queue");
  EXPECT_EQ(queued.assistant_reply, kQueuedReply);
  EXPECT_EQ(queued.priority, TaskPriority::High);
  // Queueing itself puts progress at 10. It stays there while the step is held, since the map is
  // not updated midway, and reaches 100 with the final report.
  EXPECT_EQ(queued.progress_percent, 10);
  EXPECT_THAT(queued.steps, IsEmpty());
  EXPECT_FALSE(queued.recovered_from_restart);
  EXPECT_FALSE(queued.first_token_ms);
  EXPECT_FALSE(queued.routing_note);
  EXPECT_LE(queued.created_at, queued.updated_at);

  hold.wait_entered();
  // The runner is inside the plan: the queued report is what the map shows, and the flag waits.
  EXPECT_EQ(filed(queued.task_id), queued);
  // The cancel flag lives as long as the run: present here, gone after the join below.
  EXPECT_TRUE(h_.agent->cancel_flags()->get().contains(queued.task_id));
  // The step cannot end before the release, so this short wait is bound to time out and shows that
  // the join reports an unfinished runner instead of blocking.
  EXPECT_FALSE(h_.agent->join_background_tasks(1ms));
  hold.release();
  join();

  const auto done = filed(queued.task_id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, TaskStatus::Completed);
  EXPECT_EQ(done->progress_percent, 100);
  EXPECT_EQ(done->priority, TaskPriority::High);
  EXPECT_EQ(done->instruction, "open Safari");
  EXPECT_EQ(done->assistant_reply, "[OK] open_app done");
  // A finished run leaves neither flag nor checkpoint, so a restart would have nothing to recover.
  EXPECT_THAT(h_.agent->cancel_flags()->get(), IsEmpty());
  EXPECT_THAT(h_.checkpoints(), IsEmpty());
}

// The priority is read from the report returned at the queueing, so no hold is needed; the join
// lets both runners end before the fixture is torn down.
TEST_F(BackgroundTasksTest, PriorityDefaultsToNormal) {
  EXPECT_EQ(enqueue("open Safari").priority, TaskPriority::Normal);
  EXPECT_EQ(enqueue("open Mail", TaskPriority::Low).priority, TaskPriority::Low);
  join();
}

// Appended to an existing reply, hence the leading blank line. Tests look for it at the end of the
// text and expect it to go once the checkpoints are saved.
constexpr std::string_view kUnsavedNote =
    "\n\nNote: the saved state of this task is out of date (the store could not take it), so "
    "after a restart it may show an earlier state.";

// A background run that cannot go on: the memory store is full from the queueing on, or the guard
// cannot judge the plan's second step.
struct RunnerFault {
  // Becomes the last part of the test's name.
  const char* name;
  // Chooses the fault: true makes the memory store refuse writes before the task is queued, false
  // takes the guard's permission table away during the first step.
  bool store_full;
  // Compared as a prefix, so the guard case need not fix the detail that follows its error
  // heading.
  const char* reply_start;
  // Checked against both the steps no longer pending and the calls the device fake logged, so a
  // step cannot be marked as run without having run, or the reverse.
  std::size_t steps_ran;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in failures instead of
// the struct's raw bytes.
void PrintTo(const RunnerFault& fault, std::ostream* out) {
  *out << fault.name;
}

class RunnerFaultTest : public BackgroundTasksTest,
                        public ::testing::WithParamInterface<RunnerFault> {};

TEST_P(RunnerFaultTest, TaskEndsFailedWithTheErrorAndTheStepsThatRanAndNoCheckpoint) {
  const RunnerFault& fault = GetParam();
  // Rules out a pause for approval at the apply step, so the way the run ends is down to the
  // fault.
  EXPECT_TRUE(h_.guard->add_trust_rule(guard::PermissionScope::FileWrite, "*",
                                       guard::RiskLevel::Consequential));
  if (fault.store_full) {
    h_.checkpoints_full();
    // Conversation turns are refused along with checkpoints, so the run fails with the store's
    // error before any step, as the expected count of 0 says.
    h_.memory_sql(
        "CREATE TRIGGER full_turns BEFORE INSERT ON conversation_turns BEGIN "
        "SELECT RAISE(ABORT, 'database or disk is full'); END");
  } else {
    // The permission table goes away while the first step runs.
    h_.hands->during_call = [&, moved = false]() mutable {
      // The hook may be called more than once, but the rename can succeed only once; the flag kept
      // in the lambda turns later calls into no-ops.
      if (std::exchange(moved, true)) return;
      // Uses a connection of its own, so the guard's open store finds the table missing the next
      // time it needs it, which is when the second step is judged.
      auto db = base::Database::open(h_.dir / "guard.sqlite");
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec("ALTER TABLE permissions RENAME TO permissions_away"));
    };
  }
  const TaskExecutionReport queued = enqueue("organize my desktop files");
  EXPECT_EQ(queued.status, TaskStatus::Running);
  // Compares two truth values, so the note must be there when the store is full and must be absent
  // when only the guard is going to fail.
  EXPECT_EQ(queued.assistant_reply.ends_with(kUnsavedNote), fault.store_full);
  join();

  const auto done = filed(queued.task_id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, TaskStatus::Failed);
  EXPECT_THAT(done->assistant_reply, ::testing::StartsWith(fault.reply_start));
  EXPECT_EQ(done->progress_percent, 100);
  // With the guard fault the first step has run and the second is still Pending, which gives 1;
  // with the full store both are Pending or were never filed, which gives 0.
  const auto ran = std::ranges::count_if(
      done->steps, [](const PlanStep& step) { return step.status != StepStatus::Pending; });
  EXPECT_EQ(static_cast<std::size_t>(ran), fault.steps_ran);
  EXPECT_EQ(h_.log->count("organize_directory"), fault.steps_ran);
  EXPECT_THAT(h_.agent->cancel_flags()->get(), IsEmpty());
  // Its checkpoint is gone with it, as a restart shows.
  if (fault.store_full) h_.checkpoints_back();
  EXPECT_THAT(h_.checkpoints(), IsEmpty());
  EXPECT_TRUE(h_.restarted()->tasks()->get().empty());
}

// The last argument names the tests after the fault. GoogleTest takes only letters, digits and
// underscores there, so new fault names must keep to them.
INSTANTIATE_TEST_SUITE_P(
    Faults, RunnerFaultTest,
    ::testing::Values(RunnerFault{"StoreFullAtQueueing", true,
                                  "Memory error: SQLite error: database or disk is full", 0},
                      RunnerFault{"GuardFailsAtTheSecondStep", false, "Guard security error: ", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows one refused delete to its end: the cancel still takes effect, the leftover row is
// admitted in the reply, and a later save clears both.
TEST_F(BackgroundTasksTest, CancelWhileTheStoreCannotDropTheCheckpointStopsTheRunAndSaysSo) {
  FirstCallHold hold;
  const TaskExecutionReport queued = enqueue_organize_held(hold);
  // Filled only now, after the queueing has written its checkpoint, so there is a row whose
  // deletion can be refused.
  h_.checkpoints_full();

  auto cancelled = h_.agent->cancel_task(queued.task_id);
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(cancelled->status, TaskStatus::Cancelled);
  // The store's refusal does not turn the cancel into an error; it adds the note to the usual
  // reply.
  EXPECT_EQ(cancelled->assistant_reply,
            "Cancelled 'organize my desktop files' immediately." + std::string(kUnsavedNote));
  hold.release();
  join();
  // The run stopped before its second step, and still says what the store lacks.
  EXPECT_EQ(h_.log->count("organize_directory"), 1U);
  EXPECT_EQ(filed(queued.task_id)->status, TaskStatus::Cancelled);
  EXPECT_TRUE(filed(queued.task_id)->assistant_reply.ends_with(kUnsavedNote));
  // The row left here is the one the cancel could not delete.
  ASSERT_EQ(h_.checkpoints().size(), 1U);

  h_.checkpoints_back();
  // Tries again what the store refused. Once it succeeds the row is gone and the note is taken off
  // the filed reply, so the reply keeps in step with the store.
  EXPECT_TRUE(h_.agent->save_unsaved_checkpoints());
  EXPECT_THAT(h_.checkpoints(), IsEmpty());
  EXPECT_FALSE(filed(queued.task_id)->assistant_reply.ends_with(kUnsavedNote));
}

// A cancel does not interrupt the step in progress; it keeps the next one from starting.
TEST_F(BackgroundTasksTest, CancelledWhileItsFirstStepRunsTheTaskNeverStartsTheSecond) {
  FirstCallHold hold;
  const TaskExecutionReport queued = enqueue_organize_held(hold);

  auto cancelled = h_.agent->cancel_task(queued.task_id);
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(cancelled->status, TaskStatus::Cancelled);
  EXPECT_EQ(cancelled->assistant_reply, "Cancelled 'organize my desktop files' immediately.");
  // Still the value from the queueing, because the runner has filed nothing since. It becomes 100
  // once the run has ended.
  EXPECT_EQ(cancelled->progress_percent, 10);
  EXPECT_THAT(h_.checkpoints(), IsEmpty());
  hold.release();
  join();

  EXPECT_EQ(h_.log->count("organize_directory"), 1U);
  const auto done = filed(queued.task_id);
  ASSERT_TRUE(done);
  // The runner files its report after the cancel. That adds the two steps, which the queued report
  // lacked, but must not turn the status back from Cancelled.
  EXPECT_EQ(done->status, TaskStatus::Cancelled);
  ASSERT_EQ(done->steps.size(), 2U);
  // The held step was let through to its end, so it counts as Completed; the apply step was never
  // begun.
  EXPECT_EQ(done->steps[0].status, StepStatus::Completed);
  EXPECT_EQ(done->steps[1].status, StepStatus::Pending);
  EXPECT_EQ(done->progress_percent, 100);
  EXPECT_THAT(h_.agent->cancel_flags()->get(), IsEmpty());
  EXPECT_THAT(h_.checkpoints(), IsEmpty());
}

// Covers both a task that is already finished and one waiting for approval: cancelling marks
// either of them Cancelled.
TEST_F(BackgroundTasksTest, CancelMarksAnyTaskAndClearsItsConfirmation) {
  auto completed = h_.agent->execute_task({.session_id = "s1", .command = "open Safari"});
  auto held =
      h_.agent->execute_task({.session_id = "s1", .command = "write a document and email it"});
  ASSERT_TRUE(completed && held);
  // The one row belongs to the task awaiting approval; the finished one has none.
  ASSERT_EQ(h_.checkpoints().size(), 1U);

  for (const TaskExecutionReport& before : {*completed, *held}) {
    SCOPED_TRACE(before.instruction);
    auto cancelled = h_.agent->cancel_task(before.task_id);
    ASSERT_TRUE(cancelled);
    // Built from the earlier report with just the expected changes, so any other field the cancel
    // touched would fail the comparison. The update time is copied from the result because it
    // cannot be known beforehand.
    TaskExecutionReport expected = before;
    expected.status = TaskStatus::Cancelled;
    expected.pending_confirmation.reset();
    expected.assistant_reply = "Cancelled '" + before.instruction + "' immediately.";
    expected.updated_at = cancelled->updated_at;
    EXPECT_EQ(*cancelled, expected);
    EXPECT_EQ(filed(before.task_id), expected);
  }
  EXPECT_THAT(h_.checkpoints(), IsEmpty());
  // Nothing is left to approve.
  auto resolved = h_.agent->resolve_confirmation("s1", held->task_id, ConfirmationAnswer::Approve,
                                                 TrustRuleChoice::DontSave);
  // Approving a cancelled task is not an error: the call succeeds, returns the Cancelled report
  // and runs nothing, as the count of e-mail drafts shows.
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->status, TaskStatus::Cancelled);
  EXPECT_EQ(h_.log->count("email_draft"), 0U);

  auto missing = h_.agent->cancel_task("no-such-task");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Task not found: no-such-task");
}

TEST_F(BackgroundTasksTest, QueuedTwinOfARunningRequestGetsTheDuplicateReport) {
  FirstCallHold hold;
  h_.hands->during_call = hold.hook();
  // Runs on a thread of its own because execute_task does not return while its step is held.
  auto running = std::async(std::launch::async, [&] {
    return h_.agent->execute_task({.session_id = "s1", .command = "open Safari"});
  });
  hold.wait_entered();
  const TaskExecutionReport first = enqueue("open Safari");
  const TaskExecutionReport second = enqueue("open Safari");
  // The join has to come before the release. Both queued runners must meet the first request while
  // it is still running; released earlier, it could finish and a twin would open the app again.
  join();
  hold.release();
  ASSERT_TRUE(running.get());

  // Equal requests still get separate ids, and each is filed as a task of its own.
  EXPECT_NE(first.task_id, second.task_id);
  for (const TaskExecutionReport& queued : {first, second}) {
    const auto done = filed(queued.task_id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, TaskStatus::CompletedWithWarnings);
    EXPECT_EQ(done->planning_source, "DOVRA TAVRIX Deduplication Guard");
    EXPECT_EQ(done->progress_percent, 100);
  }
  EXPECT_EQ(h_.log->count("open_app"), 1U);
  EXPECT_THAT(h_.checkpoints(), IsEmpty());
  const auto listed = h_.agent->list_tasks();
  // One task from the direct request and two from the queue: duplicates are listed, not dropped.
  ASSERT_EQ(listed.size(), 3U);
}

TEST_F(BackgroundTasksTest, AnApprovalRightAfterTheRunnerFiledItsTaskIsNeverUndone) {
  // The approver asks again and again, so its answer lands as soon as the runner has filed the
  // held step; its run then waits in the e-mail step until the runner has ended. A runner that
  // stored its report a second time would have put the confirmation back by then. The race is
  // run for several rounds, since the approval cannot always land that early.
  std::promise<void> entered;
  std::shared_future<void> let_go;
  h_.hands->during_call = [&] {
    // The hook also fires for the document step, which must pass freely; the newest log entry
    // tells which call this is. A promise can be set only once, so this relies on one e-mail draft
    // per round.
    if (h_.log->all().back().at("op") != "email_draft") return;
    entered.set_value();
    let_go.wait();
  };
  // Stops at the first round with a failure, so later rounds do not bury it.
  for (int round = 0; round < 30 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    // Both promises are renewed before the task is queued, since a used promise cannot be set
    // again and the hook may run as soon as the runner starts.
    entered = std::promise<void>();
    std::promise<void> release;
    let_go = release.get_future().share();
    const TaskExecutionReport queued =
        enqueue("write a document and email it", std::nullopt, "s" + std::to_string(round));
    auto approver = std::async(std::launch::async, [&] {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      // Starts as the queued report, which is Running, so the loop asks at least once. It goes on
      // while the answer is still Running and ends on any other status, an error or the deadline.
      AgentResult<TaskExecutionReport> answer = queued;
      while (answer && answer->status == TaskStatus::Running &&
             std::chrono::steady_clock::now() < deadline) {
        // Until the step is held, this just hands back a Running report. The call that lands runs
        // the e-mail step itself and so stays in the hook until the release.
        answer = h_.agent->resolve_confirmation("s1", queued.task_id, ConfirmationAnswer::Approve,
                                                TrustRuleChoice::DontSave);
      }
      return answer;
    });
    // Ready means the approval was accepted and its e-mail step has begun.
    const bool ran = entered.get_future().wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(ran);
    if (ran) {
      // The runner can end here although the e-mail step is still held, because that step runs on
      // the approver's thread. After this, any late write by the runner would already show in the
      // map.
      join();
      const auto during = filed(queued.task_id);
      ASSERT_TRUE(during);
      EXPECT_EQ(during->status, TaskStatus::Running);
      EXPECT_FALSE(during->pending_confirmation);
    }
    // Done even if the step was not seen in time, since the get below would otherwise wait on an
    // approver still held in the hook.
    release.set_value();
    const auto approved = approver.get();
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->status, TaskStatus::Completed);
    // The map must hold exactly what the approver was given, so nothing overwrote it afterwards.
    EXPECT_EQ(filed(queued.task_id), *approved);
  }
  // One e-mail per document over the rounds: no approval was lost and none ran twice.
  EXPECT_EQ(h_.log->count("email_draft"), h_.log->count("create_document"));
  EXPECT_THAT(h_.checkpoints(), IsEmpty());
}

TEST_F(BackgroundTasksTest, ACancelRightAfterTheQueueingNeverLeavesItsCheckpointBehind) {
  // The runners give up at once, so only the queueing and the cancel touch the checkpoints.
  h_.agent->stop_tasks();
  // Whether the cancel lands before or after the checkpoint write is up to the scheduler, so the
  // race is repeated. Either order must leave no row.
  for (int round = 0; round < 20; ++round) {
    // Cancels the task as soon as the map shows it, racing the queueing's checkpoint.
    auto cancelled = std::async(std::launch::async, [&] {
      for (;;) {
        const std::optional<std::string> id =
            h_.agent->tasks()->with([](const TaskMap& tasks) -> std::optional<std::string> {
              for (const auto& [id, report] : tasks) {
                // Tasks of earlier rounds are Cancelled by now, so the first Running one is this
                // round's.
                if (report.status == TaskStatus::Running) return id;
              }
              return std::nullopt;
            });
        if (id) return h_.agent->cancel_task(*id).has_value();
        std::this_thread::yield();
      }
    });
    (void)enqueue("open Safari");
    // Waits for the cancel before the rows are read; otherwise a checkpoint still about to be
    // deleted would look like a leftover.
    ASSERT_TRUE(cancelled.get());
    join();
    EXPECT_THAT(h_.checkpoints(), IsEmpty()) << "round " << round;
  }
}

// A stop differs from a cancel: the task is neither finished nor dropped, and its checkpoint is
// kept for the next agent to recover.
TEST_F(BackgroundTasksTest, StoppedAgentLeavesItsTaskUnfinishedForTheNextStart) {
  // Set up before the stop, so that an approval can be tried after it. It uses another session to
  // keep its conversation turns out of the count for s1 below.
  auto held =
      h_.agent->execute_task({.session_id = "s2", .command = "write a document and email it"});
  ASSERT_TRUE(held);
  ASSERT_EQ(held->status, TaskStatus::AwaitingConfirmation);
  FirstCallHold hold;
  const TaskExecutionReport queued = enqueue_organize_held(hold);
  // The stop comes while the first step is held and the release follows, so the runner is sure to
  // see the stop before the second step.
  h_.agent->stop_tasks();
  hold.release();
  join();

  // Not finished, not filed again, no reply recorded: the store keeps the task as far as it got.
  EXPECT_EQ(h_.log->count("organize_directory"), 1U);
  // The map still shows the queued report with no steps, while the stored checkpoint below is
  // further on, with the first step completed.
  EXPECT_EQ(filed(queued.task_id), queued);
  EXPECT_THAT(h_.agent->cancel_flags()->get(), IsEmpty());
  const auto rows = h_.checkpoints();
  // Looked up by id because the held task has a checkpoint as well.
  const auto row = std::ranges::find(rows, queued.task_id, &memory::TaskCheckpoint::task_id);
  ASSERT_NE(row, rows.end());
  EXPECT_EQ(row->status, "running");
  const TaskExecutionReport stored = read_task_report(row->payload).value();
  ASSERT_EQ(stored.steps.size(), 2U);
  EXPECT_EQ(stored.steps[0].status, StepStatus::Completed);
  EXPECT_EQ(stored.steps[1].status, StepStatus::Pending);
  auto turns = h_.memory->list_recent_turns("s1", 10);
  ASSERT_TRUE(turns);
  // Just the user's request: the stopped run adds no assistant reply.
  ASSERT_EQ(turns->size(), 1U);
  EXPECT_EQ((*turns)[0].role, "user");

  // A request after the stop does nothing at all.
  auto late = h_.agent->execute_task({.session_id = "s1", .command = "open Safari"});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), AgentErrorKind::Interrupted);
  EXPECT_EQ(h_.log->count("open_app"), 0U);
  // Still one, so the refused request was not recorded as a turn either.
  EXPECT_EQ(h_.memory->list_recent_turns("s1", 10).value().size(), 1U);
  // Nor does an approval: the held task keeps waiting.
  auto approved = h_.agent->resolve_confirmation("s2", held->task_id, ConfirmationAnswer::Approve,
                                                 TrustRuleChoice::DontSave);
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error().kind(), AgentErrorKind::Interrupted);
  // Compared whole, so the refused approval must leave the confirmation in place and every other
  // field as it was.
  EXPECT_EQ(filed(held->task_id), *held);
  EXPECT_EQ(h_.log->count("email_draft"), 0U);

  // The next start recovers it as it recovers a task cut short by a crash.
  const TavrixAgent restarted(h_.guard, h_.memory, h_.engine,
                              std::make_shared<brain::ModelManager>(h_.dir / "models"),
                              AgentTools{h_.hands, h_.web, h_.link}, brain::HardwareProfile{});
  // Copied out by value inside the callback. If the recovery had dropped the task, at() would
  // throw and fail the test.
  const TaskExecutionReport recovered =
      restarted.tasks()->with([&](const TaskMap& tasks) { return tasks.at(queued.task_id); });
  // Recovery closes the task with a warning and leaves a new run to the user, though its second
  // step was still pending.
  EXPECT_EQ(recovered.status, TaskStatus::CompletedWithWarnings);
  EXPECT_TRUE(recovered.recovered_from_restart);
  EXPECT_EQ(recovered.assistant_reply,
            "Recovered interrupted task after restart: 'organize my desktop files'. You can re-run "
            "or cancel it anytime.");
}

}  // namespace
}  // namespace tavrix::agent
