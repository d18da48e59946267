/*
 * Pins the JSON text of task reports in both directions: two fixture reports are paired with the
 * exact text the writer must give for them, and the reader is fed that text, altered copies of it
 * and generated reports. The altered copies come from one helper that swaps a fragment of a
 * fixture text, so fixture reports, fixture texts and the fragments quoted in the tests have to
 * change together. Fixed cases cover time fractions, escapes, defaults, refusals and nesting
 * depth. A seeded generator then checks that write, read and write again gives the same bytes.
 * Small tests of status and priority names stand beside these.
 */
#include "tavrix/agent/task_json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tavrix::agent {
namespace {

using namespace std::chrono;
using base::Json;
using guard::PermissionScope;
using guard::RiskLevel;

// The literals below spell this instant out as 2024-05-01T10:00:00Z, so moving it means editing
// both fixture texts and the time tests.
const base::Timestamp kTen = sys_days{2024y / May / 1} + 10h;

// Fields not set here keep the type's own defaults, which the text below shows as normal priority,
// zero progress, empty lists and nulls. A changed default therefore breaks the comparison with
// that text.
TaskExecutionReport bare_report() {
  TaskExecutionReport report;
  report.task_id = "8d1f6c1e-2b7a-4c3e-9f0a-5b6c7d8e9f01";
  report.instruction = "hello";
  report.operating_mode = base::OperatingMode::Offline;
  report.status = TaskStatus::Planned;
  report.planning_source = "keyword planner";
  report.created_at = kTen;
  report.updated_at = kTen;
  return report;
}

// Adjacent literals join with nothing between them, so this is one line of compact JSON and is
// compared byte for byte. Tests also cut fragments out of it, commas included.
constexpr std::string_view kBareText =
    R"({"task_id":"8d1f6c1e-2b7a-4c3e-9f0a-5b6c7d8e9f01","instruction":"hello",)"
    R"("operating_mode":"offline","status":"planned","planning_source":"keyword planner",)"
    R"("steps":[],"pending_confirmation":null,"assistant_reply":"","artifacts":[],)"
    R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00Z",)"
    R"("priority":"normal","progress_percent":0,"recovered_from_restart":false,)"
    R"("first_token_ms":null,"routing_note":null})";

// A report with every optional field set, a P2P step waiting for approval and args whose keys
// were added out of order.
TaskExecutionReport full_report() {
  // Starting from the bare report keeps the id, instruction, planning source and creation time
  // equal in both fixtures.
  TaskExecutionReport report = bare_report();
  report.operating_mode = base::OperatingMode::P2P;
  report.status = TaskStatus::AwaitingConfirmation;
  PlanStep sync;
  sync.index = 0;
  sync.tool = "p2p_sync";
  sync.description = "Sync notes";
  sync.args = Json::object();
  // Added as recipient, message, confirm_send, yet expected in the text as confirm_send, message,
  // recipient. That shows args are written in key order, not in order of insertion.
  sync.args["recipient"] = "Lía";
  sync.args["message"] = "hi";
  sync.args["confirm_send"] = true;
  // The scope is written as "p2_p_sync" while the tool above is "p2p_sync". The two spellings are
  // not interchangeable: the reader refuses the tool's spelling as a scope.
  sync.scope = PermissionScope::P2PSync;
  sync.risk = RiskLevel::Consequential;
  sync.status = StepStatus::AwaitingConfirmation;
  PlanStep done;
  done.index = 1;
  done.tool = "create_document";
  done.description = "Write";
  // Braced pairs that start with a string become objects and the other list becomes an array,
  // giving {"nested":{"a":false,"z":[1,2.5,null]}} once the keys are sorted.
  done.args = Json{{"nested", {{"z", {1, 2.5, nullptr}}, {"a", false}}}};
  done.scope = PermissionScope::FileWrite;
  done.risk = RiskLevel::SafeLocal;
  done.status = StepStatus::Completed;
  done.output_summary = "Saved";
  done.verified = true;
  done.limitation = "Left open";
  done.artifacts = {"/tmp/a.md"};
  report.steps = {sync, done};
  // Filled by position: step index, tool, scope, risk, reason, target, preview. Index 0 points at
  // the sync step, which is the one awaiting confirmation.
  report.pending_confirmation = PendingConfirmation{
      0,     "p2p_sync",       PermissionScope::P2PSync, RiskLevel::Consequential, "Needs approval",
      "Lía", "Sync notes ({})"};
  report.assistant_reply = "Waiting";
  report.artifacts = {"/tmp/a.md"};
  // Only the update time gets a fraction, so one text shows both forms: whole seconds for
  // created_at and .123 for updated_at.
  report.updated_at = kTen + 123ms;
  report.priority = TaskPriority::High;
  report.progress_percent = 40;
  report.recovered_from_restart = true;
  report.first_token_ms = 812;
  report.routing_note = "local";
  return report;
}

// The preview ends in a closing parenthesis followed by a quote, which would end a plain raw
// string early. That piece therefore uses the delimiter j, as does each edit that quotes the
// preview.
constexpr std::string_view kFullText =
    R"({"task_id":"8d1f6c1e-2b7a-4c3e-9f0a-5b6c7d8e9f01","instruction":"hello",)"
    R"("operating_mode":"p2p","status":"awaiting_confirmation","planning_source":"keyword planner",)"
    R"("steps":[{"index":0,"tool":"p2p_sync","description":"Sync notes",)"
    R"("args":{"confirm_send":true,"message":"hi","recipient":"Lía"},"scope":"p2_p_sync",)"
    R"("risk":"consequential","status":"awaiting_confirmation","output_summary":null,)"
    R"("verified":false,"limitation":null,"artifacts":[]},)"
    R"({"index":1,"tool":"create_document","description":"Write",)"
    R"("args":{"nested":{"a":false,"z":[1,2.5,null]}},"scope":"file_write","risk":"safe_local",)"
    R"("status":"completed","output_summary":"Saved","verified":true,"limitation":"Left open",)"
    R"("artifacts":["/tmp/a.md"]}],)"
    R"("pending_confirmation":{"step_index":0,"tool":"p2p_sync","scope":"p2_p_sync",)"
    R"j("risk":"consequential","reason":"Needs approval","target":"Lía","preview":"Sync notes ({})"},)j"
    R"("assistant_reply":"Waiting","artifacts":["/tmp/a.md"],)"
    R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00.123Z",)"
    R"("priority":"high","progress_percent":40,"recovered_from_restart":true,)"
    R"("first_token_ms":812,"routing_note":"local"})";

// Replaces the one occurrence of `from` in `text`; fails the test when there is none.
std::string edited(std::string_view text, std::string_view from, std::string_view to) {
  // The search stops at the first match, so a fragment must be long enough to pick the intended
  // place. For example, the scope "p2_p_sync" occurs in the step and in the pending confirmation;
  // adding the risk and the following "status" key selects the step.
  std::string out(text);
  const auto at = out.find(from);
  // An ASSERT macro returns without a value and cannot be used in a function that returns a
  // string, so the failure is recorded and the text goes back unedited.
  EXPECT_NE(at, std::string::npos) << "fixture lacks " << from;
  // Calling replace with npos would throw and hide the message recorded above.
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

TEST(TaskReportWriteTest, BareReportKeepsEveryKeyWithNulls) {
  // Comparing whole strings fixes the order of members, the absence of white space and the
  // presence of null members, none of which a parsed comparison would notice.
  EXPECT_EQ(serialize_task_report(bare_report()), kBareText);
}

TEST(TaskReportWriteTest, FullReportInFieldOrderWithSortedArgsAndWireNames) {
  EXPECT_EQ(serialize_task_report(full_report()), kFullText);
}

// The fraction is absent, or has three, six or nine digits, whichever is the shortest that loses
// nothing. 1500 ns is not a whole number of microseconds, so it needs all nine: .000001500.
TEST(TaskReportWriteTest, TimestampFractionUsesFewestOf369Digits) {
  const struct {
    nanoseconds offset;
    std::string_view text;
  } cases[] = {
      {0ns, "2024-05-01T10:00:00Z"},
      {123'000'000ns, "2024-05-01T10:00:00.123Z"},
      {123'456'000ns, "2024-05-01T10:00:00.123456Z"},
      {123'456'789ns, "2024-05-01T10:00:00.123456789Z"},
      {1'500ns, "2024-05-01T10:00:00.000001500Z"},
  };
  for (const auto& c : cases) {
    TaskExecutionReport report = bare_report();
    report.created_at = kTen + c.offset;
    const std::string text = serialize_task_report(report);
    // The key is part of the search because updated_at still holds the whole second. The closing
    // quote stops .123 from matching the start of .123456.
    EXPECT_NE(text.find(R"("created_at":")" + std::string(c.text) + "\""), std::string::npos)
        << text;
    auto back = read_task_report(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->created_at, report.created_at);
  }
}

TEST(TaskReportWriteTest, EscapesOnlyQuoteBackslashAndControls) {
  TaskExecutionReport report = bare_report();
  report.instruction =
      "a\nb\tc\"d\\e\x01"
      "f/é\b\f\r\x1f";
  const std::string text = serialize_task_report(report);
  EXPECT_NE(text.find(R"("instruction":"a\nb\tc\"d\\e\u0001f/é\b\f\r\u001f")"), std::string::npos)
      << text;
}

TEST(TaskReportWriteTest, OutsideBytesAndNonFiniteArgsStillGiveReadableText) {
  TaskExecutionReport report = bare_report();
  // The byte 0xff cannot occur in UTF-8. The writer puts U+FFFD, the bytes EF BF BD, in its place
  // instead of failing.
  report.instruction = "bad \xff byte";
  // A default step is added only to carry the args, so its default scope, risk and status must
  // also have names the reader accepts.
  report.steps.push_back(PlanStep{});
  // JSON has no form for NaN, so it is written as null.
  report.steps[0].args = Json{{"x", std::numeric_limits<double>::quiet_NaN()}};
  const std::string text = serialize_task_report(report);
  EXPECT_NE(text.find("\"bad \xEF\xBF\xBD byte\""), std::string::npos) << text;
  EXPECT_NE(text.find(R"("args":{"x":null})"), std::string::npos) << text;
  auto back = read_task_report(text);
  ASSERT_TRUE(back) << back.error().message();
  // Texts are compared, not reports: the first write has already replaced the byte and the NaN, so
  // the report read back differs from the one built here. From then on the text is stable.
  EXPECT_EQ(serialize_task_report(*back), text);
}

TEST(TaskReportReadTest, ReadsBackEqualAndRewritesIdentically) {
  for (const TaskExecutionReport& report : {bare_report(), full_report()}) {
    const std::string text = serialize_task_report(report);
    auto back = read_task_report(text);
    ASSERT_TRUE(back) << back.error().message();
    // Equality of the reports catches a field the writer leaves out, which comparing the two texts
    // alone would miss.
    EXPECT_EQ(*back, report);
    EXPECT_EQ(serialize_task_report(*back), text);
  }
}

TEST(TaskReportReadTest, NumericOffsetIsConvertedToUtc) {
  // 12:00:00.5 at two hours ahead of UTC is 10:00:00.5 UTC. A single fraction digit is accepted on
  // reading but comes back as three, .500, and the offset comes back as Z.
  auto report = read_task_report(edited(kBareText, R"("created_at":"2024-05-01T10:00:00Z")",
                                        R"("created_at":"2024-05-01T12:00:00.5+02:00")"));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->created_at, kTen + 500ms);
  EXPECT_NE(serialize_task_report(*report).find(R"("created_at":"2024-05-01T10:00:00.500Z")"),
            std::string::npos);
}

TEST(TaskReportReadTest, LaterFieldsTakeDefaultsWhenAbsent) {
  std::string text(kFullText);
  // Each fragment takes its leading comma with it, so the text stays valid JSON even after the
  // last member, routing_note, is gone.
  for (std::string_view member :
       {R"(,"priority":"high")", R"(,"progress_percent":40)", R"(,"recovered_from_restart":true)",
        R"(,"first_token_ms":812)", R"(,"routing_note":"local")"}) {
    text = edited(text, member, "");
  }
  // This member and the two below lie in the middle of their objects, so they are removed with
  // their trailing comma.
  text = edited(
      text,
      R"j("pending_confirmation":{"step_index":0,"tool":"p2p_sync","scope":"p2_p_sync","risk":"consequential","reason":"Needs approval","target":"Lía","preview":"Sync notes ({})"},)j",
      "");
  // "Saved" and "Left open" belong to the second step; the first step holds null in both places
  // and stays as it is.
  text = edited(text, R"("output_summary":"Saved",)", "");
  text = edited(text, R"("limitation":"Left open",)", "");
  auto report = read_task_report(text);
  ASSERT_TRUE(report) << report.error().message();
  // The full fixture holds high, 40 and true here, so these checks would fail if a removal had not
  // taken effect.
  EXPECT_EQ(report->priority, TaskPriority::Normal);
  EXPECT_EQ(report->progress_percent, 0);
  EXPECT_FALSE(report->recovered_from_restart);
  EXPECT_FALSE(report->first_token_ms);
  EXPECT_FALSE(report->routing_note);
  EXPECT_FALSE(report->pending_confirmation);
  EXPECT_FALSE(report->steps[1].output_summary);
  EXPECT_FALSE(report->steps[1].limitation);
}

// The reader is looser than the writer in layout, member order and unknown members, but not in
// value ranges: 255 and 18446744073709551615 are the largest values that fit 8 and 64 bits.
// "Index" counts as unknown because names are matched by case, so it does not clash with "index".
TEST(TaskReportReadTest, AcceptsTolerableVariations) {
  const struct {
    std::string_view name;
    std::string body;
  } cases[] = {
      {"white space around", " \t\r\n" + std::string(kBareText) + "\n "},
      {"members reordered", edited(edited(kBareText, R"("instruction":"hello",)", ""),
                                   R"({"task_id")", R"({"instruction":"hello","task_id")")},
      {"unknown members of any shape",
       edited(edited(kFullText, R"("reason":)", R"("extra":[{"deep":[1,{}]}],"reason":)"),
              R"("index":1,)", R"("index":1,"Index":"x",)")},
      {"progress 255", edited(kBareText, R"("progress_percent":0)", R"("progress_percent":255)")},
      {"largest first token time",
       edited(kBareText, R"("first_token_ms":null)", R"("first_token_ms":18446744073709551615)")},
      {"explicit nulls of optionals", std::string(kBareText)},
      {"args of any JSON value",
       edited(kFullText, R"("args":{"nested":{"a":false,"z":[1,2.5,null]}})", R"("args":"text")")},
      {"lower-case t and z", edited(kBareText, R"("2024-05-01T10:00:00Z","priority")",
                                    R"("2024-05-01t10:00:00z","priority")")},
  };
  for (const auto& c : cases) {
    auto report = read_task_report(c.body);
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // report that was read.
    EXPECT_TRUE(report) << c.name << ": " << report.error().message();
  }
}

TEST(TaskReportReadTest, UnknownMembersAreDroppedOnRewrite) {
  auto report = read_task_report(
      edited(kBareText, R"("routing_note":null)", R"("routing_note":null,"legacy":{"a":[1]})"));
  ASSERT_TRUE(report) << report.error().message();
  // Unknown members are not kept in the report, so reading and rewriting a text loses them and
  // gives the plain bare text again.
  EXPECT_EQ(serialize_task_report(*report), kBareText);
}

// Entries built by editing change one fragment of a text that is otherwise accepted, so a refusal
// can be put down to that fragment. Several sit just past an accepted limit: 256 after 255, and
// 2^64 after 2^64 - 1. A number written as 1.0 or 1e1 is refused even though its value is whole,
// and a repeated member is refused even when both values agree.
TEST(TaskReportReadTest, RejectsEveryFault) {
  const struct {
    std::string_view name;
    std::string body;
  } cases[] = {
      {"empty text", ""},
      {"not JSON", "task"},
      {"trailing text", std::string(kBareText) + " x"},
      {"two values", std::string(kBareText) + std::string(kBareText)},
      {"array instead of record", "[]"},
      {"missing updated_at", edited(kBareText, R"("updated_at":"2024-05-01T10:00:00Z",)", "")},
      {"missing steps", edited(kBareText, R"("steps":[],)", "")},
      {"step without verified", edited(kFullText, R"("verified":true,)", "")},
      {"step without args",
       edited(kFullText, R"("args":{"nested":{"a":false,"z":[1,2.5,null]}},)", "")},
      {"pending confirmation without preview",
       edited(kFullText, R"j(,"preview":"Sync notes ({})")j", "")},
      {"status given twice",
       edited(kBareText, R"("status":"planned",)", R"("status":"planned","status":"running",)")},
      {"step field given twice", edited(kFullText, R"("index":1,)", R"("index":1,"index":1,)")},
      {"priority in other case",
       edited(kBareText, R"("priority":"normal")", R"("priority":"Normal")")},
      {"priority null", edited(kBareText, R"("priority":"normal")", R"("priority":null)")},
      {"unknown status", edited(kBareText, R"("status":"planned")", R"("status":"done")")},
      {"unknown mode",
       edited(kBareText, R"("operating_mode":"offline")", R"("operating_mode":"Offline")")},
      {"store name of the P2P scope",
       edited(kFullText, R"("scope":"p2_p_sync","risk":"consequential","status")",
              R"("scope":"p2p_sync","risk":"consequential","status")")},
      {"variant name of a risk",
       edited(kFullText, R"("risk":"safe_local")", R"("risk":"SafeLocal")")},
      {"unknown step status", edited(kFullText, R"("status":"completed")", R"("status":"ok")")},
      {"progress 256", edited(kBareText, R"("progress_percent":0)", R"("progress_percent":256)")},
      {"progress -1", edited(kBareText, R"("progress_percent":0)", R"("progress_percent":-1)")},
      {"progress with fraction",
       edited(kBareText, R"("progress_percent":0)", R"("progress_percent":1.0)")},
      {"progress with exponent",
       edited(kBareText, R"("progress_percent":0)", R"("progress_percent":1e1)")},
      {"progress as text",
       edited(kBareText, R"("progress_percent":0)", R"("progress_percent":"5")")},
      {"index -1", edited(kFullText, R"("index":1,)", R"("index":-1,)")},
      {"index beyond 64 bits",
       edited(kFullText, R"("index":1,)", R"("index":18446744073709551616,)")},
      {"first token time negative",
       edited(kBareText, R"("first_token_ms":null)", R"("first_token_ms":-5)")},
      {"verified null", edited(kFullText, R"("verified":true)", R"("verified":null)")},
      {"recovered as number",
       edited(kBareText, R"("recovered_from_restart":false)", R"("recovered_from_restart":0)")},
      {"steps null", edited(kBareText, R"("steps":[])", R"("steps":null)")},
      {"step not an object", edited(kBareText, R"("steps":[])", R"("steps":[[0]])")},
      {"artifact not a string", edited(kBareText, R"("artifacts":[])", R"("artifacts":[1])")},
      {"instruction not a string",
       edited(kBareText, R"("instruction":"hello")", R"("instruction":["hello"])")},
      {"routing note not a string",
       edited(kBareText, R"("routing_note":null)", R"("routing_note":1)")},
      {"pending confirmation not an object",
       edited(kBareText, R"("pending_confirmation":null)", R"("pending_confirmation":"x")")},
      {"time without offset", edited(kBareText, R"("created_at":"2024-05-01T10:00:00Z")",
                                     R"("created_at":"2024-05-01T10:00:00")")},
      {"time that is no time",
       edited(kBareText, R"("created_at":"2024-05-01T10:00:00Z")", R"("created_at":"yesterday")")},
      {"time as number",
       edited(kBareText, R"("created_at":"2024-05-01T10:00:00Z")", R"("created_at":1714557600)")},
  };
  for (const auto& c : cases) {
    auto report = read_task_report(c.body);
    EXPECT_FALSE(report) << c.name << " was accepted";
  }
}

// The report object is level 1, "steps" 2, the step 3, so args may add 124 more levels.
std::string nested_body(int args_levels) {
  // The brackets form empty arrays one inside another: 2 gives [[]]. With 124 the total depth is 3
  // + 124 = 127.
  std::string args = std::string(args_levels, '[') + std::string(args_levels, ']');
  // Replaces the args of the first step; the second step keeps its own, which are far shallower.
  return edited(kFullText, R"("args":{"confirm_send":true,"message":"hi","recipient":"Lía"})",
                R"("args":)" + args);
}

TEST(TaskReportReadTest, NestingOf127LevelsReadsAnd128Fails) {
  auto deepest = read_task_report(nested_body(124));
  ASSERT_TRUE(deepest) << deepest.error().message();
  // The writer must manage the deepest text the reader takes, so a stored report at the limit can
  // be rewritten unchanged.
  EXPECT_EQ(serialize_task_report(*deepest), nested_body(124));
  EXPECT_FALSE(read_task_report(nested_body(125)));
}

TEST(TaskStatusJsonTest, IsTheStatusNameAsJsonString) {
  EXPECT_EQ(task_status_json(TaskStatus::CompletedWithWarnings), Json("completed_with_warnings"));
  // Dumping adds the JSON quotes, which the comparison of values above does not show.
  EXPECT_EQ(base::dump_compact(task_status_json(TaskStatus::AwaitingConfirmation)),
            R"("awaiting_confirmation")");
}

TEST(TaskPriorityArgumentTest, ReadsTheThreeNamesOnly) {
  EXPECT_EQ(read_task_priority(Json("high")), TaskPriority::High);
  // A name may also come as the single key of an object with a null value, so {"low":null} reads
  // the same as "low".
  EXPECT_EQ(read_task_priority(Json::parse(R"({"low":null})")), TaskPriority::Low);
  // The messages are pinned word for word, including the backquotes and the order high, normal,
  // low. An empty string is an unknown name, whereas null is a wrong type and gets the other
  // message.
  const std::vector<std::pair<Json, std::string>> refused = {
      {Json(""), "unknown variant ``, expected one of `high`, `normal`, `low`"},
      {Json("Normal"), "unknown variant `Normal`, expected one of `high`, `normal`, `low`"},
      {Json(nullptr), "invalid type: null, expected string or map"},
  };
  for (const auto& [value, message] : refused) {
    auto read = read_task_priority(value);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), message);
  }
}

TEST(TaskStatusTest, FinalStatusesStartAtCompleted) {
  std::vector<TaskStatus> final_ones;
  // Walking the full list keeps its order, so the comparison below checks the order of the final
  // statuses as well as which ones they are.
  for (TaskStatus status : kAllTaskStatuses) {
    if (is_final(status)) final_ones.push_back(status);
  }
  EXPECT_EQ(final_ones, (std::vector<TaskStatus>{
                            TaskStatus::Completed, TaskStatus::CompletedWithWarnings,
                            TaskStatus::Rejected, TaskStatus::Cancelled, TaskStatus::Failed}));
}

// ---- Generated reports round-trip byte for byte ----

class ReportGenerator {
 public:
  // A fixed seed gives the same engine output on each run. Every draw advances the one shared
  // engine, so adding, removing or moving a draw changes all values after it.
  explicit ReportGenerator(unsigned seed) : rng_(seed) {}

  // The status comes from the caller so that each one is covered for certain; the other fields are
  // left to the draws.
  TaskExecutionReport next(TaskStatus status) {
    TaskExecutionReport report;
    // The sum lies between 100000000000 and 101073741823, so it always has the twelve digits of a
    // UUID's last group without padding.
    report.task_id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + pick(1 << 30));
    report.instruction = text();
    // The bound is a literal and must not exceed the length of the array it indexes. The same
    // holds for the other tables indexed by a draw.
    report.operating_mode = base::kAllOperatingModes[pick(3)];
    report.status = status;
    report.planning_source = text();
    const std::size_t step_count = pick(4);
    for (std::size_t i = 0; i < step_count; ++i) report.steps.push_back(step(i));
    if (coin()) {
      // The step index runs from 0 to 4 while at most three steps exist, so it may point at no
      // step. The round trip therefore also needs a reader that does not tie the index to the
      // steps.
      report.pending_confirmation = PendingConfirmation{
          pick(5), text(), guard::kAllScopes[pick(14)], guard::kAllRisks[pick(4)], text(),
          text(),  text()};
    }
    report.assistant_reply = text();
    report.artifacts = texts();
    report.created_at = time();
    report.updated_at = time();
    report.priority = kAllTaskPriorities[pick(3)];
    report.progress_percent = static_cast<std::uint8_t>(pick(256));
    report.recovered_from_restart = coin();
    // Three outcomes: absent, a value below 5000, or 2^64 - 1, the largest value the field can
    // hold.
    if (coin()) report.first_token_ms = coin() ? pick(5000) : ~std::uint64_t{0};
    if (coin()) report.routing_note = text();
    return report;
  }

 private:
  // The bound must be above zero, since a remainder by zero is undefined. The result lies in 0 to
  // n - 1.
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
  bool coin() { return pick(2) == 1; }

  // Joins up to three pieces, so the result may be empty. Each piece is complete UTF-8, which
  // keeps any joined text valid; a broken byte would be replaced on writing and the report would
  // no longer read back equal.
  std::string text() {
    static const std::vector<std::string> pieces = {
        "plain",       " ",     "Grüße",    "日本語", "emoji 😀", "\"quoted\"", "back\\slash",
        "line\nbreak", "tab\t", "\x01\x1f", "/",      "",        "ΣΑΣ",        "İ"};
    std::string out;
    for (std::size_t i = pick(4); i > 0; --i) out += pieces[pick(pieces.size())];
    return out;
  }

  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (std::size_t i = pick(3); i > 0; --i) out.push_back(text());
    return out;
  }

  base::Timestamp time() {
    // One value for each length of fraction: none, three digits for 7 ms, six for 250 us and nine
    // for the last two. The final one sits just below the next second, where rounding would show.
    static const nanoseconds fractions[] = {0ns, 7ms, 250us, 1ns, 999'999'999ns};
    return sys_days{2020y / January / 1} + seconds(pick(400'000'000)) + fractions[pick(5)];
  }

  Json value(int depth) {
    // Cases 6 and 7 are the containers. Beyond depth 3 only the six plain kinds can be drawn, so
    // recursion ends and args hold at most four container levels, far below the reader's limit.
    switch (depth > 3 ? pick(6) : pick(8)) {
      case 0:
        return nullptr;
      case 1:
        return coin();
      case 2:
        // Ranges from -500000 to 499999, so negative numbers are covered too.
        return static_cast<std::int64_t>(pick(1'000'000)) - 500'000;
      case 3:
        // Gives the ten largest unsigned 64-bit values, which do not fit a signed integer and
        // would change if read as signed or as a double.
        return ~std::uint64_t{0} - pick(10);
      case 4:
        // Sevenths seldom have an exact binary form, so the writer must print enough digits to
        // restore the same double. A multiple of seven gives a whole value, such as 14 to 2.0.
        return static_cast<double>(pick(100'000)) / 7.0;
      case 5:
        return text();
      case 6: {
        Json list = Json::array();
        for (std::size_t i = pick(4); i > 0; --i) list.push_back(value(depth + 1));
        return list;
      }
      default: {
        Json object = Json::object();
        // Keys may repeat or be empty. A repeated key overwrites the earlier value, so the object
        // can end up with fewer members than were drawn. The value is evaluated before the key, as
        // C++17 orders assignments.
        for (std::size_t i = pick(4); i > 0; --i) object[text()] = value(depth + 1);
        return object;
      }
    }
  }

  PlanStep step(std::size_t index) {
    PlanStep step;
    step.index = index;
    step.tool = text();
    step.description = text();
    // Starts at depth 0 and may yield a plain value, so args are not always an object.
    step.args = value(0);
    step.scope = guard::kAllScopes[pick(14)];
    step.risk = guard::kAllRisks[pick(4)];
    step.status = kAllStepStatuses[pick(6)];
    if (coin()) step.output_summary = text();
    step.verified = coin();
    if (coin()) step.limitation = text();
    step.artifacts = texts();
    return step;
  }

  std::mt19937_64 rng_;
};

TEST(TaskReportRoundTripTest, GeneratedReportsRoundTripByteForByte) {
  ReportGenerator generator(20240501);
  // Repeating the walk over all statuses gives each of them 40 different reports from the same
  // generator.
  for (int round = 0; round < 40; ++round) {
    for (TaskStatus status : kAllTaskStatuses) {
      const TaskExecutionReport report = generator.next(status);
      const std::string text = serialize_task_report(report);
      auto back = read_task_report(text);
      ASSERT_TRUE(back) << back.error().message() << "\n" << text;
      EXPECT_EQ(*back, report) << text;
      // Stops at the first text that differs, so one fault in the format does not fill the output
      // with every later report.
      ASSERT_EQ(serialize_task_report(*back), text);
    }
  }
}

}  // namespace
}  // namespace tavrix::agent
