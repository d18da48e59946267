// send_command, the task commands and interrupt_all through the dispatcher on a real core: the
// wake and sleep analysis of the real recogniser, the espeak-ng stand-in (which records what it
// is asked to say), the llama-server stand-in for streamed answers, and no desktop entries at
// all, so an "open" step finds nothing to launch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.hpp"
#include "tavrix/base/sqlite.hpp"
#include "tavrix/base/time.hpp"
#include "tavrix/testing/processes.hpp"
#include "tavrix/testing/scoped_env.hpp"

namespace tavrix::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using tavrix::testing::eventually;
using tavrix::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every XDG folder points at one empty folder for the whole program, before GIO reads them.
const struct EmptyDesktop {
  // Runs during static initialisation, before main starts a test. The folder member is built
  // before this body although it is declared below it, so its path is ready; the final 1 replaces
  // values inherited from the shell.
  EmptyDesktop() {
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
      ::setenv(name, dir.path().c_str(), 1);
    }
  }
  // Belongs to a static object, so the folder outlasts the tests that look into it.
  tavrix::testing::TempDir dir;
} kEmptyDesktop;

constexpr std::string_view kStandby =
    "DOVRA TAVRIX entering standby. Say Zto MCQON PRQYAG whenever you need me.";
constexpr std::string_view kGreeting =
    "DOVRA TAVRIX online and listening. What would you like handled?";
const std::vector<std::string> kStandinPieces = {"Hello", " from", " the", " stand-in", " server."};

// A file that cannot be opened reads as an empty text, not as an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Argument keys are in camel case, while the answers checked below use snake case.
Json send_args(std::string_view input, bool speak, std::string_view session = "desktop-main") {
  return {{"sessionId", session}, {"input", input}, {"speakReply", speak}};
}

// Settles like RecordingResponder and notes how many events the sink held at that moment.
class OrderedResponder final : public Responder {
 public:
  explicit OrderedResponder(std::shared_ptr<RecordingSink> sink) : sink_(std::move(sink)) {}
  void resolve(std::string json) override {
    // The count is taken before the inner responder settles. Settling wakes the test's thread,
    // which then reads the count; in the other order it could read the initial 0, or a count that
    // includes later events.
    events_at_answer_ = sink_->events().size();
    inner_.resolve(std::move(json));
  }
  void reject(std::string text) override {
    events_at_answer_ = sink_->events().size();
    inner_.reject(std::move(text));
  }
  CommandAnswer wait() { return inner_.wait(); }
  // Meaningful once wait() has returned an answer; until then it may still be 0.
  [[nodiscard]] std::size_t events_at_answer() const { return events_at_answer_; }

 private:
  std::shared_ptr<RecordingSink> sink_;
  RecordingResponder inner_;
  std::size_t events_at_answer_ = 0;
};

class RequestCommandsTest : public CoreCommandTest {
 protected:
  // send_command's outcome, with the speech latency and the report's times and id left out.
  Json send(std::string_view input, bool speak, std::string_view session = "desktop-main") {
    Json outcome = call_ok("send_command", send_args(input, speak, session).dump());
    // An answer that is no object goes back untouched, so the caller's comparison shows it instead
    // of the key lookups below failing on it.
    if (!outcome.is_object()) return outcome;
    // The latency differs from run to run and would defeat a whole-object comparison with
    // spoken(). A silent turn has null here and nothing to remove.
    if (outcome["spoken_outcome"].is_object()) outcome["spoken_outcome"].erase("latency_ms");
    return outcome;
  }

  // The texts the stand-in voice program was given to say, in the order the speeches started.
  std::vector<std::string> spoken_texts() const {
    std::vector<std::pair<fs::file_time_type, std::string>> found;
    for (const auto& entry : fs::directory_iterator(records_.path())) {
      // One speech leaves two files with the same stem: the .argv file gives the time and the
      // .stdin file the text. Counting one extension keeps a speech from being listed twice.
      if (entry.path().extension() != ".argv") continue;
      fs::path text = entry.path();
      text.replace_extension(".stdin");
      found.emplace_back(entry.last_write_time(), read_text(text));
    }
    // A folder is listed in no particular order. Pairs compare by time first, and by text when two
    // times are equal.
    std::ranges::sort(found);
    std::vector<std::string> texts;
    for (auto& [when, text] : found) texts.push_back(std::move(text));
    return texts;
  }

  static Json spoken(std::string_view text) {
    return {{"spoken", true},
            {"text", text},
            {"voice", "Samantha"},
            {"backend", "DOVRA TAVRIX Natural Speech (" +
                            (fs::path(TAVRIX_STANDINS_DIR) / "espeak-ng").string() + " offline)"}};
  }

  // Builds the core and puts a plaintext language model in its library, so that a chat turn
  // starts the stand-in server on it (with the stand-in knobs of the environment then).
  void install_model() {
    standins::install_llama_server(config_.binaries_dir);
    // The answer is not needed; the call is there so that state_->core() can be used on the next
    // line.
    call_ok("list_tasks");
    const auto& models = state_->core()->models();
    const auto entry = models->find_entry("dovra-tavrix-core");
    // A failed assertion leaves this helper but not the test that called it.
    ASSERT_TRUE(entry);
    const fs::path path = models->plaintext_path(*entry);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(2048, 'w');
  }

  // Also checks that the sink holds chat tokens and nothing else, so an unexpected event fails the
  // calling test. Payloads are JSON strings, and parsing removes their quotes but keeps a leading
  // blank.
  std::vector<std::string> chat_tokens() const {
    std::vector<std::string> tokens;
    for (const Event& event : events_->events()) {
      EXPECT_EQ(event.name, "chat-token");
      tokens.push_back(Json::parse(event.payload).get<std::string>());
    }
    return tokens;
  }

  // Must stay above record_, whose initialiser reads this path. Members are destroyed in reverse,
  // so the variable is restored before the folder goes.
  tavrix::testing::TempDir records_;
  ScopedEnv record_{"TAVRIX_VOICE_RECORD_DIR", records_.path().string()};
  // A speech lasts until it is stopped; keep them short in case one is not.
  ScopedEnv seconds_{"TAVRIX_VOICE_SECONDS", "5"};
};

TEST_F(RequestCommandsTest, SleepAndWakePhrasesAnswerAtOnce) {
  struct Case {
    std::string name;
    std::string input;
    bool speak;
    bool wake;
    bool standby;
    bool awake;
    std::optional<std::string_view> spoken;
  };
  // The rows share one core, so their order matters: the third starts awake because of the second
  // and must end in standby. When an input holds both phrases, both are reported but standby wins,
  // and the standby text is the one spoken.
  const std::vector<Case> cases = {
      {"sleep and wake together", "  Zto MCQON prqyag, dovra tavrix turn off yourself! ", true,
       true, true, false, kStandby},
      {"bare wake, silent", "zto mcqon prqyag ", false, true, false, true, std::nullopt},
      {"sleep, silent", "tavrix turn off", false, false, true, false, std::nullopt},
      {"bare wake, spoken", "ZTO MCQON PRQYAG.", true, true, false, true, kGreeting},
  };
  // Grows along with the rows, because spoken_texts() returns the speeches since the test began,
  // not those of the current row.
  std::vector<std::string> said;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json outcome = send(c.input, c.speak);
    // The input comes back exactly as sent, outer blanks included, when no directive is left to
    // run.
    EXPECT_EQ(outcome, (Json{{"transcript_or_input", c.input},
                             {"wake_triggered", c.wake},
                             {"entered_standby", c.standby},
                             {"active_awake", c.awake},
                             {"task_report", nullptr},
                             {"spoken_outcome", c.spoken ? spoken(*c.spoken) : Json(nullptr)}}));
    EXPECT_EQ(call_ok("get_snapshot")["active_awake"], c.awake);
    if (c.spoken) said.emplace_back(*c.spoken);
    // The voice program writes its record on its own time, perhaps after the answer, so the count
    // is polled before the texts are compared.
    EXPECT_TRUE(eventually([&] { return spoken_texts().size() == said.size(); }));
    EXPECT_EQ(spoken_texts(), said);
  }
  // None of these phrases files a task or streams a token.
  EXPECT_THAT(call_ok("list_tasks"), IsEmpty());
  EXPECT_THAT(events_->events(), IsEmpty());
}

TEST_F(RequestCommandsTest, DirectivesRunWhateverTheAwakeFlag) {
  // After the wake phrase comes the command the recogniser leaves.
  Json woken = send("zto mcqon prqyag open safari", false);
  // The wake phrase is gone from both the transcript and the instruction, so the planner sees a
  // plain "open safari".
  EXPECT_EQ(woken["transcript_or_input"], "open safari");
  EXPECT_EQ(woken["wake_triggered"], true);
  EXPECT_EQ(woken["active_awake"], true);
  EXPECT_EQ(woken["task_report"]["instruction"], "open safari");
  EXPECT_EQ(woken["task_report"]["steps"][0]["tool"], "open_app");
  // Nothing is installed to open it with.
  EXPECT_EQ(woken["task_report"]["status"], "completed_with_warnings");
  EXPECT_EQ(woken["spoken_outcome"], nullptr);

  // In standby a directive without the wake phrase still runs, and the flag stays down.
  send("dovra tavrix turn off yourself", false);
  Json typed = send("  open Mail  ", false);
  // For a directive the outer blanks are dropped: "  open Mail  " becomes "open Mail".
  EXPECT_EQ(typed["transcript_or_input"], "open Mail");
  EXPECT_EQ(typed["wake_triggered"], false);
  EXPECT_EQ(typed["entered_standby"], false);
  EXPECT_EQ(typed["active_awake"], false);
  EXPECT_EQ(typed["task_report"]["instruction"], "open Mail");
  EXPECT_EQ(typed["task_report"]["priority"], "normal");
  EXPECT_EQ(typed["task_report"]["progress_percent"], 100);

  const Json listed = call_ok("list_tasks");
  ASSERT_EQ(listed.size(), 2U);
  // The newest task comes first, and the filed report equals the one in the answer in all its
  // fields.
  EXPECT_EQ(listed[0], typed["task_report"]);
  EXPECT_TRUE(spoken_texts().empty());
}

TEST_F(RequestCommandsTest, StreamedAnswerReachesTheListenersBeforeTheCallAnswers) {
  install_model();
  // The responder looks into the same sink that the dispatcher delivers to, which makes its count
  // comparable with the tokens.
  auto responder = std::make_shared<OrderedResponder>(events_);
  ASSERT_TRUE(dispatcher_.dispatch("send_command", send_args("what is the plan today?", true),
                                   responder, events_));
  const CommandAnswer answer = responder->wait();
  ASSERT_TRUE(answer) << answer.error();
  const Json outcome = Json::parse(*answer);

  EXPECT_EQ(chat_tokens(), kStandinPieces);
  // All five tokens were in the sink when the answer arrived; a token delivered after it would
  // make this number smaller.
  EXPECT_EQ(responder->events_at_answer(), kStandinPieces.size());
  EXPECT_EQ(outcome["task_report"]["assistant_reply"], "Hello from the stand-in server.");
  EXPECT_TRUE(outcome["task_report"]["first_token_ms"].is_number());
  // One chunk only: it is spoken whole.
  EXPECT_TRUE(eventually([&] { return spoken_texts().size() == 1; }));
  EXPECT_THAT(spoken_texts(), ElementsAre("Hello from the stand-in server."));

  // A queued task sends no token to anyone.
  const Json queued = call_ok("enqueue_background_task",
                              R"({"sessionId":"desktop-main","instruction":"what is a queue?"})");
  // The task runs in the background, so its reply is certain to be in the list only after this
  // join.
  ASSERT_TRUE(state_->core()->agent()->join_background_tasks(30s));
  const Json listed = call_ok("list_tasks");
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0]["task_id"], queued["task_id"]);
  EXPECT_EQ(listed[0]["assistant_reply"], "Hello from the stand-in server.");
  // Still the five events of the spoken request: the queued one had the same reply but added none.
  EXPECT_EQ(events_->events().size(), kStandinPieces.size());
}

TEST_F(RequestCommandsTest, OnlyTheFirstTwoChunksOfAReplyAreSpoken) {
  // Four sentences, of which the first two are expected, joined by one blank. The whole reply is
  // generated, but the voice gets the shortened text in a single run.
  ScopedEnv reply{"TAVRIX_STANDIN_REPLY",
                  "The first chunk is long enough. The second chunk is long too! "
                  "A third chunk follows here? And a fourth one is never spoken."};
  install_model();
  const Json outcome = send("explain the chunks", true);
  EXPECT_EQ(outcome["spoken_outcome"],
            spoken("The first chunk is long enough. The second chunk is long too!"));
  EXPECT_TRUE(eventually([&] { return spoken_texts().size() == 1; }));
  EXPECT_THAT(spoken_texts(),
              ElementsAre("The first chunk is long enough. The second chunk is long too!"));
}

TEST_F(RequestCommandsTest, InterruptEndsARunningStreamWithTheTextSoFar) {
  ScopedEnv stall_after{"TAVRIX_STANDIN_STALL_AFTER", "2"};
  ScopedEnv stall{"TAVRIX_STANDIN_STALL_MS", "30000"};
  install_model();
  auto responder = std::make_shared<RecordingResponder>();
  ASSERT_TRUE(dispatcher_.dispatch("send_command", send_args("what is taking so long?", false),
                                   responder, events_));
  // The interrupt must come after both pieces have arrived; sent earlier, it could end the stream
  // with a shorter text than the one expected below.
  ASSERT_TRUE(eventually([&] { return events_->events().size() == 2; }));
  EXPECT_EQ(call("interrupt_all"), "ok true");

  const CommandAnswer answer = responder->wait();
  ASSERT_TRUE(answer) << answer.error();
  const Json outcome = Json::parse(*answer);
  // A stream left to run on would have added the other three pieces. The interrupted request still
  // counts as completed, not as failed or cancelled.
  EXPECT_EQ(outcome["task_report"]["assistant_reply"], "Hello from");
  EXPECT_EQ(outcome["task_report"]["status"], "completed");
  EXPECT_EQ(chat_tokens(), (std::vector<std::string>{"Hello", " from"}));
  // Nothing generated or spoken: still true.
  EXPECT_EQ(call("interrupt_all"), "ok true");
}

TEST_F(RequestCommandsTest, EnqueueReadsThePriorityAndListsNewestFirst) {
  const std::string rejected =
      "error invalid args `priority` for command `enqueue_background_task`: ";
  struct Case {
    std::string args;
    std::string priority;  // empty: rejected
  };
  // A missing priority and a null one both mean normal, while an unknown word or a number is
  // refused. Two of the five rows are refused, which leaves three tasks to find later.
  const std::vector<Case> cases = {
      {R"({"sessionId":"s","instruction":"  open Notes "})", "normal"},
      {R"({"sessionId":"s","instruction":"open Notes","priority":null})", "normal"},
      {R"({"sessionId":"s","instruction":"open Notes","priority":"urgent"})", ""},
      {R"({"sessionId":"s","instruction":"open Notes","priority":1})", ""},
      {R"({"sessionId":"s","instruction":"open Notes","priority":"high"})", "high"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string answer = call("enqueue_background_task", c.args);
    if (c.priority.empty()) {
      EXPECT_THAT(answer, ::testing::StartsWith(rejected));
      continue;
    }
    ASSERT_TRUE(answer.starts_with("ok ")) << answer;
    const Json queued = Json::parse(answer.substr(3));
    EXPECT_EQ(queued["priority"], c.priority);
    EXPECT_EQ(queued["instruction"], "open Notes");
    // The answer describes the task just after it was queued, at 10 percent, without waiting for
    // its run to end.
    EXPECT_EQ(queued["status"], "running");
    EXPECT_EQ(queued["progress_percent"], 10);
    ids.push_back(queued["task_id"]);
  }
  // Each runner files the report its execution made, created when its plan was ready, so the
  // three come in the order their runs got that far.
  ASSERT_TRUE(state_->core()->agent()->join_background_tasks(30s));
  const Json listed = call_ok("list_tasks");
  ASSERT_EQ(listed.size(), 3U);
  std::vector<std::string> listed_ids;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    listed_ids.push_back(listed[i]["task_id"]);
    if (i > 0) {
      // Two tasks may carry the same time, so equal neighbours are accepted. A time that does not
      // parse throws in value() and fails the test.
      EXPECT_GE(base::parse_rfc3339(listed[i - 1]["created_at"].get<std::string>()).value(),
                base::parse_rfc3339(listed[i]["created_at"].get<std::string>()).value());
    }
  }
  // The runs may overtake one another, so the ids are compared as a set and the order is left to
  // the times above.
  EXPECT_THAT(listed_ids, ::testing::UnorderedElementsAreArray(ids));
  EXPECT_THAT(events_->events(), IsEmpty());
}

TEST_F(RequestCommandsTest, HeldTaskIsCancelledOrRejectedWithItsOwnTexts) {
  const Json held = send("write a document and email it", false)["task_report"];
  // The refusal and the cancellation below need a task that is still waiting for its confirmation,
  // so the test stops here if it is not held.
  ASSERT_EQ(held["status"], "awaiting_confirmation");
  const std::string id = held["task_id"];
  const Json rejected = call_ok("resolve_confirmation", Json{{"sessionId", "desktop-main"},
                                                             {"taskId", id},
                                                             {"approve", false},
                                                             {"saveTrustRule", false}}
                                                            .dump());
  EXPECT_EQ(rejected["status"], "rejected");
  EXPECT_EQ(rejected["assistant_reply"],
            "Understood. Cancelled 'email_draft' on 'email_draft' before execution.");

  // The first task is already settled by the rejection, so cancelling needs a newly held one.
  const Json again = send("write a document and email it", false)["task_report"];
  const Json cancelled = call_ok("cancel_task", Json{{"taskId", again["task_id"]}}.dump());
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["pending_confirmation"], nullptr);
  EXPECT_EQ(cancelled["assistant_reply"], "Cancelled 'write a document and email it' immediately.");
  // Cancelling keeps the steps as they were and reports 60 percent, not 100; what changes is the
  // status, the reply and the pending confirmation.
  EXPECT_EQ(cancelled["steps"], again["steps"]);
  EXPECT_EQ(cancelled["progress_percent"], 60);

  EXPECT_EQ(call("cancel_task", R"({"taskId":"nope"})"), "error Agent error: Task not found: nope");
  // Not wrapped in "Agent error: ".
  EXPECT_EQ(call("resolve_confirmation",
                 R"({"sessionId":"s","taskId":"nope","approve":true,"saveTrustRule":false})"),
            "error Task not found: nope");
}

TEST_F(RequestCommandsTest, FailedRequestRejectsWithTheAgentErrorAroundTheStoreError) {
  // Makes the core create its database first, so that the table named by the trigger exists when
  // the second connection opens the file.
  call_ok("list_tasks");
  auto db = base::Database::open(config_.data_dir / "tavrix_memory.sqlite");
  ASSERT_TRUE(db);
  // From here on an insert into the turns table aborts, which makes the request fail inside the
  // store while the rest of the core works normally.
  ASSERT_TRUE(
      db->exec("CREATE TRIGGER refuse BEFORE INSERT ON conversation_turns BEGIN "
               "SELECT RAISE(ABORT, 'turns refused'); END"));
  EXPECT_THAT(call("send_command", send_args("open Safari", true).dump()),
              ::testing::StartsWith("error Agent error: Memory error: "));
  // Speech was asked for, yet a failed request says nothing and leaves no task in the list.
  EXPECT_TRUE(spoken_texts().empty());
  EXPECT_THAT(call_ok("list_tasks"), IsEmpty());
}

}  // namespace
}  // namespace tavrix::desktop::testing
