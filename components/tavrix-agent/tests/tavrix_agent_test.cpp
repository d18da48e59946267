/*
 * Runs TavrixAgent over a real memory store in a temporary folder to pin how it restores tasks
 * when it is built, saves or deletes their checkpoints, lists them and words its errors. The
 * restore tests write checkpoint rows first and build the agent afterwards, since the rows have to
 * be there when it starts. Agents made in one test share that test's store, so a second
 * make_agent() stands for a restart. The reports come from one builder with fixed times and
 * contents, which lets a test compare a whole report with a single equality check.
 */
#include "tavrix/agent/tavrix_agent.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavrix/agent/task_json.hpp"
#include "tavrix/base/sqlite.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::agent {
namespace {

using namespace std::chrono;

// A fixed instant, 3 March 2025 at 09:00 UTC, so that expected reports do not depend on the clock
// of the machine.
const base::Timestamp kMorning = sys_days{2025y / March / 3} + 9h;

// Fills every report alike apart from the three arguments: created 09:00, updated 09:05, half
// done, with one completed step. Tests that push more steps therefore find theirs from index 1 on.
TaskExecutionReport report_with(std::string id, TaskStatus status, std::string instruction) {
  TaskExecutionReport report;
  report.task_id = std::move(id);
  report.instruction = std::move(instruction);
  report.status = status;
  report.planning_source = "keyword planner";
  report.assistant_reply = "working on it";
  report.created_at = kMorning;
  report.updated_at = kMorning + 5min;
  report.progress_percent = 50;
  PlanStep step;
  step.tool = "create_document";
  step.description = "Write the brief";
  step.status = StepStatus::Completed;
  report.steps.push_back(step);
  // Only a waiting task carries a pending confirmation. Its nested values have to come through
  // saving and restoring unchanged, because the tests compare the whole report.
  if (status == TaskStatus::AwaitingConfirmation) {
    report.pending_confirmation = PendingConfirmation{.step_index = 0,
                                                      .tool = "email_send",
                                                      .scope = guard::PermissionScope::EmailSend,
                                                      .risk = guard::RiskLevel::Consequential,
                                                      .reason = "needs approval",
                                                      .target = "ana@example.org",
                                                      .preview = "Send?"};
  }
  return report;
}

// An agent over real stores in a temporary data folder; the engines it does not use here are
// built but never started.
class AgentTest : public ::testing::Test {
 protected:
  // Opens the store once for the test. The checks are EXPECT because the ASSERT macros return from
  // the function, which a constructor does not allow.
  AgentTest() {
    auto opened = memory::TavrixMemory::open(dir_ / "tavrix_memory.sqlite", dir_ / "memory.key");
    EXPECT_TRUE(opened) << opened.error().message();
    memory_ = std::make_shared<memory::TavrixMemory>(std::move(*opened));
  }

  // Builds a new guard, engine, node and key pair on each call but passes in the same memory_.
  // Whatever a second agent knows about tasks must therefore have come from the stored
  // checkpoints.
  std::unique_ptr<TavrixAgent> make_agent() {
    auto guard = guard::TavrixGuard::open(dir_.path());
    EXPECT_TRUE(guard) << guard.error().message();
    auto pair = connect::Ed25519Keypair::generate();
    EXPECT_TRUE(pair);
    brain::HardwareProfile hardware;
    hardware.os = "linux";
    return std::make_unique<TavrixAgent>(
        *guard, memory_,
        std::make_shared<brain::LlamaCppEngine>(dir_ / "binaries", 11435,
                                                hardware.inference_config),
        std::make_shared<brain::ModelManager>(dir_ / "models"),
        std::make_shared<hands::DeviceHands>(dir_ / "output", std::nullopt),
        std::make_shared<web::WebResearchEngine>(),
        std::make_shared<connect::TavrixConnectNode>(std::move(*pair)), hardware);
  }

  // Saves the checkpoint as the request road would, with a payload of our choosing.
  void save(const std::string& row_id, std::string_view status, const std::string& payload) {
    // ASSERT leaves this helper only; the calling test runs on and still reports its own failures.
    ASSERT_TRUE(memory_->save_task_checkpoint(row_id, status, payload));
    // Rows are ordered by their save time; keep those times apart.
    std::this_thread::sleep_for(2ms);
  }
  // Takes the row id, the status text and the payload from one report so that they agree. Tests
  // that need them to disagree call the overload above.
  void save(const TaskExecutionReport& report) {
    save(report.task_id, checkpoint_status_text(report.status), serialize_task_report(report));
  }

  // Reads up to 100 rows, more than the 30 that the largest test saves, so the size of the result
  // is the number of rows in the store. A failed read marks the test as failed and gives an empty
  // list.
  std::vector<memory::TaskCheckpoint> stored() {
    auto rows = memory_->load_task_checkpoints(100);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<memory::TaskCheckpoint>{};
  }

  // Declared before memory_ so that it exists when the store is opened and is destroyed after the
  // fixture has let go of the store.
  testing::TempDir dir_;
  std::shared_ptr<memory::TavrixMemory> memory_;
};

TEST_F(AgentTest, StartsEmptyWithoutCheckpoints) {
  auto agent = make_agent();
  EXPECT_TRUE(agent->tasks()->get().empty());
  EXPECT_TRUE(agent->cancel_flags()->get().empty());
  EXPECT_TRUE(agent->in_flight_requests()->get().empty());
  // The reply cache limits are part of the agent's defaults: at most 64 entries, each good for 600
  // seconds.
  EXPECT_EQ(agent->reply_cache().max_entries(), 64U);
  EXPECT_EQ(agent->reply_cache().ttl(), 600s);
  EXPECT_EQ(agent->reply_cache().size(), 0U);
}

// Saves one report for each status, builds an agent and compares each restored report with what
// its rule predicts.
TEST_F(AgentTest, RestoresEachStatusByItsRule) {
  struct Case {
    TaskStatus stored;
    TaskStatus restored;
    bool recovered;
    bool recovery_reply;
  };
  // Planned and Running work was cut off, so it comes back as CompletedWithWarnings with a new
  // reply. A waiting task can still be answered, so it keeps its status and reply and is only
  // marked as recovered. The five finished statuses come back untouched.
  const std::vector<Case> cases = {
      {TaskStatus::Planned, TaskStatus::CompletedWithWarnings, true, true},
      {TaskStatus::Running, TaskStatus::CompletedWithWarnings, true, true},
      {TaskStatus::AwaitingConfirmation, TaskStatus::AwaitingConfirmation, true, false},
      {TaskStatus::Completed, TaskStatus::Completed, false, false},
      {TaskStatus::CompletedWithWarnings, TaskStatus::CompletedWithWarnings, false, false},
      {TaskStatus::Rejected, TaskStatus::Rejected, false, false},
      {TaskStatus::Cancelled, TaskStatus::Cancelled, false, false},
      {TaskStatus::Failed, TaskStatus::Failed, false, false},
  };
  // The instruction goes into the reply verbatim: quotes and braces included.
  const std::string instruction = "Draft 'the {plan}' — für Ana";
  // Entry i belongs to cases[i] and has the id "task-i"; the comparison below relies on that
  // pairing.
  std::vector<TaskExecutionReport> saved;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    saved.push_back(report_with("task-" + std::to_string(i), cases[i].stored, instruction));
    save(saved.back());
  }
  // Taken before any agent exists, to show later that building one leaves the rows alone.
  const auto rows_before = stored();

  auto agent = make_agent();
  const TaskMap tasks = agent->tasks()->get();
  ASSERT_EQ(tasks.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(task_status_name(cases[i].stored));
    const TaskExecutionReport& got = tasks.at(saved[i].task_id);
    // Starts from the saved report and changes just the fields the rule names, so the equality
    // below also catches an unwanted change to any other field.
    TaskExecutionReport expected = saved[i];
    expected.status = cases[i].restored;
    expected.recovered_from_restart = cases[i].recovered;
    if (cases[i].recovery_reply) {
      expected.assistant_reply =
          "Recovered interrupted task after restart: 'Draft 'the {plan}' — für Ana'. You can "
          "re-run or cancel it anytime.";
    }
    // Everything else (times, progress, steps, the pending step) is kept as stored.
    EXPECT_EQ(got, expected);
  }
  // Construction writes nothing back: a second start restores the same way again.
  const auto rows_after = stored();
  // ASSERT, because the loop below indexes both lists with the same i.
  ASSERT_EQ(rows_after.size(), rows_before.size());
  for (std::size_t i = 0; i < rows_after.size(); ++i) {
    EXPECT_EQ(rows_after[i].payload, rows_before[i].payload);
    EXPECT_EQ(rows_after[i].status, rows_before[i].status);
  }
  // Restoring again from the same rows must give an equal map, with no second round of changes to
  // the reports.
  EXPECT_EQ(make_agent()->tasks()->get(), tasks);
}

TEST_F(AgentTest, RestoresAStepStartedOnAnApprovalAsOneThatMayHaveRun) {
  // As an approval saves the step it starts, and as a build before that form left it.
  PlanStep started;
  // The form written when an approved step starts: status Recovered, with a summary saying that
  // the outcome is unknown.
  started.tool = "whatsapp_send";
  started.status = StepStatus::Recovered;
  started.output_summary =
      "Started before the restart; it may have run. Its outcome was not saved.";
  // The earlier form of the same step: still AwaitingConfirmation and without a summary. In a
  // Running task it has to be restored as though it had been saved like `started`.
  PlanStep old_form = started;
  old_form.status = StepStatus::AwaitingConfirmation;
  old_form.output_summary.reset();
  PlanStep next;
  next.tool = "open_app";
  for (const auto& [id, step] : {std::pair{"saved-started", started}, {"old-form", old_form}}) {
    TaskExecutionReport report = report_with(id, TaskStatus::Running, "message Ana that hi");
    // Gives three steps: the completed brief at 0, the uncertain step at 1 and an untouched one at
    // 2. The checks below use these positions.
    report.steps.push_back(step);
    report.steps.push_back(next);
    save(report);
  }
  // A completed task keeps its steps as they are.
  TaskExecutionReport done = report_with("done", TaskStatus::Completed, "x");
  // The same old-form step inside a finished task, to show that the rewrite depends on the task's
  // status and not on the step alone.
  done.steps.push_back(old_form);
  save(done);

  const TaskMap tasks = make_agent()->tasks()->get();
  for (const char* id : {"saved-started", "old-form"}) {
    SCOPED_TRACE(id);
    const TaskExecutionReport& got = tasks.at(id);
    EXPECT_EQ(got.status, TaskStatus::CompletedWithWarnings);
    // The usual recovery reply is followed by a note naming the step's tool, so that the user
    // checks for a sent message before repeating the task. Both forms get the same text.
    EXPECT_EQ(got.assistant_reply,
              "Recovered interrupted task after restart: 'message Ana that hi'. You can re-run or "
              "cancel it anytime.\n\nNote: 'whatsapp_send' had started and may have run; nothing "
              "after its start was saved. Check its result before you run this task again.");
    ASSERT_EQ(got.steps.size(), 3U);
    EXPECT_EQ(got.steps[0].status, StepStatus::Completed);
    // For "old-form" this is a conversion: the saved step had another status and no summary.
    EXPECT_EQ(got.steps[1], started);
    EXPECT_EQ(got.steps[2], next);
  }
  EXPECT_EQ(tasks.at("done").steps[1], old_form);
}

// With 30 rows saved in order and a limit of 25, task-0 to task-4 are left out and task-5 to
// task-29 come back.
TEST_F(AgentTest, RestoresOnlyTheTwentyFiveNewest) {
  for (int i = 0; i < 30; ++i) {
    save(report_with("task-" + std::to_string(i), TaskStatus::Completed, "n"));
  }
  const TaskMap tasks = make_agent()->tasks()->get();
  EXPECT_EQ(tasks.size(), 25U);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(tasks.contains("task-" + std::to_string(i))) << i;
  for (int i = 5; i < 30; ++i) EXPECT_TRUE(tasks.contains("task-" + std::to_string(i))) << i;
}

// Five rows go in and two tasks come out; an unreadable row must not stop the others from being
// restored.
TEST_F(AgentTest, SkipsPayloadsThatAreNotOneReportAndKeepsTheirRows) {
  const TaskExecutionReport good = report_with("good", TaskStatus::Running, "ok");
  const std::string text = serialize_task_report(good);
  save(good);
  save("not-json", "running", "not json at all");
  // A valid report followed by a second JSON value. Reading just the first value would wrongly
  // accept this row.
  save("trailing", "running", text + " {}");
  // Valid JSON that lacks the other fields of a report.
  save("wrong-shape", "running", R"({"task_id":"x"})");
  // White space around the one value is allowed.
  TaskExecutionReport spaced = report_with("spaced", TaskStatus::Completed, "ok");
  save("spaced", "completed", "\n  " + serialize_task_report(spaced) + " \t");

  const TaskMap tasks = make_agent()->tasks()->get();
  EXPECT_EQ(tasks.size(), 2U);
  EXPECT_TRUE(tasks.contains("good"));
  EXPECT_TRUE(tasks.contains("spaced"));
  // Skipped rows are left in the store, so all five are still there.
  EXPECT_EQ(stored().size(), 5U);
}

TEST_F(AgentTest, KeysTasksByTheReportsOwnIdAndLetTheOlderDuplicateWin) {
  TaskExecutionReport older = report_with("same-id", TaskStatus::Completed, "older");
  TaskExecutionReport newer = report_with("same-id", TaskStatus::Completed, "newer");
  // The two rows need different row ids, because saving twice under one id leaves a single row.
  save("row-a", "completed", serialize_task_report(older));
  save("row-b", "completed", serialize_task_report(newer));

  const TaskMap tasks = make_agent()->tasks()->get();
  ASSERT_EQ(tasks.size(), 1U);
  EXPECT_FALSE(tasks.contains("row-a"));
  // Checkpoints come newest first; the one returned later (the older) replaces the earlier.
  EXPECT_EQ(tasks.at("same-id").instruction, "older");
}

TEST_F(AgentTest, StartsWithNoTasksWhenTheCheckpointsCannotBeRead) {
  save(report_with("t", TaskStatus::Running, "x"));
  {
    // A second connection removes the table behind the store's back. The block closes it before
    // the agent is built.
    auto db = base::Database::open(dir_ / "tavrix_memory.sqlite");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("DROP TABLE task_checkpoints"));
  }
  EXPECT_TRUE(make_agent()->tasks()->get().empty());
}

TEST_F(AgentTest, PersistsUnfinishedReportsAndDeletesFinishedOnes) {
  auto agent = make_agent();
  // Pairs each unfinished status with its stored text, which is lower case without a separator, as
  // in "awaitingconfirmation".
  const struct {
    TaskStatus status;
    const char* stored_status;
  } unfinished[] = {{TaskStatus::Planned, "planned"},
                    {TaskStatus::Running, "running"},
                    {TaskStatus::AwaitingConfirmation, "awaitingconfirmation"}};
  // Each round uses the id "t" again, so the count of one row also shows that a save replaces the
  // earlier row.
  for (const auto& c : unfinished) {
    SCOPED_TRACE(c.stored_status);
    TaskExecutionReport report = report_with("t", c.status, "go");
    ASSERT_TRUE(agent->persist_checkpoint(report));
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].task_id, "t");
    EXPECT_EQ(rows[0].status, c.stored_status);
    // Reads the payload back and compares the whole report, so a field lost in serialization would
    // show.
    auto read = read_task_report(rows[0].payload);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, report);
  }
  // Persisting does not put the report into the task map.
  EXPECT_TRUE(agent->tasks()->get().empty());

  for (TaskStatus final_status :
       {TaskStatus::Completed, TaskStatus::CompletedWithWarnings, TaskStatus::Rejected,
        TaskStatus::Cancelled, TaskStatus::Failed}) {
    SCOPED_TRACE(task_status_name(final_status));
    // Puts the row back for each final status; otherwise the delete would have nothing to remove
    // after the first round.
    ASSERT_TRUE(agent->persist_checkpoint(report_with("t", TaskStatus::Running, "go")));
    ASSERT_EQ(stored().size(), 1U);
    EXPECT_TRUE(agent->persist_checkpoint(report_with("t", final_status, "go")));
    EXPECT_TRUE(stored().empty());
    // No row to delete: still a success.
    EXPECT_TRUE(agent->persist_checkpoint(report_with("t", final_status, "go")));
  }
}

// A checkpoint is a best effort: persist_checkpoint reports success even when the store can
// neither encrypt, save nor delete.
TEST_F(AgentTest, PersistingNeverFailsBecauseOfTheStore) {
  auto agent = make_agent();
  ASSERT_TRUE(agent->persist_checkpoint(report_with("kept", TaskStatus::Running, "before")));
  // A key file of the wrong length makes every encryption fail.
  {
    // Done after "kept" was saved with the good key. The block closes the stream, so the short key
    // is on disk before the next save.
    std::ofstream key(dir_ / "memory.key", std::ios::trunc | std::ios::binary);
    key << "short";
  }
  EXPECT_TRUE(agent->persist_checkpoint(report_with("new", TaskStatus::Running, "x")));
  EXPECT_TRUE(agent->persist_checkpoint(report_with("kept", TaskStatus::Running, "after")));
  {
    auto db = base::Database::open(dir_ / "tavrix_memory.sqlite");
    ASSERT_TRUE(db);
    // Joins the ids of all rows. The result "kept" proves that there is one row and that "new" was
    // not stored; without rows the value would be null and become "".
    auto count = db->query_text("SELECT group_concat(task_id) FROM task_checkpoints");
    ASSERT_TRUE(count);
    EXPECT_EQ(count->value_or(""), "kept");  // the earlier row stays as it was
    // A finished report leads to a delete, and without the table that delete fails too.
    ASSERT_TRUE(db->exec("DROP TABLE task_checkpoints"));
  }
  EXPECT_TRUE(agent->persist_checkpoint(report_with("kept", TaskStatus::Completed, "x")));
}

TEST_F(AgentTest, ListsTasksNewestFirst) {
  auto agent = make_agent();
  agent->tasks()->with([](TaskMap& tasks) {
    for (int i = 0; i < 6; ++i) {
      TaskExecutionReport report = report_with("t" + std::to_string(i), TaskStatus::Completed, "x");
      // For i from 0 to 5 the minutes are 0, 5, 4, 3, 2, 1, all different and not in id order, so
      // a list in map order would fail the checks below.
      report.created_at = kMorning + minutes((i * 5) % 6);
      tasks.emplace(report.task_id, report);
    }
  });
  const std::vector<TaskExecutionReport> listed = agent->list_tasks();
  ASSERT_EQ(listed.size(), 6U);
  for (std::size_t i = 1; i < listed.size(); ++i) {
    EXPECT_GE(listed[i - 1].created_at, listed[i].created_at);
  }
  // This is t1: (1 * 5) % 6 = 5 minutes after kMorning.
  EXPECT_EQ(listed.front().created_at, kMorning + 5min);
}

TEST(AgentErrorTest, DisplaysEachVariantWithItsWrappedText) {
  // The wrapped error supplies "Database error: disk I/O error" and AgentError puts its own prefix
  // in front.
  EXPECT_EQ(AgentError(guard::GuardError::database("disk I/O error")).message(),
            "Guard security error: Database error: disk I/O error");
  EXPECT_EQ(AgentError(memory::MemoryError::sensitive_blocked()).message(),
            "Memory error: Blocked storing sensitive secret/payment/password content in memory");
  // The variants made from a task id keep it readable through task_id(), so a caller need not
  // parse it out of the message.
  const AgentError missing = AgentError::task_not_found("a1b2");
  EXPECT_EQ(missing.message(), "Task not found: a1b2");
  EXPECT_EQ(missing.kind(), AgentErrorKind::TaskNotFound);
  EXPECT_EQ(missing.task_id(), "a1b2");
  const AgentError stopped = AgentError::interrupted("c3d4");
  EXPECT_EQ(stopped.message(), "Task interrupted by shutdown: c3d4");
  EXPECT_EQ(stopped.kind(), AgentErrorKind::Interrupted);
  EXPECT_EQ(stopped.task_id(), "c3d4");
}

}  // namespace
}  // namespace tavrix::agent
