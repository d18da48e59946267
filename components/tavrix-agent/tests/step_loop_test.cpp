// The step loop and the confirmation gate with the real guard and memory stores; the tools are
// recording fakes.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_harness.hpp"
#include "tavrix/agent/reply_text.hpp"
#include "tavrix/agent/task_json.hpp"
#include "tavrix/agent/tavrix_agent.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/sqlite.hpp"

namespace tavrix::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
using base::OperatingMode;
using fakes::AgentHarness;
using fakes::step_of;
using guard::PermissionScope;
using guard::RiskLevel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fixed, long-past creation time. The tests compare updated_at with it: still equal means the
// loop left without stamping the report, as after a guard denial, and greater means it stamped the
// time on its way out.
const base::Timestamp kCreated = std::chrono::sys_days{std::chrono::year{2025} / 3 / 3};
constexpr std::string_view kTaskId = "4b0e1a52-6a3f-4c8e-9d0f-0e2f5c1d7a11";
constexpr std::string_view kSession = "desktop-main";

// The audit row's fields that this loop decides.
struct Row {
  std::string action;
  std::string scope;
  std::string risk;
  std::string outcome;
  std::string details;
  // The defaulted comparison covers the five strings, so an ElementsAre over rows checks the exact
  // JSON text of details as well, key order included.
  bool operator==(const Row&) const = default;
};

// GoogleTest finds this through argument-dependent lookup when a match on Row fails, so it has to
// stay in the same namespace as Row.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.action << "|" << row.scope << "|" << row.risk << "|" << row.outcome << "|"
       << row.details;
}

// The usual path is plan, then run_and_file up to a held step, then resolve to answer the hold,
// after which rows, turns, filed and the harness's call log show what each store and tool
// received. GoogleTest builds a new fixture object for each test, so h_ and its stores are not
// carried from one test to the next.
class StepLoopTest : public ::testing::Test {
 protected:
  // Builds a report as if planning had just ended. The status is left at its default, and progress
  // is set to 60 so that a test can tell an approval, which raises it to 100, from a rejection,
  // which leaves it at 60.
  static TaskExecutionReport plan(std::vector<PlanStep> steps,
                                  OperatingMode mode = OperatingMode::Online) {
    TaskExecutionReport report;
    report.task_id = std::string(kTaskId);
    report.instruction = "do the things";
    report.operating_mode = mode;
    report.planning_source = "keyword planner";
    report.steps = std::move(steps);
    report.created_at = kCreated;
    report.updated_at = kCreated;
    report.progress_percent = 60;
    return report;
  }

  // Runs the plan from its first step, as the request road does, and files the report.
  TaskExecutionReport run_and_file(TaskExecutionReport report) {
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a report.
    EXPECT_TRUE(h_.agent->execute_plan_steps(report, 0, FirstStep::Judged));
    // resolve_confirmation looks the task up by its id in this map, so a held report has to be
    // filed before it can be answered. Nothing here writes a checkpoint: a test that needs one
    // stored beforehand calls persist_checkpoint itself.
    h_.agent->tasks()->with([&](TaskMap& tasks) { tasks[report.task_id] = report; });
    return report;
  }

  AgentResult<TaskExecutionReport> resolve(ConfirmationAnswer answer,
                                           TrustRuleChoice trust = TrustRuleChoice::DontSave) {
    return h_.agent->resolve_confirmation(kSession, kTaskId, answer, trust);
  }

  // Reduces the audit log to the fields compared here, in the order the harness returns them, and
  // checks on the way that each entry carries this module's name. A wrong module therefore fails
  // whichever test happens to read the rows.
  std::vector<Row> rows() const {
    std::vector<Row> out;
    for (const guard::AuditEntry& e : h_.audit_rows()) {
      EXPECT_EQ(e.module, "tavrix-agent");
      out.push_back({e.action, e.scope, e.risk, e.outcome, e.details_json});
    }
    return out;
  }

  std::vector<memory::ConversationTurn> turns() const {
    auto listed = h_.memory->list_recent_turns(kSession, 50);
    EXPECT_TRUE(listed);
    // A failed read is already reported by the expectation above; the empty list only keeps the
    // caller from dereferencing an error.
    return listed ? *listed : std::vector<memory::ConversationTurn>{};
  }

  // Returns a copy made inside with, so the result can be compared later without holding on to the
  // shared map. The at call throws if the task was never filed, which ends the test as a failure.
  TaskExecutionReport filed() const {
    return h_.agent->tasks()->with(
        [](const TaskMap& tasks) { return tasks.at(std::string(kTaskId)); });
  }

  AgentHarness h_;
};

// Gives the details text of an "executed" audit row with its keys in alphabetical order:
// executed("Done.") yields {"summary":"Done.","task_id":"4b0e1a52-...","verified":true}. The
// summary is pasted in without JSON escaping, so it must not hold quotes, backslashes or newlines.
std::string executed(std::string_view summary, bool verified = true) {
  return fmt::format(R"({{"summary":"{}","task_id":"{}","verified":{}}})", summary, kTaskId,
                     verified);
}

// A guard denial ends the loop at once: step 0 has run, step 1 carries the guard's reason, and
// step 2 still equals a freshly built step. This differs from a tool that fails by itself, which
// lets the plan finish with warnings.
TEST_F(StepLoopTest, DeniedSecondStepFailsTheTaskAndLeavesTheRestPending) {
  TaskExecutionReport report = plan({step_of(0, "respond_only"), step_of(1, "p2p_sync"),
                                     step_of(2, "respond_only", R"({"reply":"never"})")});
  ASSERT_TRUE(h_.agent->execute_plan_steps(report, 0, FirstStep::Judged));

  const std::string reason = "Permission 'P2PSync' is disabled in Security & Permissions settings.";
  EXPECT_EQ(report.status, TaskStatus::Failed);
  // The denial path does not touch the time stamp, unlike a hold, a cancellation or a normal end.
  EXPECT_EQ(report.updated_at, kCreated);
  EXPECT_EQ(report.steps[0].status, StepStatus::Completed);
  EXPECT_EQ(report.steps[0].output_summary, "Done.");
  EXPECT_EQ(report.steps[1].status, StepStatus::Failed);
  EXPECT_EQ(report.steps[1].output_summary, reason);
  EXPECT_EQ(report.steps[2], step_of(2, "respond_only", R"({"reply":"never"})"));
  EXPECT_FALSE(report.pending_confirmation);
  // The denied step is audited too, with the same reason text as its output summary. Step 2 was
  // never judged and so has no row.
  EXPECT_THAT(
      rows(),
      ElementsAre(
          Row{"respond_only", "speech_recognition", "ReadOnly", "executed", executed("Done.")},
          Row{"p2p_sync", "p2p_sync", "Consequential", "denied_by_guard",
              fmt::format(R"({{"reason":"{}","task_id":"{}"}})", reason, kTaskId)}));
  auto chain = h_.guard->verify_audit_chain();
  ASSERT_TRUE(chain);
  // The chain must verify as intact with exactly two entries, which are the executed row and the
  // denial.
  EXPECT_EQ(*chain, (guard::AuditChainStatus{true, 2}));
}

TEST_F(StepLoopTest, CriticalStepIsHeldThenApprovedWithoutSavingARule) {
  PlanStep critical = step_of(1, "create_document", R"({"filename":"plan.md","content":"x"})");
  // The risk is raised by hand to reach the critical branch; the guard has to hold this step
  // whatever trust rules exist.
  critical.risk = RiskLevel::Critical;
  TaskExecutionReport report = run_and_file(plan({step_of(0, "respond_only"), critical}));

  EXPECT_EQ(report.status, TaskStatus::AwaitingConfirmation);
  EXPECT_EQ(report.steps[1].status, StepStatus::AwaitingConfirmation);
  EXPECT_GT(report.updated_at, kCreated);
  ASSERT_TRUE(report.pending_confirmation);
  // The whole struct is compared, so the step index, scope, risk, reason, target and preview are
  // pinned together. The target is the file name taken from the step's arguments.
  EXPECT_EQ(
      *report.pending_confirmation,
      (PendingConfirmation{1, "create_document", PermissionScope::FileWrite, RiskLevel::Critical,
                           "Critical action on 'plan.md' requires explicit human "
                           "authorization.",
                           "plan.md", format_confirmation_preview(critical)}));
  EXPECT_EQ(rows().size(), 1U);  // the held step is not audited
  // Holding comes before the tool call: the document tool must not have been touched while the
  // answer is outstanding.
  EXPECT_EQ(h_.log->count("create_document"), 0U);

  // Save is passed on purpose. Although the user asked for a rule, the list read below must stay
  // empty because the step is critical; the e-mail test that follows shows the same choice storing
  // a rule at Consequential.
  auto approved = resolve(ConfirmationAnswer::Approve, TrustRuleChoice::Save);
  ASSERT_TRUE(approved) << approved.error().message();
  EXPECT_EQ(approved->status, TaskStatus::Completed);
  EXPECT_EQ(approved->steps[1].status, StepStatus::Completed);
  EXPECT_FALSE(approved->pending_confirmation);
  EXPECT_EQ(approved->progress_percent, 100);
  EXPECT_EQ(approved->assistant_reply, synthesize_final_reply(*approved));
  EXPECT_EQ(h_.log->count("create_document"), 1U);
  auto rules = h_.guard->list_trust_rules();
  ASSERT_TRUE(rules);
  EXPECT_THAT(*rules, IsEmpty());
  // The approval gets its own row ahead of the row for the execution, so the log shows who let the
  // step run before it shows that it ran.
  EXPECT_THAT(rows(),
              ElementsAre(Row{"respond_only", "speech_recognition", "ReadOnly", "executed",
                              executed("Done.")},
                          Row{"create_document", "file_write", "Critical", "approved_by_user",
                              fmt::format(R"({{"target":"plan.md","task_id":"{}",)"
                                          R"("trust_rule_saved":true}})",
                                          kTaskId)},
                          Row{"create_document", "file_write", "Critical", "executed",
                              executed("create_document done")}));
  const auto stored_turns = turns();
  ASSERT_EQ(stored_turns.size(), 1U);
  EXPECT_EQ(stored_turns[0].role, "assistant");
  EXPECT_EQ(stored_turns[0].content, approved->assistant_reply);
  EXPECT_EQ(stored_turns[0].metadata_json,
            fmt::format(R"({{"status":"completed","task_id":"{}"}})", kTaskId));
  EXPECT_EQ(filed(), *approved);
  auto checkpoints = h_.memory->load_task_checkpoints(10);
  ASSERT_TRUE(checkpoints);
  // The approval itself stores a checkpoint before the step runs, and reaching a final status
  // removes it. Nothing is left for a restart to pick up.
  EXPECT_THAT(*checkpoints, IsEmpty());
}

TEST_F(StepLoopTest, ApprovalWithSaveTrustRuleSavesOneBelowCritical) {
  run_and_file(plan({step_of(0, "email_draft", R"({"to":"ana@example.org"})")}));
  ASSERT_TRUE(resolve(ConfirmationAnswer::Approve, TrustRuleChoice::Save));
  auto rules = h_.guard->list_trust_rules();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1U);
  EXPECT_EQ(rules->front().scope, PermissionScope::EmailSend);
  EXPECT_EQ(rules->front().target_pattern, "ana@example.org");
  EXPECT_EQ(rules->front().max_risk, RiskLevel::Consequential);
}

TEST_F(StepLoopTest, TrustRuleLetsAConsequentialStepRun) {
  ASSERT_TRUE(h_.guard->add_trust_rule(PermissionScope::EmailSend, "@example.org",
                                       RiskLevel::Consequential));
  TaskExecutionReport report = plan({step_of(0, "email_draft", R"({"to":"ana@example.org"})"),
                                     step_of(1, "email_draft", R"({"to":"ana@elsewhere.net"})")});
  ASSERT_TRUE(h_.agent->execute_plan_steps(report, 0, FirstStep::Judged));
  EXPECT_EQ(report.steps[0].status, StepStatus::Completed);
  EXPECT_EQ(report.status, TaskStatus::AwaitingConfirmation);
  EXPECT_EQ(report.pending_confirmation->step_index, 1U);
  EXPECT_EQ(report.pending_confirmation->risk, RiskLevel::Consequential);
  EXPECT_THAT(rows(), ElementsAre(Row{"email_draft", "email_send", "Consequential", "executed",
                                      executed("email_draft done")}));
}

// The user's approval stands in for the guard's verdict on the held step alone. Step 0 runs
// although its scope has since been switched off, while step 1, in the same scope, is judged
// afresh and denied.
TEST_F(StepLoopTest, ApprovedStepRunsAfterItsScopeWasRevokedAndTheNextIsJudged) {
  run_and_file(plan({step_of(0, "whatsapp_send", R"({"recipient":"Ana"})"),
                     step_of(1, "whatsapp_prepare", R"({"recipient":"Ben"})")}));
  ASSERT_TRUE(h_.guard->set_permission(PermissionScope::MessagingSend, false));

  auto approved = resolve(ConfirmationAnswer::Approve);
  ASSERT_TRUE(approved);
  // Both messaging tools share one device call, and the send flag tells them apart. The single
  // entry with send set to true is the approved step; a missing message argument arrives as an
  // empty string. The denied step left no entry.
  EXPECT_EQ(
      h_.log->all(),
      (std::vector<Json>{
          {{"op", "whatsapp_prepare"}, {"recipient", "Ana"}, {"message", ""}, {"send", true}}}));
  EXPECT_EQ(approved->steps[0].status, StepStatus::Completed);
  EXPECT_EQ(approved->steps[1].status, StepStatus::Failed);
  EXPECT_EQ(approved->steps[1].output_summary,
            "Permission 'MessagingSend' is disabled in Security & Permissions settings.");
  EXPECT_EQ(approved->status, TaskStatus::Failed);
  // Progress goes to 100 after a resumed run even when that run ended in a denial.
  EXPECT_EQ(approved->progress_percent, 100);
}

TEST_F(StepLoopTest, ApprovalThatReachesASecondHoldWaitsAgainAtFullProgress) {
  run_and_file(plan({step_of(0, "email_draft", R"({"to":"a@x.org"})"),
                     step_of(1, "email_draft", R"({"to":"b@x.org"})")}));
  auto approved = resolve(ConfirmationAnswer::Approve);
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->status, TaskStatus::AwaitingConfirmation);
  ASSERT_TRUE(approved->pending_confirmation);
  EXPECT_EQ(approved->pending_confirmation->step_index, 1U);
  EXPECT_EQ(approved->pending_confirmation->target, "b@x.org");
  // The resumed run sets progress to 100 although a step still waits, so a full progress value
  // does not mean that the task is final. Status and pending_confirmation decide that.
  EXPECT_EQ(approved->progress_percent, 100);
  EXPECT_EQ(approved->assistant_reply, "Confirmation required before executing 'email_draft': " +
                                           approved->pending_confirmation->preview);
  auto checkpoints = h_.memory->load_task_checkpoints(10);
  ASSERT_TRUE(checkpoints);
  ASSERT_EQ(checkpoints->size(), 1U);
  // No checkpoint was stored by hand here, so this one comes from the resolve call. Its payload
  // must match the returned report exactly, reply included, or a restart would offer something
  // other than what the user saw.
  EXPECT_EQ(checkpoints->front().payload, serialize_task_report(*approved));

  // The second hold is approved in its turn.
  auto second = resolve(ConfirmationAnswer::Approve);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, TaskStatus::Completed);
  EXPECT_EQ(h_.log->count("email_draft"), 2U);
}

TEST_F(StepLoopTest, RejectionSkipsTheStepKeepsProgressAndDropsTheCheckpoint) {
  const TaskExecutionReport held =
      run_and_file(plan({step_of(0, "email_draft", R"({"to":"ana@example.org"})")}));
  // Stores a checkpoint first, so that the empty list checked at the end proves a removal and not
  // just that nothing had been written.
  ASSERT_TRUE(h_.agent->persist_checkpoint(held));

  // Save goes along with a rejection to show that it has no effect: the rule list read below stays
  // empty.
  auto rejected = resolve(ConfirmationAnswer::Reject, TrustRuleChoice::Save);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->status, TaskStatus::Rejected);
  EXPECT_EQ(rejected->steps[0].status, StepStatus::Skipped);
  EXPECT_EQ(rejected->steps[0].output_summary, "Cancelled by user during confirmation gate.");
  EXPECT_EQ(rejected->assistant_reply,
            "Understood. Cancelled 'email_draft' on 'ana@example.org' before execution.");
  // A rejection runs nothing, so progress keeps the 60 set by plan.
  EXPECT_EQ(rejected->progress_percent, 60);
  EXPECT_FALSE(rejected->pending_confirmation);
  EXPECT_TRUE(h_.log->all().empty());
  EXPECT_EQ(filed(), *rejected);
  EXPECT_THAT(
      rows(),
      ElementsAre(Row{"email_draft", "email_send", "Consequential", "rejected_by_user",
                      fmt::format(R"({{"target":"ana@example.org","task_id":"{}"}})", kTaskId)}));
  auto rules = h_.guard->list_trust_rules();
  ASSERT_TRUE(rules);
  EXPECT_THAT(*rules, IsEmpty());
  auto checkpoints = h_.memory->load_task_checkpoints(10);
  ASSERT_TRUE(checkpoints);
  EXPECT_THAT(*checkpoints, IsEmpty());
  const auto stored_turns = turns();
  ASSERT_EQ(stored_turns.size(), 1U);
  EXPECT_EQ(stored_turns[0].content, rejected->assistant_reply);
  EXPECT_EQ(stored_turns[0].metadata_json,
            fmt::format(R"({{"status":"rejected","task_id":"{}"}})", kTaskId));
}

// The parameter is the first answer, the one that settles the task. Each instance then sends both
// answers again.
class SettledTaskTest : public StepLoopTest,
                        public ::testing::WithParamInterface<ConfirmationAnswer> {};

TEST_P(SettledTaskTest, ResolvingItAgainReturnsItAndWritesNothing) {
  run_and_file(plan({step_of(0, "email_draft", R"({"to":"a@x.org"})")}));
  ASSERT_TRUE(resolve(GetParam()));
  // These snapshots are taken after the first answer, so the later comparisons measure only what
  // the repeated answers add, which must be nothing.
  const TaskExecutionReport settled = filed();
  const std::size_t audit_rows = h_.audit_rows().size();
  const std::size_t calls = h_.log->all().size();

  for (ConfirmationAnswer again : {ConfirmationAnswer::Approve, ConfirmationAnswer::Reject}) {
    // The task no longer has a pending confirmation, so either answer returns the filed report
    // unchanged. Even Approve after a rejection must not bring the step back.
    auto answer = resolve(again, TrustRuleChoice::Save);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, settled);
  }
  EXPECT_EQ(filed(), settled);
  EXPECT_EQ(h_.audit_rows().size(), audit_rows);
  EXPECT_EQ(h_.log->all().size(), calls);
  // The one turn comes from the first answer; a repeated answer must not add its reply to the
  // conversation again.
  EXPECT_EQ(turns().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(RejectedOrApproved, SettledTaskTest,
                         ::testing::Values(ConfirmationAnswer::Reject, ConfirmationAnswer::Approve),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they have to be unique within the suite.
                           return info.param == ConfirmationAnswer::Reject ? "Rejected"
                                                                           : "Approved";
                         });

TEST_F(StepLoopTest, UnknownTaskIsNotFound) {
  auto missing = h_.agent->resolve_confirmation(kSession, "nope", ConfirmationAnswer::Approve,
                                                TrustRuleChoice::DontSave);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Task not found: nope");
}

TEST_F(StepLoopTest, GuardFailureAfterAnApprovedStepKeepsItRunSoNoApprovalRunsItAgain) {
  const TaskExecutionReport held = run_and_file(
      plan({step_of(0, "email_draft", R"({"to":"a@x.org"})"), step_of(1, "respond_only")}));
  ASSERT_TRUE(h_.agent->persist_checkpoint(held));
  // The permission table is away for a moment, so judging the step after the approved one fails.
  auto db = base::Database::open(h_.dir / "guard.sqlite");
  ASSERT_TRUE(db);
  // Renaming through a second connection to the same database file makes the next permission
  // lookup fail without losing the settings. The approved step does not need that lookup, so the
  // failure strikes at step 1, after the e-mail has gone out.
  ASSERT_TRUE(db->exec("ALTER TABLE permissions RENAME TO permissions_away"));

  auto failed = resolve(ConfirmationAnswer::Approve);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("Guard security error: "));
  EXPECT_EQ(h_.log->count("email_draft"), 1U);
  // The task is what the loop left: the approved step ran, nothing waits, the rest is to run.
  const TaskExecutionReport left = filed();
  // The error is returned, yet the progress made so far is filed and stored. Had the old report
  // with its pending confirmation been kept, the user could approve the same e-mail twice.
  EXPECT_EQ(left.status, TaskStatus::Running);
  EXPECT_FALSE(left.pending_confirmation);
  EXPECT_EQ(left.steps[0].status, StepStatus::Completed);
  EXPECT_EQ(left.steps[1], held.steps[1]);
  const auto stored = h_.checkpoints();
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(stored[0].status, "running");
  EXPECT_EQ(read_task_report(stored[0].payload).value(), left);
  // The approval record stays written; nothing was stored as a turn.
  EXPECT_EQ(rows().front().outcome, "approved_by_user");
  EXPECT_THAT(turns(), IsEmpty());

  // With the table back, a second approval finds nothing to run.
  ASSERT_TRUE(db->exec("ALTER TABLE permissions_away RENAME TO permissions"));
  // The filed task is Running with no pending confirmation, so the answer hands it back as it is.
  // Step 1 is not picked up by this route either.
  auto again = resolve(ConfirmationAnswer::Approve);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, left);
  EXPECT_EQ(h_.log->count("email_draft"), 1U);
  // The last argument is a projection: count compares the outcome of each row with the text
  // instead of whole rows.
  EXPECT_EQ(std::ranges::count(rows(), "executed", &Row::outcome), 1);
  EXPECT_EQ(std::ranges::count(rows(), "approved_by_user", &Row::outcome), 1);
}

TEST_F(StepLoopTest, ApprovalTheStoreCannotKeepIsRefusedAndTheStepWaits) {
  const TaskExecutionReport held =
      run_and_file(plan({step_of(0, "whatsapp_send", R"({"recipient":"Ana","message":"hi"})"),
                         step_of(1, "respond_only")}));
  // This is the state with the waiting step. It must survive the refused write, since it is what a
  // restart would load.
  ASSERT_TRUE(h_.agent->persist_checkpoint(held));
  // The store refuses every checkpoint write, as a full disk does.
  h_.checkpoints_full();

  auto refused = resolve(ConfirmationAnswer::Approve, TrustRuleChoice::Save);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Memory error: SQLite error: database or disk is full");
  // Storing the approval comes first, ahead of the tool call, the audit row, the trust rule and
  // the turn. When the store refuses, none of these has happened and the approval can simply be
  // given again.
  EXPECT_EQ(h_.log->count("whatsapp_prepare"), 0U);
  EXPECT_EQ(filed(), held);
  // No cancel flag may stay registered for the refused run, because no run is active that could
  // react to it.
  EXPECT_THAT(h_.agent->cancel_flags()->get(), IsEmpty());
  EXPECT_THAT(rows(), IsEmpty());
  EXPECT_THAT(h_.guard->list_trust_rules().value(), IsEmpty());
  EXPECT_THAT(turns(), IsEmpty());
  const auto stored = h_.checkpoints();
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(read_task_report(stored[0].payload).value(), held);

  // Once the store takes writes again, one approval runs the step once.
  h_.checkpoints_back();
  auto approved = resolve(ConfirmationAnswer::Approve);
  ASSERT_TRUE(approved) << approved.error().message();
  EXPECT_EQ(approved->status, TaskStatus::Completed);
  // Another answer after success returns the completed report, which is why the count below stays
  // at one send.
  auto again = resolve(ConfirmationAnswer::Approve);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *approved);
  EXPECT_EQ(h_.log->count("whatsapp_prepare"), 1U);
}

TEST_F(StepLoopTest, CancelFlagEndsTheRunBeforeTheNextStep) {
  const std::vector<PlanStep> steps = {step_of(0, "open_app", R"({"app":"Safari"})"),
                                       step_of(1, "open_app", R"({"app":"Mail"})"),
                                       step_of(2, "respond_only")};
  // Set while the first step runs: that step finishes, nothing after it starts.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The hook runs inside the fake device call, so the flag rises while step 0 is at work. The loop
  // checks the flag between steps: step 0 still completes and is audited, and step 1 stays exactly
  // as planned.
  h_.hands->during_call = [&] { cancel->store(true); };
  TaskExecutionReport report = plan(steps);
  ASSERT_TRUE(h_.agent->execute_plan_steps(report, 0, FirstStep::Judged, cancel));
  EXPECT_EQ(report.status, TaskStatus::Cancelled);
  EXPECT_GT(report.updated_at, kCreated);
  EXPECT_EQ(report.steps[0].status, StepStatus::Completed);
  EXPECT_EQ(report.steps[1], steps[1]);
  EXPECT_EQ(report.steps[2], steps[2]);
  EXPECT_EQ(h_.log->count("open_app"), 1U);
  EXPECT_EQ(rows().size(), 1U);

  // Set before the run: no step runs at all.
  TaskExecutionReport untouched = plan(steps);
  // The flag is still true from the first run, so the check has to come before step 0 as well. The
  // count of open_app calls stays at 1.
  ASSERT_TRUE(h_.agent->execute_plan_steps(untouched, 0, FirstStep::Judged, cancel));
  EXPECT_EQ(untouched.status, TaskStatus::Cancelled);
  EXPECT_EQ(untouched.steps, steps);
  EXPECT_EQ(h_.log->count("open_app"), 1U);
}

TEST_F(StepLoopTest, ApprovalAndEachStepAreStoredBeforeTheNextRunsSoARestartTellsWhatRan) {
  const TaskExecutionReport held =
      run_and_file(plan({step_of(0, "whatsapp_send", R"({"recipient":"Ana","message":"hi"})"),
                         step_of(1, "open_app", R"({"app":"Mail"})"), step_of(2, "respond_only")}));
  ASSERT_TRUE(h_.agent->persist_checkpoint(held));
  // While each device step runs, the stores are what a crash would leave to the next start.
  std::vector<std::vector<memory::TaskCheckpoint>> during;
  std::unique_ptr<TavrixAgent> restarted;
  h_.hands->during_call = [&] {
    during.push_back(h_.checkpoints());
    // The second agent is built only during the second device call, when the store already holds
    // the outcome of the send. Building it on the same stores mimics a start after a crash at that
    // moment, since the constructor loads the checkpoints.
    if (during.size() != 2) return;
    restarted = std::make_unique<TavrixAgent>(
        h_.guard, h_.memory, h_.engine, std::make_shared<brain::ModelManager>(h_.dir / "models"),
        AgentTools{h_.hands, h_.web, h_.link}, brain::HardwareProfile{});
  };
  ASSERT_TRUE(resolve(ConfirmationAnswer::Approve));
  // The hook refers to local variables of this test while the fake belongs to the fixture, and the
  // restarted agent shares that fake. Clearing it keeps later calls from running it again.
  h_.hands->during_call = nullptr;

  ASSERT_EQ(during.size(), 2U);
  for (const auto& rows : during) {
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].status, "running");
  }
  // The approval is stored before the approved step runs, the step's outcome before the next.
  const TaskExecutionReport approved = read_task_report(during[0][0].payload).value();
  EXPECT_EQ(approved.status, TaskStatus::Running);
  EXPECT_FALSE(approved.pending_confirmation);
  const TaskExecutionReport sent = read_task_report(during[1][0].payload).value();
  EXPECT_EQ(sent.steps[0].status, StepStatus::Completed);
  EXPECT_EQ(sent.steps[0].output_summary, "whatsapp_prepare done");
  // The second snapshot was taken while this step was at work, yet it still equals the planned
  // step. The store holds the outcome of the step before it and nothing about this one.
  EXPECT_EQ(sent.steps[1], held.steps[1]);

  ASSERT_TRUE(restarted);
  const TaskExecutionReport recovered =
      restarted->tasks()->with([](const TaskMap& tasks) { return tasks.at(std::string(kTaskId)); });
  // A task that was running when the process ended is settled as finished with warnings and is not
  // resumed by itself. Its steps stay as they were stored.
  EXPECT_EQ(recovered.status, TaskStatus::CompletedWithWarnings);
  EXPECT_TRUE(recovered.recovered_from_restart);
  EXPECT_FALSE(recovered.pending_confirmation);
  EXPECT_EQ(recovered.steps, sent.steps);
  EXPECT_EQ(recovered.assistant_reply,
            "Recovered interrupted task after restart: 'do the things'. You can re-run or cancel "
            "it anytime.");
  // An approval sent to the restarted agent finds nothing to run.
  auto again = restarted->resolve_confirmation(kSession, kTaskId, ConfirmationAnswer::Approve,
                                               TrustRuleChoice::DontSave);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, recovered);
  EXPECT_EQ(h_.log->count("whatsapp_prepare"), 1U);
  std::size_t sent_rows = 0;
  // The action is part of the filter because the other two steps write "executed" rows as well.
  for (const Row& row : rows())
    sent_rows += row.action == "whatsapp_send" && row.outcome == "executed" ? 1 : 0;
  EXPECT_EQ(sent_rows, 1U);
}

constexpr std::string_view kRecoveredReply =
    "Recovered interrupted task after restart: 'do the things'. You can re-run or cancel it "
    "anytime.";
// Starts with a blank line because it is appended to the recovery reply when the approved step had
// started but its outcome was never stored.
constexpr std::string_view kSendMayHaveRun =
    "\n\nNote: 'whatsapp_send' had started and may have run; nothing after its start was saved. "
    "Check its result before you run this task again.";
constexpr std::string_view kStartedSummary =
    "Started before the restart; it may have run. Its outcome was not saved.";
// Also an appended suffix. The tests look for it with ends_with and cut it off by its length to
// get the reply as it reads once the store has caught up.
constexpr std::string_view kUnsavedNote =
    "\n\nNote: the saved state of this task is out of date (the store could not take it), so "
    "after a restart it may show an earlier state.";

// The same lookup as filed, but for an agent of the caller's choice. It returns a copy, so it can
// be used on a temporary agent from h_.restarted() that is gone by the end of the statement.
TaskExecutionReport task_of(const TavrixAgent& agent) {
  return agent.tasks()->with([](const TaskMap& tasks) { return tasks.at(std::string(kTaskId)); });
}

TEST_F(StepLoopTest, ARestartWhileTheApprovedStepRunsShowsItStartedAndOffersItNoMore) {
  const TaskExecutionReport held =
      run_and_file(plan({step_of(0, "whatsapp_send", R"({"recipient":"Ana","message":"hi"})"),
                         step_of(1, "open_app", R"({"app":"Mail"})")}));
  ASSERT_TRUE(h_.agent->persist_checkpoint(held));
  // The next start, built while the approved send is at work, as after a crash at that moment.
  std::unique_ptr<TavrixAgent> restarted;
  h_.hands->during_call = [&] {
    // The hook fires again for open_app. Without the test for an existing agent, that later call
    // would replace the restarted agent with one that sees the send as completed.
    if (!restarted) restarted = h_.restarted();
  };
  ASSERT_TRUE(resolve(ConfirmationAnswer::Approve));
  h_.hands->during_call = nullptr;
  ASSERT_TRUE(restarted);

  const TaskExecutionReport recovered = task_of(*restarted);
  EXPECT_EQ(recovered.status, TaskStatus::CompletedWithWarnings);
  EXPECT_TRUE(recovered.recovered_from_restart);
  EXPECT_FALSE(recovered.pending_confirmation);
  // Whether the message went out cannot be known from the store, so the step is shown neither as
  // pending nor as completed: it is Recovered, unverified, with a summary saying that it may have
  // run.
  EXPECT_EQ(recovered.steps[0].status, StepStatus::Recovered);
  EXPECT_EQ(recovered.steps[0].output_summary, kStartedSummary);
  EXPECT_FALSE(recovered.steps[0].verified);
  EXPECT_EQ(recovered.steps[1], held.steps[1]);
  EXPECT_EQ(recovered.assistant_reply, std::string(kRecoveredReply) + std::string(kSendMayHaveRun));
  // Nothing there runs the send again.
  auto again = restarted->resolve_confirmation(kSession, kTaskId, ConfirmationAnswer::Approve,
                                               TrustRuleChoice::DontSave);
  ASSERT_TRUE(again);
  // The recovered task has no pending confirmation, so the approval returns it untouched and the
  // count stays at one send.
  EXPECT_EQ(*again, recovered);
  EXPECT_EQ(h_.log->count("whatsapp_prepare"), 1U);
}

// A run during which the store stops taking checkpoints, right after the approval was stored:
// to the end of the plan, or to a second held step.
struct FullDuringRun {
  const char* name;
  // Decides how the resumed run ends: open_app runs through to the end of the plan, while
  // email_draft stops at a second hold.
  const char* second_tool;
  TaskStatus status;
};
void PrintTo(const FullDuringRun& run, std::ostream* out) {
  *out << run.name;
}

class FullDuringRunTest : public StepLoopTest,
                          public ::testing::WithParamInterface<FullDuringRun> {};

TEST_P(FullDuringRunTest, ReplySaysTheSavedStateIsOutOfDateUntilARetryStoresIt) {
  const FullDuringRun& run = GetParam();
  const TaskExecutionReport held =
      run_and_file(plan({step_of(0, "whatsapp_send", R"({"recipient":"Ana","message":"hi"})"),
                         step_of(1, run.second_tool, R"({"app":"Mail","to":"a@x.org"})")}));
  ASSERT_TRUE(h_.agent->persist_checkpoint(held));
  bool filled = false;
  h_.hands->during_call = [&] {
    // The exchange returns the old value, so the store is filled once, during the first device
    // call. By then the approval is stored, so the run goes on. Filling the store before the
    // answer would refuse the approval instead.
    if (!std::exchange(filled, true)) h_.checkpoints_full();
  };
  auto approved = resolve(ConfirmationAnswer::Approve);
  h_.hands->during_call = nullptr;
  ASSERT_TRUE(approved) << approved.error().message();
  EXPECT_EQ(approved->status, run.status);
  // The step has already run, so the failed write cannot be turned into an error for the whole
  // answer. The caller gets the normal result, with the note at the end of the reply.
  ASSERT_TRUE(approved->assistant_reply.ends_with(kUnsavedNote)) << approved->assistant_reply;
  EXPECT_EQ(filed(), *approved);

  // The store kept the approval only: a restart shows the send as started and says that nothing
  // after it was saved.
  const TaskExecutionReport recovered = task_of(*h_.restarted());
  EXPECT_EQ(recovered.steps[0].output_summary, kStartedSummary);
  EXPECT_EQ(recovered.steps[1], held.steps[1]);
  EXPECT_EQ(recovered.assistant_reply, std::string(kRecoveredReply) + std::string(kSendMayHaveRun));

  // Once the store takes writes again, the next filing of any task stores this one as it stands.
  h_.checkpoints_back();
  // An unrelated task in another session is enough: filing it retries the checkpoints that could
  // not be stored, so the first task does not need to be touched again.
  ASSERT_TRUE(h_.agent->execute_task({.session_id = "s9", .command = "open Safari"}));
  const std::string reply = approved->assistant_reply;
  // Once stored, the note is no longer true and is removed from the filed reply. What remains is
  // the earlier reply without its suffix.
  EXPECT_EQ(filed().assistant_reply, reply.substr(0, reply.size() - kUnsavedNote.size()));
  const auto stored = h_.checkpoints();
  // The retry brings the store to the task's present state. For a completed task that means
  // removing the checkpoint; for a held one it means writing the report without the note, so that
  // the stored payload equals the filed report.
  if (is_final(run.status)) {
    EXPECT_THAT(stored, IsEmpty());
  } else {
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(read_task_report(stored[0].payload).value(), filed());
  }
  // Nothing is left to save, and that counts as success.
  EXPECT_TRUE(h_.agent->save_unsaved_checkpoints());
}

INSTANTIATE_TEST_SUITE_P(Runs, FullDuringRunTest,
                         ::testing::Values(FullDuringRun{"ToTheEnd", "open_app",
                                                         TaskStatus::Completed},
                                           FullDuringRun{"ToASecondHold", "email_draft",
                                                         TaskStatus::AwaitingConfirmation}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StepLoopTest, SavingTheUnsavedAtTheStopStoresThemOnceTheStoreTakesWritesAgain) {
  const TaskExecutionReport held =
      run_and_file(plan({step_of(0, "email_draft", R"({"to":"a@x.org"})")}));
  ASSERT_TRUE(h_.agent->persist_checkpoint(held));
  // The store fills while the e-mail is being drafted, after the approval was stored. The task
  // then completes, but its checkpoint cannot be removed.
  h_.hands->during_call = [&] { h_.checkpoints_full(); };
  auto approved = resolve(ConfirmationAnswer::Approve);
  h_.hands->during_call = nullptr;
  ASSERT_TRUE(approved);
  // False means that something is still unsaved. The entry stays on the list, so the call can be
  // repeated; after checkpoints_back the second call succeeds, drops the checkpoint and takes the
  // note off the reply.
  EXPECT_FALSE(h_.agent->save_unsaved_checkpoints());
  EXPECT_EQ(h_.checkpoints().size(), 1U);
  h_.checkpoints_back();
  EXPECT_TRUE(h_.agent->save_unsaved_checkpoints());
  EXPECT_THAT(h_.checkpoints(), IsEmpty());
  EXPECT_FALSE(filed().assistant_reply.ends_with(kUnsavedNote));
}

// Rejecting a held step, or cancelling its task, while the store cannot drop the checkpoint.
enum class Settling { Reject, Cancel };
void PrintTo(Settling settling, std::ostream* out) {
  *out << (settling == Settling::Reject ? "reject" : "cancel");
}

class SettlingWhileFullTest : public StepLoopTest, public ::testing::WithParamInterface<Settling> {
 protected:
  // Both ways of settling a held task go through the same assertions, because either must drop the
  // stored confirmation before it reports success.
  AgentResult<TaskExecutionReport> settle() {
    if (GetParam() == Settling::Reject) return resolve(ConfirmationAnswer::Reject);
    return h_.agent->cancel_task(kTaskId);
  }
};

TEST_P(SettlingWhileFullTest, IsRefusedUntilTheStoreDropsTheCheckpointSoNoRestartOffersTheStep) {
  const TaskExecutionReport held =
      run_and_file(plan({step_of(0, "whatsapp_send", R"({"recipient":"Ana","message":"hi"})")}));
  ASSERT_TRUE(h_.agent->persist_checkpoint(held));
  h_.checkpoints_full();

  auto refused = settle();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Memory error: SQLite error: database or disk is full");
  // The checkpoint has to go first. If the task were marked as settled while the store still held
  // the confirmation, the next start would offer a step the user had already turned down.
  EXPECT_EQ(filed(), held);
  EXPECT_THAT(h_.agent->cancel_flags()->get(), IsEmpty());
  EXPECT_THAT(rows(), IsEmpty());
  EXPECT_THAT(turns(), IsEmpty());
  // What a restart finds is what the user was told: the step still waits.
  TaskExecutionReport waiting = held;
  // A task that was waiting is restored whole, with its pending confirmation, and only this flag
  // differs. A task stored as running is instead settled with warnings.
  waiting.recovered_from_restart = true;
  EXPECT_EQ(task_of(*h_.restarted()), waiting);

  h_.checkpoints_back();
  auto settled = settle();
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(settled->status,
            GetParam() == Settling::Reject ? TaskStatus::Rejected : TaskStatus::Cancelled);
  EXPECT_THAT(h_.checkpoints(), IsEmpty());
  // The next start has nothing to approve, so nothing is sent.
  const auto restarted = h_.restarted();
  // With its checkpoint gone, the task is unknown to the new agent, so an approval gives
  // TaskNotFound instead of returning a settled report.
  EXPECT_TRUE(restarted->tasks()->get().empty());
  auto approved = restarted->resolve_confirmation(kSession, kTaskId, ConfirmationAnswer::Approve,
                                                  TrustRuleChoice::DontSave);
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error().kind(), AgentErrorKind::TaskNotFound);
  EXPECT_EQ(h_.log->count("whatsapp_prepare"), 0U);
}

INSTANTIATE_TEST_SUITE_P(RejectOrCancel, SettlingWhileFullTest,
                         ::testing::Values(Settling::Reject, Settling::Cancel),
                         [](const auto& info) {
                           return info.param == Settling::Reject ? "Reject" : "Cancel";
                         });

TEST_F(StepLoopTest, CancelStopsARunResumedByAnApprovalBeforeItsNextStep) {
  const TaskExecutionReport held =
      run_and_file(plan({step_of(0, "whatsapp_send", R"({"recipient":"Ana","message":"hi"})"),
                         step_of(1, "create_document", R"({"filename":"after.md","content":"x"})"),
                         step_of(2, "email_draft", R"({"to":"a@x.org"})")}));
  ASSERT_TRUE(h_.agent->persist_checkpoint(held));
  // The user cancels while the approved step is at work.
  std::optional<AgentResult<TaskExecutionReport>> cancelled;
  h_.hands->during_call = [&] {
    // The cancel is issued from inside the tool call and has to return before that call can
    // finish, so a resumed run must not hold a lock that cancel_task needs. Only the first device
    // call triggers it.
    if (!cancelled) cancelled = h_.agent->cancel_task(kTaskId);
  };
  auto resumed = resolve(ConfirmationAnswer::Approve);
  h_.hands->during_call = nullptr;
  // The optional is checked first, which shows that the hook ran at all, and then the result
  // inside it.
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_EQ((*cancelled)->assistant_reply, "Cancelled 'do the things' immediately.");

  ASSERT_TRUE(resumed) << resumed.error().message();
  // The resumed run finds the cancellation before step 1 and reports Cancelled, not Completed. The
  // send that was already at work keeps its real outcome.
  EXPECT_EQ(resumed->status, TaskStatus::Cancelled);
  EXPECT_FALSE(resumed->pending_confirmation);
  EXPECT_EQ(resumed->steps[0].status, StepStatus::Completed);
  EXPECT_EQ(resumed->steps[1], held.steps[1]);
  EXPECT_EQ(h_.log->count("whatsapp_prepare"), 1U);
  EXPECT_EQ(h_.log->count("create_document"), 0U);
  // The run files its own report after the cancel has filed one. The later write must not bring
  // back a running state, a confirmation or a checkpoint.
  EXPECT_EQ(filed().status, TaskStatus::Cancelled);
  EXPECT_FALSE(filed().pending_confirmation);
  EXPECT_THAT(h_.checkpoints(), IsEmpty());
  EXPECT_THAT(h_.agent->cancel_flags()->get(), IsEmpty());
  // The reply recorded for the session says how the task ended.
  const auto stored_turns = turns();
  // Two calls returned a reply, yet the session gets one turn, and its status is the one the task
  // really ended with.
  ASSERT_EQ(stored_turns.size(), 1U);
  EXPECT_EQ(stored_turns[0].metadata_json,
            fmt::format(R"({{"status":"cancelled","task_id":"{}"}})", kTaskId));
}

TEST_F(StepLoopTest, GuardFailureLeavesTheLoopRunning) {
  auto db = base::Database::open(h_.dir / "guard.sqlite");
  ASSERT_TRUE(db);
  // Here the very first judgement fails, before a step has run.
  ASSERT_TRUE(db->exec("DROP TABLE permissions"));
  TaskExecutionReport report = plan({step_of(0, "respond_only")});
  auto run = h_.agent->execute_plan_steps(report, 0, FirstStep::Judged);
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().message(), ::testing::StartsWith("Guard security error: "));
  // The loop sets Running before it asks the guard, and an error leaves the report there. The step
  // itself stays Pending because it was never started.
  EXPECT_EQ(report.status, TaskStatus::Running);
  EXPECT_EQ(report.steps[0].status, StepStatus::Pending);
}

TEST_F(StepLoopTest, FailedWebSearchIsRetriedOnceWithANormalisedQueryOnline) {
  const web::SearchResultItem hit{"Desk", "https://d.example", "Oak"};
  // The fake is given results for the normalised text only, so the search with the raw query fails
  // and the loop has a reason to retry.
  h_.web->searches["best standing desks"] = std::vector{hit};
  h_.web->pages[hit.url] = web::WebPageExtract{hit.url, "Desk", {}, "Oak desk", {}, ""};
  const PlanStep search = step_of(0, "web_search", R"({"query":"  best \t standing  desks\n"})");
  TaskExecutionReport report = plan({search});

  ASSERT_TRUE(h_.agent->execute_plan_steps(report, 0, FirstStep::Judged));
  std::vector<std::string> queries;
  for (const Json& call : h_.log->all()) {
    // The log also holds other tool calls, so it is filtered by operation. The expected pair shows
    // the rule: outer white space is trimmed and inner runs shrink to one space.
    if (call.at("op") == "search_duckduckgo") queries.push_back(call.at("query"));
  }
  EXPECT_THAT(queries, ElementsAre("  best \t standing  desks\n", "best standing desks"));
  // Success on the second try is marked Recovered, but it does not count as a warning: the task
  // still ends as Completed. The step keeps the arguments as planned, and the two tries share a
  // single audit row.
  EXPECT_EQ(report.steps[0].status, StepStatus::Recovered);
  EXPECT_EQ(report.steps[0].args, search.args);
  EXPECT_EQ(report.steps[0].output_summary,
            "Retrieved 1 live search results for 'best standing desks':\n"
            "• Desk — https://d.example\n  Oak");
  EXPECT_EQ(report.status, TaskStatus::Completed);
  ASSERT_EQ(rows().size(), 1U);
  EXPECT_EQ(rows()[0].outcome, "executed");
}

TEST_F(StepLoopTest, NoRetryOfflineForANonTextQueryOrAnotherTool) {
  struct Case {
    std::string tool;
    std::string args;
    OperatingMode mode;
    // The number of search calls expected. Offline there is none at all; the other cases make one
    // and must not make a second.
    std::size_t searches;
  };
  const std::vector<Case> cases = {
      {"web_search", R"({"query":" a  b "})", OperatingMode::Offline, 0},
      {"web_search", R"({"query":5})", OperatingMode::Online, 1},
      {"web_search", R"({})", OperatingMode::Online, 1},
      {"research_suppliers", R"({"query":" a  b "})", OperatingMode::Online, 1},
  };
  // The normalised form of " a  b " would succeed. An unwanted retry would therefore show up
  // twice: as an extra search call and as a step that did not fail.
  h_.web->searches["a b"] = std::vector{web::SearchResultItem{"t", "https://t.example", "s"}};
  for (const Case& c : cases) {
    // The cases share one harness, so the log is emptied to let each count start from zero.
    h_.log->clear();
    TaskExecutionReport report = plan({step_of(0, c.tool, c.args)}, c.mode);
    ASSERT_TRUE(h_.agent->execute_plan_steps(report, 0, FirstStep::Judged));
    EXPECT_EQ(h_.log->count("search_duckduckgo"), c.searches) << c.tool << " " << c.args;
    EXPECT_EQ(report.steps[0].status, StepStatus::Failed) << c.tool << " " << c.args;
    // A tool that fails leaves the task finished with warnings. Failed as a task status is what a
    // guard denial gives.
    EXPECT_EQ(report.status, TaskStatus::CompletedWithWarnings);
  }
}

TEST_F(StepLoopTest, ArtifactsAreMergedOnceInOrder) {
  hands::HandsOutcome first = fakes::done("create_document");
  first.artifacts = {"/out/brief.md", "/out/data.csv"};
  h_.hands->outcomes["create_document"] = first;
  hands::HandsOutcome second = fakes::done("open_app");
  second.artifacts = {"/out/data.csv", "/out/chart.png"};
  h_.hands->outcomes["open_app"] = second;

  TaskExecutionReport report =
      plan({step_of(0, "create_document", R"({"content":"x"})"), step_of(1, "open_app")});
  ASSERT_TRUE(h_.agent->execute_plan_steps(report, 0, FirstStep::Judged));
  // data.csv is reported by both steps but listed once, at the place where it first appeared. Each
  // step keeps its own full list, duplicate included.
  EXPECT_THAT(report.artifacts, ElementsAre("/out/brief.md", "/out/data.csv", "/out/chart.png"));
  EXPECT_EQ(report.steps[0].artifacts, first.artifacts);
  EXPECT_EQ(report.steps[1].artifacts, second.artifacts);
  EXPECT_EQ(report.status, TaskStatus::Completed);
}

TEST_F(StepLoopTest, LimitationOrAnEarlierFailedStepEndsWithWarnings) {
  hands::HandsOutcome noted = fakes::done("open_app");
  // The step succeeds and stays Completed, yet a limitation alone is enough to lower the status of
  // the whole task to CompletedWithWarnings.
  noted.limitation = "Opened in the default browser instead";
  h_.hands->outcomes["open_app"] = noted;
  TaskExecutionReport report = plan({step_of(0, "respond_only"), step_of(1, "open_app")});
  ASSERT_TRUE(h_.agent->execute_plan_steps(report, 0, FirstStep::Judged));
  EXPECT_EQ(report.steps[1].status, StepStatus::Completed);
  EXPECT_EQ(report.steps[1].limitation, noted.limitation);
  EXPECT_EQ(report.status, TaskStatus::CompletedWithWarnings);

  // A step before the start index counts too, and is left as it was.
  TaskExecutionReport resumed = plan({step_of(0, "respond_only"), step_of(1, "respond_only")});
  // Start index 1 skips this step, but the final status is worked out over the whole report.
  // Otherwise a resumed run would hide a failure from before the hold.
  resumed.steps[0].status = StepStatus::Failed;
  ASSERT_TRUE(h_.agent->execute_plan_steps(resumed, 1, FirstStep::Judged));
  EXPECT_EQ(resumed.steps[0], [] {
    PlanStep failed = step_of(0, "respond_only");
    failed.status = StepStatus::Failed;
    return failed;
  }());
  EXPECT_EQ(resumed.status, TaskStatus::CompletedWithWarnings);

  // A start index past the end goes straight to the final status.
  TaskExecutionReport past = plan({step_of(0, "respond_only")});
  // With one step and start index 5 no step runs, so FirstStep::Approved has nothing to apply to.
  // The report still gets its final status and a new time stamp.
  ASSERT_TRUE(h_.agent->execute_plan_steps(past, 5, FirstStep::Approved));
  EXPECT_EQ(past.status, TaskStatus::Completed);
  EXPECT_GT(past.updated_at, kCreated);
}

TEST_F(StepLoopTest, EachRunStartsWithoutResearch) {
  const web::SearchResultItem hit{"Tea", "https://tea.example", "Green"};
  h_.web->searches["tea"] = std::vector{hit};
  // This rule lets the first e-mail run without a hold, so it falls in the same run as the search.
  // The second recipient is not covered, which forces a hold and thus a new run.
  ASSERT_TRUE(
      h_.guard->add_trust_rule(PermissionScope::EmailSend, "a@x.org", RiskLevel::Consequential));
  // Within one run the e-mail reads the search; after the hold a new run does not.
  run_and_file(plan({step_of(0, "web_search", R"({"query":"tea"})"),
                     step_of(1, "email_draft", R"({"to":"a@x.org","body":" "})"),
                     step_of(2, "email_draft", R"({"to":"b@x.org","body":" "})")}));
  ASSERT_TRUE(resolve(ConfirmationAnswer::Approve));
  std::vector<std::string> bodies;
  for (const Json& call : h_.log->all()) {
    if (call.at("op") == "email_draft") bodies.push_back(call.at("body"));
  }
  // A blank body is filled from research gathered in the same run, which explains the first text.
  // The approval starts a run without research, so the second e-mail keeps its " " body.
  EXPECT_THAT(bodies,
              ElementsAre("Summary report for 'tea':\n\n- Tea: Green (https://tea.example)", " "));
}

TEST_F(StepLoopTest, TwoApprovalsAtOnceRunTheHeldStepOnce) {
  run_and_file(plan({step_of(0, "whatsapp_send", R"({"recipient":"Ana","message":"hi"})")}));
  // The step's action waits until the other answer has come back, so a second run of the step
  // would have every chance to start meanwhile.
  std::promise<void> other_returned;
  std::shared_future<void> returned = other_returned.get_future().share();
  // Holds the winning approval inside its tool call. The future is captured by value so that the
  // hook owns its share, and the five-second limit keeps a missing release from blocking the test
  // for good.
  h_.hands->during_call = [returned] { returned.wait_for(5s); };

  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto approve = [&] {
    // Both threads wait at this gate, so that the two answers set out as close together as
    // possible.
    start.wait();
    return resolve(ConfirmationAnswer::Approve);
  };
  // std::launch::async is needed: a deferred task would not start until get is called, and
  // wait_for would never report it as ready.
  auto a = std::async(std::launch::async, approve);
  auto b = std::async(std::launch::async, approve);
  go.set_value();
  // Whichever answer finds no pending confirmation returns first and lets the other go on.
  std::vector<std::future<AgentResult<TaskExecutionReport>>*> pending = {&a, &b};
  bool released = false;
  // A bound on the polling, so that two answers blocking each other show up as a failed assertion
  // and not as an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!released && std::chrono::steady_clock::now() < deadline) {
    for (auto* f : pending) {
      if (f->wait_for(1ms) == std::future_status::ready) released = true;
    }
  }
  // Set before the assertion below, because a return from the test while a step still waits would
  // have to wait for it in the destructors of the futures.
  other_returned.set_value();
  ASSERT_TRUE(released) << "neither answer came back while the other's step ran";
  const auto first = a.get();
  const auto second = b.get();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);

  EXPECT_EQ(h_.log->count("whatsapp_prepare"), 1U);
  std::size_t approvals = 0;
  for (const Row& row : rows()) approvals += row.outcome == "approved_by_user" ? 1 : 0;
  EXPECT_EQ(approvals, 1U);
  EXPECT_EQ(filed().status, TaskStatus::Completed);
  // The answer that lost found the task running, without a pending confirmation.
  const TaskExecutionReport& loser = first->status == TaskStatus::Running ? *first : *second;
  EXPECT_EQ(loser.status, TaskStatus::Running);
  EXPECT_FALSE(loser.pending_confirmation);
}

}  // namespace
}  // namespace tavrix::agent
