// One directive through the agent: real guard and memory stores in a temporary folder, no
// inference server (so keyword plans and the no-model answer), recording device-action fakes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "agent_harness.hpp"
#include "call_hold.hpp"
#include "tavrix/agent/task_json.hpp"
#include "tavrix/agent/tavrix_agent.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/sqlite.hpp"

namespace tavrix::agent {
namespace {

using base::Json;
using fakes::AgentHarness;
using fakes::FirstCallHold;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kDuplicateReply =
    "That exact request is already in progress — I avoided running a duplicate task.";
// The blank line at the start belongs to the tip, which is appended to the ordinary reply. The
// count in the text is fixed at 3 because the tip is expected on the third run only.
constexpr std::string_view kRememberTip =
    "\n\nTip: You have run this 'memory_remember' workflow 3 times. If you would like me to save "
    "it as a quick shortcut in DOVRA TAVRIX Memory, just let me know.";

// GoogleTest builds a new fixture for each test, so stores that one test fills or damages do not
// reach the next.
class RequestRoadTest : public ::testing::Test {
 protected:
  AgentResult<TaskExecutionReport> run(std::string_view text, std::string_view session = "s1",
                                       const ChatTokenSink& sink = {}) {
    return h_.agent->execute_task({.session_id = session,
                                   .command = text,
                                   .mode = base::OperatingMode::Online,
                                   .priority = TaskPriority::Normal,
                                   .task_id = std::nullopt,
                                   .on_token = sink,
                                   .cancel = nullptr});
  }

  // Role and metadata of every stored turn of the session, oldest first.
  std::vector<std::string> turns(std::string_view session = "s1") {
    auto stored = h_.memory->list_recent_turns(session, 100);
    EXPECT_TRUE(stored);
    std::vector<std::string> out;
    // The check above has to be an EXPECT, because ASSERT returns without a value and cannot be
    // used in a function that returns one. The failed result must therefore be kept from being
    // dereferenced here.
    if (stored) {
      for (const auto& turn : *stored) {
        out.push_back(turn.role + " " + turn.content + " " + turn.metadata_json);
      }
    }
    return out;
  }

  AgentHarness h_;
};

TEST_F(RequestRoadTest, RecordsTurnsCheckpointsAndTheTaskMapInOrder) {
  // What the stores hold while the plan's one step runs.
  std::vector<std::string> turns_during;
  std::vector<memory::TaskCheckpoint> checkpoints_during;
  // Starts as true so that the later check fails if the hook never ran; only the hook can set it
  // to false.
  bool filed_during = true;
  // The hook runs inside the open_app call, after planning and before the step has a result. That
  // is the one moment when the "planned" checkpoint can be seen, because a completed run removes
  // it.
  h_.hands->during_call = [&] {
    turns_during = turns();
    checkpoints_during = h_.checkpoints();
    filed_during = !h_.agent->tasks()->get().empty();
  };

  std::vector<std::string> tokens;
  // The spaces around the command are deliberate: the stored turn and the report's instruction
  // must both hold the trimmed text.
  auto report = run("  open Safari ", "s1", [&](std::string_view t) { tokens.emplace_back(t); });
  ASSERT_TRUE(report) << report.error().message();
  const std::string id = report->task_id;
  EXPECT_EQ(id.size(), 36U);

  // Only the user's turn exists while the step runs; the assistant's turn is added once the reply
  // is known. Both carry the same task id in their metadata, which ties them to one run.
  EXPECT_THAT(turns_during, ElementsAre("user open Safari {\"task_id\":\"" + id + "\"}"));
  ASSERT_EQ(checkpoints_during.size(), 1U);
  EXPECT_EQ(checkpoints_during[0].status, "planned");
  // The payload is parsed back into a report, so this also checks that the checkpoint can be read
  // again and not just that a row exists.
  const auto planned = read_task_report(checkpoints_during[0].payload);
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->progress_percent, 25);
  EXPECT_EQ(planned->instruction, "open Safari");
  EXPECT_FALSE(filed_during);

  EXPECT_EQ(report->status, TaskStatus::Completed);
  EXPECT_EQ(report->progress_percent, 100);
  EXPECT_EQ(report->priority, TaskPriority::Normal);
  EXPECT_EQ(report->operating_mode, base::OperatingMode::Online);
  // The keyword plan has no reply of its own, so the reply is made from the steps.
  EXPECT_EQ(report->assistant_reply, "[OK] open_app done");
  // The sink is not called for a reply made from steps, so a caller has to take that text from the
  // report.
  EXPECT_THAT(tokens, IsEmpty());
  EXPECT_THAT(turns(), ElementsAre(turns_during[0],
                                   "assistant [OK] open_app done "
                                   "{\"status\":\"completed\",\"task_id\":\"" +
                                       id + "\"}"));
  EXPECT_THAT(h_.checkpoints(), IsEmpty());
  // The filed report is compared as a whole with the returned one, so a field changed after filing
  // would be noticed.
  EXPECT_EQ(h_.agent->tasks()->get().at(id), *report);
  EXPECT_THAT(h_.agent->in_flight_requests()->get(), IsEmpty());
}

// The plan reaches an email_draft step, whose risk is Consequential, and stops there. Unlike a
// completed run, this one keeps its checkpoint.
TEST_F(RequestRoadTest, HeldStepKeepsItsCheckpointAndAsksForConfirmation) {
  auto report = run("write a document and email it");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->status, TaskStatus::AwaitingConfirmation);
  EXPECT_EQ(report->progress_percent, 60);
  ASSERT_TRUE(report->pending_confirmation);
  EXPECT_THAT(report->assistant_reply,
              ::testing::StartsWith("Confirmation required before executing 'email_draft': "));
  const auto rows = h_.checkpoints();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].status, "awaitingconfirmation");
  // The stored payload must read back equal to the returned report, with the pending confirmation
  // and the reply included, so nothing about the held task is lost in the store.
  EXPECT_EQ(read_task_report(rows[0].payload).value(), *report);
  EXPECT_EQ(h_.agent->tasks()->get().at(report->task_id), *report);
  // Only a completed plan is a workflow.
  EXPECT_THAT(h_.memory->list_learned_patterns(1).value(), IsEmpty());
}

// Holds one request open inside its device call and sends others meanwhile. Requests count as the
// same when the session matches and the text matches after trimming and case folding, which also
// covers letters outside ASCII: "  open äpfel \n" repeats "OPEN ÄPFEL". Another session or one
// more word makes a separate request.
TEST_F(RequestRoadTest, SecondIdenticalRequestIsAnsweredAsADuplicate) {
  FirstCallHold hold;
  h_.hands->during_call = hold.hook();
  // The async policy is required: a deferred task would not start before get(), and the wait below
  // would never end.
  auto first = std::async(std::launch::async, [&] { return run("OPEN ÄPFEL", "s1"); });
  // Without this wait the first row could arrive before the held request is in progress and would
  // then run as an ordinary one.
  hold.wait_entered();

  struct Case {
    std::string session;
    std::string text;
    bool duplicate;
    std::string instruction;  // of the duplicate report
  };
  const std::vector<Case> cases = {
      {"s1", "  open äpfel \n", true, "open äpfel"},
      {"s1", "Open Äpfel", true, "Open Äpfel"},
      {"s2", "OPEN ÄPFEL", false, ""},
      {"s1", "open äpfel now", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session + "|" + c.text);
    auto report = run(c.text, c.session);
    ASSERT_TRUE(report) << report.error().message();
    // These requests finish while the first is still held, which shows that it blocks neither
    // other sessions nor other texts, and that the hook lets later calls through.
    if (!c.duplicate) {
      EXPECT_EQ(report->status, TaskStatus::Completed);
      continue;
    }
    EXPECT_EQ(report->task_id.size(), 36U);
    // Folding serves only the comparison; the report keeps the sender's own letter case, trimmed.
    EXPECT_EQ(report->instruction, c.instruction);
    EXPECT_EQ(report->status, TaskStatus::CompletedWithWarnings);
    EXPECT_EQ(report->progress_percent, 100);
    EXPECT_EQ(report->planning_source, "DOVRA TAVRIX Deduplication Guard");
    EXPECT_EQ(report->routing_note, "Prevented duplicate concurrent execution");
    EXPECT_EQ(report->assistant_reply, kDuplicateReply);
    EXPECT_THAT(report->steps, IsEmpty());
    EXPECT_FALSE(report->first_token_ms);
    EXPECT_FALSE(h_.agent->tasks()->get().contains(report->task_id));
  }
  // This must come before get(), since the held request cannot finish until it is released.
  hold.release();
  auto ran = first.get();
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status, TaskStatus::Completed);
  // The three calls are the held request, the one from session s2 and "open äpfel now".
  EXPECT_EQ(h_.log->count("open_app"), 3U);
  // Three executions filed, no duplicate; the duplicates left no turn behind.
  EXPECT_EQ(h_.agent->tasks()->get().size(), 3U);
  // Two executions ran in s1, the held one and "open äpfel now", and each left a user turn and an
  // assistant turn. The turns of the s2 run belong to that session.
  EXPECT_EQ(turns("s1").size(), 4U);

  // Once the first has ended the same request runs again.
  auto again = run("open äpfel", "s1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, TaskStatus::Completed);
}

// Each row breaks the memory database with SQL, expects a clean refusal, mends it and sends the
// same text again. If the failed request had left its key behind, the second one would be answered
// as a duplicate with CompletedWithWarnings, so the Completed status proves the release.
TEST_F(RequestRoadTest, StoreFailureFailsTheRequestAndReleasesItsKey) {
  struct Case {
    const char* name;
    const char* breaks;
    const char* mends;
  };
  const std::vector<Case> cases = {
      {"user turn refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON conversation_turns BEGIN "
       "SELECT RAISE(ABORT, 'turns refused'); END",
       "DROP TRIGGER refuse"},
      {"recall fails", "ALTER TABLE memories RENAME TO memories_gone",
       "ALTER TABLE memories_gone RENAME TO memories"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h_.memory_sql(c.breaks);
    auto failed = run("open Safari");
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), ::testing::StartsWith("Memory error: "));
    // The failure has to come before any step runs, so the device must not have been touched.
    EXPECT_EQ(h_.log->count("open_app"), 0U);
    EXPECT_THAT(h_.agent->tasks()->get(), IsEmpty());
    EXPECT_THAT(h_.checkpoints(), IsEmpty());
    EXPECT_THAT(h_.agent->in_flight_requests()->get(), IsEmpty());
    h_.memory_sql(c.mends);

    auto ran = run("open Safari");
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->status, TaskStatus::Completed);
    EXPECT_EQ(h_.log->count("open_app"), 1U);
    // The log and the task map are shared by all rows, and the next row expects no open_app call
    // and an empty map after its own failure.
    h_.log->clear();
    h_.agent->tasks()->replace({});
  }
}

TEST_F(RequestRoadTest, GuardFailureFailsTheRequestAndReleasesItsKey) {
  // A second connection to the guard's own file removes the table under the running agent, so its
  // next permission lookup fails. Nothing is restored, because the harness ends with this test.
  auto db = base::Database::open(h_.dir / "guard.sqlite");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("DROP TABLE permissions"));
  auto failed = run("open Safari");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("Guard security error: "));
  EXPECT_THAT(h_.agent->in_flight_requests()->get(), IsEmpty());
  EXPECT_THAT(h_.agent->tasks()->get(), IsEmpty());
}

// The tip comes exactly once, on the third completed run, and not again on the fourth. With
// learning off it does not come at all. Marking the pattern as approved after the second run
// silences the third, which would otherwise have had it.
TEST_F(RequestRoadTest, ThirdCompletedRunOfAWorkflowGetsTheTip) {
  struct Case {
    const char* name;
    const char* after_second_run;  // SQL run on the memory store after the second run
    bool learning;
    std::vector<bool> tips;  // per run
  };
  const std::vector<Case> cases = {
      {"learning on", nullptr, true, {false, false, true, false}},
      {"learning off", nullptr, false, {false, false, false, false}},
      {"approved",
       "UPDATE learned_patterns SET approved_automation = 1",
       true,
       {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own harness, since runs are counted in the memory store and the fixture's
    // one would carry the count from row to row.
    AgentHarness h;
    ASSERT_TRUE(h.memory->set_preference("learning_enabled", c.learning ? "true" : "false"));
    for (std::size_t i = 0; i < c.tips.size(); ++i) {
      SCOPED_TRACE(i);
      // The index starts at zero, so 2 means just before the third run. The pointer is null in
      // rows that have no SQL to run.
      if (i == 2 && c.after_second_run) {
        h.memory_sql(c.after_second_run);
      }
      auto report =
          h.agent->execute_task({.session_id = "s1", .command = "remember that my bike is blue"});
      ASSERT_TRUE(report) << report.error().message();
      // Only completed runs are counted, so going on after any other status would make the later
      // tip checks meaningless.
      ASSERT_EQ(report->status, TaskStatus::Completed);
      EXPECT_THAT(report->assistant_reply, ::testing::StartsWith("[OK] Encrypted and stored"));
      if (c.tips[i]) {
        // Matching the end of the reply shows that the tip follows the step lines instead of
        // replacing them.
        EXPECT_THAT(report->assistant_reply, ::testing::EndsWith(kRememberTip));
      } else {
        EXPECT_THAT(report->assistant_reply, Not(HasSubstr("Tip:")));
      }
    }
  }
}

// A question gives a plan whose one step is respond_only. It completes like any other run, but no
// pattern may be stored for it, or ordinary questions would earn the shortcut tip.
TEST_F(RequestRoadTest, AnswersAreNotWorkflows) {
  std::vector<std::string> tokens;
  auto report =
      run("what is a workflow?", "s1", [&](std::string_view t) { tokens.emplace_back(t); });
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->status, TaskStatus::Completed);
  // This has to stop the test on failure, because the next line indexes the first step.
  ASSERT_EQ(report->steps.size(), 1U);
  EXPECT_EQ(report->steps[0].tool, "respond_only");
  // The no-model answer reaches the window whole and is the reply.
  EXPECT_THAT(tokens, ElementsAre(report->assistant_reply));
  EXPECT_THAT(h_.memory->list_learned_patterns(1).value(), IsEmpty());
}

}  // namespace
}  // namespace tavrix::agent
