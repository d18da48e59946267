// One chat turn end to end: an agent on real stores in a temporary folder, plaintext model files
// in its model library, and the stand-in inference server started by the engine on a free
// loopback port. The stand-in records every completion request body; the token sink records
// what would reach the window.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chat_routing.hpp"
#include "tavrix/agent/chat_turn.hpp"
#include "tavrix/agent/keyword_planner.hpp"
#include "tavrix/agent/plan_steps.hpp"
#include "tavrix/agent/tavrix_agent.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/vendor.hpp"
#include "tavrix/standins/foreign_server.hpp"
#include "tavrix/standins/llama_server.hpp"
#include "tavrix/testing/raw_http_server.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

// TurnOptions falls back to this text, and the turn copies the memory context into its prompts
// unchanged, so the request bodies compared below contain it word for word.
constexpr std::string_view kNoMemories = "No prior stored memories.";
// The answer a turn gives when no model could reply. It reaches the sink as a single piece and is
// also the text of the one respond_only step.
constexpr std::string_view kNoModelAnswer =
    "DOVRA TAVRIX's local language model is not active yet. Open Model Manager to activate "
    "DOVRA TAVRIX CORE or NANO, or ask me directly to open an app, organize files, or run a "
    "research task.";
// The routing note of a turn that finds no model in the library. It speaks of the library and not
// of the server: a server that is already running still answers under this note.
constexpr std::string_view kNoModelNote =
    "No installed DOVRA TAVRIX LLM model found in local vault.";
// Must equal the pieces below joined together, because the tests compare the streamed events with
// the pieces and the final reply with this text.
constexpr std::string_view kStandinReply = "Hello from the stand-in server.";
// The blanks belong to the pieces: "Hello" and " from" join to "Hello from" with nothing added
// between them.
const std::vector<std::string> kStandinPieces = {"Hello", " from", " the", " stand-in", " server."};

// A model file as the library installs it (large enough to count).
const std::string kWeights(2048, 'w');
// The built-in catalogue with the digest of kWeights on every row, so a test can seal a model.
std::vector<brain::ModelCatalogEntry> sealable_catalogue() {
  // Works on a copy of the built-in rows. The model manager gets this function as its catalogue,
  // so every id of the built-in list can be installed with the same weights.
  std::vector<brain::ModelCatalogEntry> rows = brain::builtin_model_catalog();
  for (brain::ModelCatalogEntry& row : rows)
    row.expected_sha256 = base::sha256_hex(base::as_bytes(kWeights));
  // The digest covers the exact bytes of kWeights. A test that writes other bytes to a model's
  // path gets a file that no longer matches its row.
  return rows;
}

// What a test may vary about one turn. The defaults describe the first request of a session:
// offline, no earlier turns and no recalled memory, which is the state in which the reply cache
// may be used.
struct TurnOptions {
  base::OperatingMode mode = base::OperatingMode::Offline;
  std::string memory_context{kNoMemories};
  std::vector<memory::ConversationTurn> recent{};
  bool personal = false;
  bool with_sink = true;
};

// The result of one turn beside what the sink heard during it, so a test can check that a text was
// both returned and shown, or returned without being shown.
struct Turn {
  BrainTurnOutcome outcome;
  std::vector<std::string> events;
};

// The role is stored as given, with no check or change of case. The history test relies on this to
// pass roles such as "Assistant" and "system".
memory::ConversationTurn turn_of(std::string role, std::string content) {
  memory::ConversationTurn turn;
  turn.session_id = "s1";
  turn.role = std::move(role);
  turn.content = std::move(content);
  return turn;
}

// The expected form of a plain answer: one step at index 0 whose reply argument is the text
// itself. It is built with build_plan_step, so the fields that function derives match as well.
PlanStep answer_step(std::string_view description, std::string_view text) {
  return build_plan_step(0, "respond_only", std::string(description),
                         Json{{"reply", std::string(text)}});
}

// Each test gets its own folder, port, stores and engine. The agent shares memory_, models_ and
// engine_ with the fixture, so a test can change a preference, install a file or stop the server
// between two turns and the next turn sees it.
class ChatTurnTest : public ::testing::Test {
 protected:
  // The setup uses EXPECT because the fatal ASSERT macros return from the function, which a
  // constructor does not allow.
  ChatTurnTest() {
    env_.set("TAVRIX_STANDIN_RECORD", requests_.string());
    env_.set("TAVRIX_STANDIN_LAUNCH_RECORD", launches_.string());
    auto opened = memory::TavrixMemory::open(dir_ / "tavrix_memory.sqlite", dir_ / "memory.key");
    EXPECT_TRUE(opened) << opened.error().message();
    memory_ = std::make_shared<memory::TavrixMemory>(std::move(*opened));
    auto guard = guard::TavrixGuard::open(dir_.path());
    EXPECT_TRUE(guard) << guard.error().message();
    auto pair = connect::Ed25519Keypair::generate();
    EXPECT_TRUE(pair);

    // A fixed profile in place of the real machine's, so that the thread count on the server's
    // command line can be predicted.
    brain::HardwareProfile hardware;
    hardware.os = "linux";
    hardware.total_ram_mb = 16384;
    hardware.recommended_threads = 3;  // the turn's server starts use it; start_server uses 2
    hardware.inference_config =
        brain::RuntimeInferenceConfig::calibrate(16384, 2, "linux", "x86_64");
    // The empty timeouts leave that option at its defaults. The catalogue is passed as a function,
    // not as a list of rows.
    models_ = std::make_shared<brain::ModelManager>(
        dir_ / "models", brain::ModelManagerOptions{.catalog = sealable_catalogue, .timeouts = {}});
    standins::install_llama_server(binaries_);
    // The engine keeps to port_ for the whole test, so a program that takes this port first keeps
    // the engine's server from having it.
    engine_ = std::make_shared<brain::LlamaCppEngine>(
        binaries_, port_, hardware.inference_config,
        brain::LlamaCppEngineOptions{.probes = {1000, 20ms}});
    // No server runs yet at this point. A test either calls start_server or leaves the start to
    // the turn.
    agent_ = std::make_unique<TavrixAgent>(
        *guard, memory_, engine_, models_,
        std::make_shared<hands::DeviceHands>(dir_ / "output", std::nullopt),
        std::make_shared<web::WebResearchEngine>(),
        std::make_shared<connect::TavrixConnectNode>(std::move(*pair)), hardware);
  }

  // The model's weights as a plaintext file in the library (large enough to count).
  fs::path install(std::string_view id) const {
    // The id must be in the catalogue: the entry is dereferenced right after a check that reports
    // a failure but does not stop.
    const auto entry = models_->find_entry(id);
    EXPECT_TRUE(entry) << id;
    const fs::path path = models_->plaintext_path(*entry);
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the path is handed to a server.
    std::ofstream(path, std::ios::binary) << kWeights;
    return path;
  }

  // Starts the stand-in on the model (installed first) with the knobs of the environment now.
  void start_server(std::string_view id) const {
    // Two threads here against three in the hardware profile: the --threads value of a recorded
    // launch tells whether the fixture or the turn started that server.
    const auto started = engine_->start_runtime_server(id, install(id), 2, std::nullopt);
    // A fatal failure leaves this helper but not the test that called it, so a failed start shows
    // up here first and then in the checks that follow.
    ASSERT_TRUE(started) << started.error().message();
  }

  // Runs one turn to its end on the calling thread and returns the outcome with the pieces in the
  // order of their arrival.
  Turn turn(std::string_view request, const TurnOptions& options = {}) const {
    Turn out;
    std::mutex mutex;
    // The lambda refers to the locals of this call, so the sink is valid only until run_brain_turn
    // returns. The lock lets pieces arrive on a thread other than the caller's.
    const ChatTokenSink sink = [&](std::string_view text) {
      const std::lock_guard lock(mutex);
      out.events.emplace_back(text);
    };
    // The field order follows the declaration of BrainTurnInput, as designated initializers
    // require.
    const BrainTurnInput input{.request = request,
                               .memory_context = options.memory_context,
                               .recent_turns = options.recent,
                               .mode = options.mode,
                               .has_personal_context = options.personal};
    // Without a sink the turn gets an empty one. With a sink it gets a copy, which still writes to
    // out because the lambda captured by reference.
    out.outcome = agent_->run_brain_turn(input, options.with_sink ? sink : ChatTokenSink());
    return out;
  }

  // The completion request bodies the stand-ins received, oldest first.
  std::vector<std::string> requests() const { return standins::read_lines(requests_); }
  // Parses the records anew at each call. The result is a temporary, so callers copy the part they
  // need out of it in the same statement.
  std::vector<Json> request_json() const {
    std::vector<Json> out;
    for (const std::string& line : requests()) out.push_back(Json::parse(line));
    return out;
  }
  // One entry for each server process started, oldest first. The size of this list is how the
  // tests tell a reused server from a restarted one.
  std::vector<Json> launches() const {
    std::vector<Json> out;
    for (const std::string& line : standins::read_lines(launches_)) {
      out.push_back(Json::parse(line));
    }
    return out;
  }
  // The value after `option` on a recorded launch's command line.
  static std::string launch_option(const Json& launch, std::string_view option) {
    // Looks at neighbouring pairs and returns the first match: in ["x", "--threads", "3"] the
    // option "--threads" at index 1 gives "3".
    const Json& argv = launch["argv"];
    // Written as i + 1 < size, not i < size - 1, because the size is unsigned and the subtraction
    // would wrap round on an empty list. An option in last place has no value and is not found.
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == option) return argv[i + 1].get<std::string>();
    }
    // A text no option value would equal, so a missing option fails the caller's comparison and is
    // readable in the message.
    return "(missing)";
  }
  // A plain completion reply carrying `content`, for the reply-body knob.
  void set_reply_content(std::string_view content) const {
    std::ofstream(reply_body_, std::ios::binary) << base::dump_compact(
        Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})}});
  }

  // Must stay the first member. The paths below are built from it, and members are destroyed in
  // reverse order, so the agent, the engine and the stores are gone before the folder is.
  tavrix::testing::TempDir dir_;
  fs::path binaries_ = dir_ / "bin";
  fs::path requests_ = dir_ / "requests.jsonl";
  fs::path launches_ = dir_ / "launches.jsonl";
  fs::path reply_body_ = dir_ / "reply.json";
  // Chosen once and kept, so that the engine and the foreign program of one test meet on the same
  // port.
  std::uint16_t port_ = standins::free_loopback_port();
  // Knobs set here hold for every server the test starts. For a knob that should touch one server
  // only, tests use a second ScopedEnv in a block of its own around start_server.
  standins::ScopedEnv env_;
  std::shared_ptr<memory::TavrixMemory> memory_;
  std::shared_ptr<brain::ModelManager> models_;
  // Declared after env_ and dir_, so it is destroyed before the environment and the folder its
  // server was started with.
  std::shared_ptr<brain::LlamaCppEngine> engine_;
  std::unique_ptr<TavrixAgent> agent_;
};

// The keyword plan must come through a turn unchanged whether or not a server is healthy; what
// differs is the planning source and the routing note.
TEST_F(ChatTurnTest, KeywordPlanWithTheServerDownAndUp) {
  // The expected steps come from the planner itself, so this test shows that the turn keeps the
  // plan, not what the plan contains.
  const auto planned = deterministic_intent_plan("organize my desktop", NetworkAccess::Denied);
  ASSERT_TRUE(planned);

  // No model installed: no server to start, the plan stands as the keywords made it.
  const Turn down = turn("organize my desktop");
  // Compares the whole outcome, so a reply or a first-token time appearing on a keyword plan would
  // fail here too.
  EXPECT_EQ(down.outcome,
            (BrainTurnOutcome{.planning_source = "DOVRA TAVRIX Structured Planner (Offline Ready)",
                              .steps = *planned,
                              .assistant_reply = std::nullopt,
                              .first_token_ms = std::nullopt,
                              .routing_note = std::string(kNoModelNote)}));
  EXPECT_TRUE(down.events.empty());
  EXPECT_TRUE(launches().empty());

  // With a model installed the turn itself starts the server on it.
  install("dovra-tavrix-core");
  // The source changes to the hybrid name because the server is now healthy, although the model
  // adds nothing to this plan.
  const Turn up = turn("organize my desktop");
  EXPECT_EQ(up.outcome.planning_source, "DOVRA TAVRIX Unified Hybrid Planner");
  EXPECT_EQ(up.outcome.steps, *planned);
  EXPECT_EQ(up.outcome.assistant_reply, std::nullopt);
  EXPECT_EQ(up.outcome.first_token_ms, std::nullopt);
  EXPECT_TRUE(up.outcome.routing_note.starts_with("Selected dovra-tavrix-core for "))
      << up.outcome.routing_note;
  EXPECT_TRUE(up.events.empty());
  // The turn started a server but sent it no completion: a keyword plan without a mail draft has
  // nothing for the model to write.
  EXPECT_EQ(launches().size(), 1U);
  EXPECT_EQ(engine_->active_model_id(), "dovra-tavrix-core");
  EXPECT_TRUE(requests().empty());
}

// The mode of the turn decides the planner's network access, so the same words can give a
// different plan offline and online.
TEST_F(ChatTurnTest, TheKeywordPlanPlansNetworkStepsOutsideOfflineModeOnly) {
  const std::string request = "open chrome and search for rain gauges";
  struct Case {
    base::OperatingMode mode;
    NetworkAccess network;
  };
  // Covers the three modes with the access each one must lead to. P2P counts as allowed, like
  // Online.
  const std::vector<Case> cases = {{base::OperatingMode::Offline, NetworkAccess::Denied},
                                   {base::OperatingMode::Online, NetworkAccess::Allowed},
                                   {base::OperatingMode::P2P, NetworkAccess::Allowed}};
  for (const Case& c : cases) {
    const auto planned = deterministic_intent_plan(request, c.network);
    ASSERT_TRUE(planned);
    const Turn result = turn(request, {.mode = c.mode});
    // No model is installed in this test, so the source stays that of the planner alone in every
    // mode, and network access has no bearing on it.
    EXPECT_EQ(result.outcome.planning_source, "DOVRA TAVRIX Structured Planner (Offline Ready)");
    EXPECT_EQ(result.outcome.steps, *planned) << base::operating_mode_name(c.mode);
  }
}

// A mail request is recognised by keywords, and the model is then asked for the missing body of
// the draft step alone.
TEST_F(ChatTurnTest, AKeywordMailPlanGetsAModelWrittenBody) {
  // Blanks at both ends and a line break inside: the ends must be trimmed and the break kept.
  env_.set("TAVRIX_STANDIN_REPLY", "  Hi team,\nthe figures are in. ");
  start_server("dovra-tavrix-core");

  const Turn result = turn("check my email");
  EXPECT_EQ(result.outcome.planning_source, "DOVRA TAVRIX Unified Hybrid Planner");
  ASSERT_EQ(result.outcome.steps.size(), 2U);
  EXPECT_EQ(result.outcome.steps[0].tool, "read_emails");
  // The keywords name no recipient, so "to" stays empty. The model's text goes into the body and
  // leaves the other arguments alone.
  EXPECT_EQ(result.outcome.steps[1].args, (Json{{"to", ""},
                                                {"subject", "Re: Important Update"},
                                                {"body", "Hi team,\nthe figures are in."}}));
  // A drafted body is part of the plan, not an answer to the user, so none of it goes to the sink.
  EXPECT_TRUE(result.events.empty());
  // The body is compared as text, which also pins the key order and the number format. The
  // temperature is a float widened to double, which is why 0.3 is written as 0.30000001192092896.
  EXPECT_EQ(
      requests(),
      std::vector<std::string>{
          R"({"max_tokens":250,"messages":[{"content":"You draft clean emails.","role":"system"},)"
          R"({"content":"Draft a concise, professional email body for this request: )"
          R"(\"check my email\"\nContext:\nNo prior stored memories.\nOutput ONLY the email )"
          R"(body text.","role":"user"}],"stream":false,"temperature":0.30000001192092896})"});
}

// A body counts as missing when it is shorter than 12 bytes after trimming, is not a string, or is
// not there. Steps of other tools are left alone.
TEST_F(ChatTurnTest, EmailBodiesAreWrittenOnlyWhereMissingOrShort) {
  env_.set("TAVRIX_STANDIN_REPLY_BODY", reply_body_.string());
  set_reply_content("  Dear Ana,\nsee the notes.  ");
  start_server("dovra-tavrix-core");

  const auto draft = [](Json args) {
    return build_plan_step(0, "email_draft", "Draft", std::move(args));
  };
  // The first body is 14 bytes long as written but 11 once trimmed, so a length taken before
  // trimming would wrongly keep it. The last step has an empty body too, but belongs to another
  // tool.
  const std::vector<PlanStep> plan = {
      draft(Json{{"to", "ana@example.org"}, {"body", " \t12345678901\n"}}),  // 11 bytes trimmed
      draft(Json{{"body", "123456789012"}}),                                 // 12 bytes
      draft(Json{{"to", "ana@example.org"}}),                                // no body
      draft(nullptr),                                                        // no args at all
      draft(Json{{"body", 42}}),                                             // not a string
      draft(Json::array({"x"})),                                             // cannot take a body
      build_plan_step(1, "create_document", "Doc", Json{{"body", ""}}),
  };
  const std::string body = "Dear Ana,\nsee the notes.";
  // Steps 1, 5 and 6 stay as copied from the plan: long enough, an array that has no place for a
  // body, and not an email draft.
  std::vector<PlanStep> expected = plan;
  expected[0].args["body"] = body;
  expected[2].args["body"] = body;
  // Null arguments become an object that holds just the body, where the other steps keep their
  // existing keys beside it.
  expected[3].args = Json{{"body", body}};
  expected[4].args["body"] = body;

  EXPECT_EQ(agent_->draft_email_bodies(plan, "mail Ana", "- [fact] Ana is my editor"), expected);
  const std::vector<Json> sent = request_json();
  ASSERT_EQ(sent.size(), 4U);  // one call per short body, none for the array
  // The request and the memory context go into the prompt as given. Compared for the first call
  // only.
  EXPECT_EQ(sent[0]["messages"][1]["content"],
            "Draft a concise, professional email body for this request: \"mail Ana\"\n"
            "Context:\n- [fact] Ana is my editor\nOutput ONLY the email body text.");

  // A blank answer leaves every step as it was.
  set_reply_content(" \n ");
  EXPECT_EQ(agent_->draft_email_bodies(plan, "mail Ana", kNoMemories), plan);
  // The four short bodies are asked for again, 4 + 4 = 8, since a blank answer is found out only
  // after the call.
  EXPECT_EQ(requests().size(), 8U);

  // With the engine down nothing is asked and nothing changes.
  engine_->stop_runtime_server();
  EXPECT_EQ(agent_->draft_email_bodies(plan, "mail Ana", kNoMemories), plan);
  EXPECT_EQ(requests().size(), 8U);
}

// Follows one reply through its life: streamed by the model, stored under a normalised key, then
// served for a differently typed request and finally without a server.
TEST_F(ChatTurnTest, AConversationalFirstRequestStreamsAndIsServedFromTheCacheAfter) {
  start_server("dovra-tavrix-core");

  const Turn first = turn("what is a haiku?");
  EXPECT_EQ(first.events, kStandinPieces);
  EXPECT_EQ(first.outcome.planning_source, "DOVRA TAVRIX BRAIN (dovra-tavrix-core)");
  EXPECT_EQ(first.outcome.steps,
            std::vector<PlanStep>{answer_step(
                "Responded via DOVRA TAVRIX Unified Brain (streaming)", kStandinReply)});
  EXPECT_EQ(first.outcome.assistant_reply, kStandinReply);
  EXPECT_TRUE(first.outcome.first_token_ms.has_value());
  // start_server had the model loaded before the turn, so the route keeps it and says so in place
  // of a "Selected" note.
  EXPECT_TRUE(first.outcome.routing_note.starts_with("Reusing already-loaded dovra-tavrix-core"))
      << first.outcome.routing_note;
  const std::string website(base::kVendorWebsiteOrigin);
  // Pins the full conversational request: 360 tokens, streaming on, and 0.35 as a float widened to
  // double. A change to the prompt's wording must be made here as well.
  EXPECT_EQ(
      requests(),
      std::vector<std::string>{
          R"({"max_tokens":360,"messages":[{"content":"You are DOVRA TAVRIX, the intelligent )"
          R"(personal AI assistant built by BRIMVALE PLATFORMS ()" +
          website +
          R"().\nCommunication style:\n- Speak naturally like a sharp, calm, loyal human personal )"
          "assistant \xE2\x80\x94 warm, witty when appropriate, crisp, and direct."
          R"(\n- Never repeatedly introduce yourself, never repeat the user's question back to )"
          R"(them, and avoid robotic filler or unnecessary long essays.\n- If something is )"
          R"(uncertain or unavailable offline, admit it honestly rather than inventing facts.\n)"
          R"(- Ask a brief clarifying question only when genuinely necessary.\n- Tone adaptation )"
          R"(for this turn: Respond naturally, concisely, and directly like a trusted personal )"
          R"(assistant.\nCurrent operating mode: OFFLINE (100% local hardware; no internet).\n)"
          R"(User memory & learned preferences:\nNo prior stored memories.","role":"system"},)"
          R"({"content":"what is a haiku?","role":"user"}],"stream":true,)"
          R"("temperature":0.3499999940395355})"});
  // The key is the mode, two colons and the request in lower case with each run of blanks made
  // one. The stored entry names the model that wrote it.
  EXPECT_EQ(agent_->reply_cache().get("offline::what is a haiku?"),
            (brain::CachedReplyHit{std::string(kStandinReply), "dovra-tavrix-core"}));

  // The first request of another session, in other letters and blanks: the cache answers.
  const Turn again = turn("WHAT is a   Haiku?");
  // A cached reply comes as one piece, not as the five pieces it was first streamed in.
  EXPECT_EQ(again.events, std::vector<std::string>{std::string(kStandinReply)});
  EXPECT_EQ(again.outcome,
            (BrainTurnOutcome{
                .planning_source = "DOVRA TAVRIX BRAIN (dovra-tavrix-core, cached)",
                .steps = {answer_step("Served from DOVRA TAVRIX safe local cache", kStandinReply)},
                .assistant_reply = std::string(kStandinReply),
                .first_token_ms = 1,
                .routing_note = first.outcome.routing_note}));
  EXPECT_EQ(requests().size(), 1U);

  // The cache comes before the health gate: no server is needed for a cached answer.
  engine_->stop_runtime_server();
  // Stopping the server is not enough: the turn would start it again from the installed weights.
  // With the file gone, the cache is the one source left for this answer.
  fs::remove(models_->plaintext_path(*models_->find_entry("dovra-tavrix-core")));
  const Turn offline = turn("what is a haiku?");
  EXPECT_EQ(offline.outcome.planning_source, "DOVRA TAVRIX BRAIN (dovra-tavrix-core, cached)");
  EXPECT_EQ(offline.outcome.routing_note, kNoModelNote);
  EXPECT_EQ(offline.events, std::vector<std::string>{std::string(kStandinReply)});
}

// A turn that must not use the cache has to leave it alone both ways: it neither reads an entry
// for its key nor replaces it with the new reply.
TEST_F(ChatTurnTest, TheCacheIsLeftAloneUnlessSafeFirstRequest) {
  start_server("dovra-tavrix-core");
  struct Case {
    std::string name;
    std::string request;
    TurnOptions options;
    std::string key;  // holds a stale answer before the turn, and still after it
  };
  // Each case breaks one condition of a cacheable request: earlier turns in the session, personal
  // memory in the context, or words whose answer changes with time.
  const std::vector<Case> cases = {
      {"second request of a session",
       "what is a haiku?",
       {.recent = {turn_of("user", "hello")}},
       "offline::what is a haiku?"},
      {"a recalled memory",
       "what is a haiku?",
       {.memory_context = "- [fact] likes haiku", .personal = true},
       "offline::what is a haiku?"},
      {"a time-dependent word",
       "what is the time in tokyo?",
       {},
       "offline::what is the time in tokyo?"},
  };
  for (const Case& c : cases) {
    agent_->reply_cache().put(c.key, "stale", "dovra-tavrix-smart");
    // The record file grows over all cases, so each one is measured from the count before its
    // turn.
    const std::size_t sent = requests().size();
    const Turn result = turn(c.request, c.options);
    EXPECT_EQ(result.events, kStandinPieces) << c.name;
    EXPECT_EQ(result.outcome.assistant_reply, kStandinReply) << c.name;
    EXPECT_EQ(requests().size(), sent + 1) << c.name;
    EXPECT_EQ(agent_->reply_cache().get(c.key),
              (brain::CachedReplyHit{"stale", "dovra-tavrix-smart"}))
        << c.name;
  }

  // Another mode has keys of its own: an offline answer does not serve an online request.
  const Turn online = turn("what is a haiku?", {.mode = base::OperatingMode::Online});
  EXPECT_EQ(online.events, kStandinPieces);
  EXPECT_EQ(agent_->reply_cache().get("online::what is a haiku?"),
            (brain::CachedReplyHit{std::string(kStandinReply), "dovra-tavrix-core"}));
}

// Requests that match no keywords and are not conversational go to the model without streaming,
// and the form of its text decides between a plan, an answer and the fallback.
TEST_F(ChatTurnTest, OtherRequestsGetAModelWrittenPlanOrAnswer) {
  env_.set("TAVRIX_STANDIN_REPLY_BODY", reply_body_.string());
  start_server("dovra-tavrix-core");
  const std::string source = "DOVRA TAVRIX BRAIN (dovra-tavrix-core)";
  const std::string direct = "Responded directly using DOVRA TAVRIX Brain";
  struct Case {
    std::string name;
    std::string model_text;
    std::string planning_source;
    std::vector<PlanStep> steps;
    std::optional<std::string> reply;
    std::vector<std::string> events;
  };
  // JSON with steps becomes the plan, with the summary as reply unless it is blank. JSON without
  // steps gives its summary as the answer, other text is trimmed and used as the answer, and blank
  // text leads to the fallback.
  const std::vector<Case> cases = {
      {"a plan with a summary",
       R"({"summary":"A rain haiku","steps":[{"tool":"respond_only","description":"Share it",)"
       R"("args":{"reply":"Soft rain"}}]})",
       source,
       {build_plan_step(0, "respond_only", "Share it", Json{{"reply", "Soft rain"}})},
       "A rain haiku",
       {}},
      {"a plan with a blank summary",
       R"({"summary":"  ","steps":[{"tool":"web_search","description":"Look","args":null},)"
       R"({"tool":"respond_only","description":"Say","args":{"reply":"x"}}]})",
       source,
       {build_plan_step(0, "web_search", "Look", nullptr),
        build_plan_step(1, "respond_only", "Say", Json{{"reply", "x"}})},
       std::nullopt,
       {}},
      {"plain text",
       "  Soft rain on the roof\n",
       source,
       {answer_step(direct, "Soft rain on the roof")},
       "Soft rain on the roof",
       {"Soft rain on the roof"}},
      {"a plan without steps",
       R"({"summary":"Rain falls softly.","steps":[]})",
       source,
       {answer_step(direct, "Rain falls softly.")},
       "Rain falls softly.",
       {"Rain falls softly."}},
      {"a blank answer",
       " \n",
       "DOVRA TAVRIX AGENT (No Active LLM)",
       {answer_step("Inform user of local model runtime status", kNoModelAnswer)},
       std::string(kNoModelAnswer),
       {std::string(kNoModelAnswer)}},
  };
  for (const Case& c : cases) {
    // Replaces the reply file between turns; the server started above serves each new text.
    set_reply_content(c.model_text);
    const Turn result = turn("write a haiku about rain");
    EXPECT_EQ(result.outcome.planning_source, c.planning_source) << c.name;
    EXPECT_EQ(result.outcome.steps, c.steps) << c.name;
    EXPECT_EQ(result.outcome.assistant_reply, c.reply) << c.name;
    // The first-token time belongs to streamed replies, and these come whole, even where the text
    // is then passed to the sink in one piece.
    EXPECT_EQ(result.outcome.first_token_ms, std::nullopt) << c.name;
    // A plan sends nothing to the sink, not even its summary. Of these five cases, the three that
    // end as an answer send one piece.
    EXPECT_EQ(result.events, c.events) << c.name;
  }
  // Checks both ends of each body: 420 tokens and the planning prompt in front, then the request
  // and streaming off, with 0.2 as a float widened to double.
  for (const std::string& body : requests()) {
    EXPECT_TRUE(body.starts_with(R"({"max_tokens":420,"messages":[{"content":"You are DOVRA )"))
        << body;
    EXPECT_TRUE(body.ends_with(R"({"content":"write a haiku about rain","role":"user"}],)"
                               R"("stream":false,"temperature":0.20000000298023224})"))
        << body;
  }
  // One completion for each case: a blank or a stepless answer is not asked for again.
  EXPECT_EQ(requests().size(), cases.size());
}

TEST_F(ChatTurnTest, PromptsCarryTheModeToneAndMemoryWordForWord) {
  start_server("dovra-tavrix-core");
  const std::string memory = "- [fact] likes tea\n- [preference] short answers";
  // Builds the expected planning prompt from a mode label. It reads memory by reference, so the
  // same text serves as input and as expectation.
  const auto planning = [&](std::string_view label) {
    return "You are DOVRA TAVRIX, the unified personal AI assistant created by BRIMVALE "
           "PLATFORMS.\nCurrent mode: " +
           std::string(label) + ".\nKnown user memory & learned preferences:\n" + memory +
           "\n\nAvailable tools:\n"
           R"(- open_app: {"app": "Google Chrome|WhatsApp|Mail|Notes|Finder|Terminal"})"
           "\n"
           R"(- whatsapp_prepare: {"recipient": "...", "message": "...", "confirm_send": true|false})"
           "\n"
           R"(- read_emails: {"max_count": 5})"
           "\n"
           R"(- email_draft: {"to": "...", "subject": "...", "body": "..."})"
           "\n"
           R"(- web_search: {"query": "..."})"
           "\n"
           R"(- research_suppliers: {"query": "..."})"
           "\n"
           R"(- organize_directory: {"path": "~/Desktop", "dry_run": true|false})"
           "\n"
           R"(- create_document: {"filename": "report.md", "title": "...", "content": "..."})"
           "\n"
           R"(- memory_remember: {"category": "fact", "tags": "...", "content": "..."})"
           "\n"
           R"(- respond_only: {"reply": "..."})"
           "\n\n"
           R"(Respond ONLY with compact valid JSON: {"summary":"short natural explanation",)"
           R"("steps":[{"tool":"...","description":"...","args":{...}}]}.)";
  };
  struct Case {
    base::OperatingMode mode;
    std::string label;
  };
  // The label names the mode to the model. The same three texts stand in the planning and in the
  // conversational prompt.
  const std::vector<Case> cases = {
      {base::OperatingMode::Offline, "OFFLINE (100% local hardware; no internet)"},
      {base::OperatingMode::Online, "ONLINE (local hardware + direct web research)"},
      {base::OperatingMode::P2P, "P2P (local hardware + encrypted peer mesh)"},
  };
  for (const Case& c : cases) {
    (void)turn("write a haiku about rain", {.mode = c.mode, .memory_context = memory});
    // Message 0 is the system prompt, and back() picks the request of the turn just run.
    EXPECT_EQ(request_json().back()["messages"][0]["content"], planning(c.label)) << c.label;
  }

  (void)turn("quickly, what is a haiku?",
             {.mode = base::OperatingMode::P2P, .memory_context = memory, .personal = true});
  // "quickly" changes one line, the tone adaptation, against the prompt of the plain haiku
  // question. The rest shows that mode and memory enter the conversational prompt as they do the
  // planning one.
  EXPECT_EQ(request_json().back()["messages"][0]["content"],
            "You are DOVRA TAVRIX, the intelligent personal AI assistant built by BRIMVALE "
            "PLATFORMS (" +
                std::string(base::kVendorWebsiteOrigin) +
                ").\nCommunication style:\n"
                "- Speak naturally like a sharp, calm, loyal human personal assistant \u2014 warm, "
                "witty when appropriate, crisp, and direct.\n"
                "- Never repeatedly introduce yourself, never repeat the user's question back to "
                "them, and avoid robotic filler or unnecessary long essays.\n"
                "- If something is uncertain or unavailable offline, admit it honestly rather "
                "than inventing facts.\n"
                "- Ask a brief clarifying question only when genuinely necessary.\n"
                "- Tone adaptation for this turn: User seems pressed for time \u2014 give the "
                "answer or action immediately in 1\u20132 crisp sentences.\n"
                "Current operating mode: P2P (local hardware + encrypted peer mesh).\n"
                "User memory & learned preferences:\n" +
                memory);
}

// Covers three rules for the history at once: how many turns are sent, how long each may be, and
// which roles are kept.
TEST_F(ChatTurnTest, TheLastSixTurnsGoToTheModelCutTo400Characters) {
  start_server("dovra-tavrix-core");
  std::string long_text;
  // A two-byte letter tells characters from bytes: a cut at 400 bytes would leave 200 of them,
  // where 400 are expected.
  for (int i = 0; i < 1000; ++i) long_text += "\xC3\xA9";  // 1000 characters, 2000 bytes
  // Eight turns, so t0 and t1 must fall away and the six from t2 on remain. Recent turns are given
  // oldest first.
  const std::vector<memory::ConversationTurn> recent = {
      turn_of("user", "t0"),        turn_of("assistant", "t1"), turn_of("Assistant", "t2"),
      turn_of("system", long_text), turn_of("user", "t4"),      turn_of("assistant", "t5"),
      turn_of("user", "t6"),        turn_of("assistant", "t7"),
  };
  (void)turn("what next?", {.recent = recent});

  std::string cut;
  for (int i = 0; i < 400; ++i) cut += "\xC3\xA9";
  // Copied, not referenced: the vector that request_json returns is gone at the end of this
  // statement.
  const Json messages = request_json().back()["messages"];
  // Only the exact role "assistant" is kept. "Assistant" with a capital and "system" both become
  // "user", so stored history cannot speak as the system.
  const Json expected = Json::array({
      Json{{"content", "t2"}, {"role", "user"}},
      Json{{"content", cut}, {"role", "user"}},
      Json{{"content", "t4"}, {"role", "user"}},
      Json{{"content", "t5"}, {"role", "assistant"}},
      Json{{"content", "t6"}, {"role", "user"}},
      Json{{"content", "t7"}, {"role", "assistant"}},
      Json{{"content", "what next?"}, {"role", "user"}},
  });
  // One system prompt, six turns and the new request make 8. The check is fatal because the next
  // line steps past the first message.
  ASSERT_EQ(messages.size(), 8U);
  // Leaves out the system prompt, which other tests cover, and compares the rest in order.
  EXPECT_EQ(Json(std::vector<Json>(messages.begin() + 1, messages.end())), expected);
}

// A stream that fails is not retried and its partial text is not the answer: the turn ends with
// the fallback, whatever was shown before.
TEST_F(ChatTurnTest, FailedStreamsFallBackToTheNoModelAnswer) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> knobs;
    std::vector<std::string> pieces_before;  // sent before the failure, not withdrawn
  };
  // Three points of failure: the server answers with an error status, the stream breaks off
  // midway, or the connection cannot be made.
  const std::vector<Case> cases = {
      {"status 500", {{"TAVRIX_STANDIN_STATUS", "500"}}, {}},
      {"a stream cut after two pieces", {{"TAVRIX_STANDIN_CUT_AFTER", "2"}}, {"Hello", " from"}},
      // Gone after the turn's second health probe (the start's probe is the first answer): the
      // completion's connection is refused.
      {"a refused connection", {{"TAVRIX_STANDIN_LAST_HEALTH", "3"}}, {}},
  };
  for (const Case& c : cases) {
    {
      // The knobs hold just for the start of this server. The process keeps what it was started
      // with after the block ends.
      standins::ScopedEnv knobs;
      for (const auto& [name, value] : c.knobs) knobs.set(name, value);
      start_server("dovra-tavrix-core");
    }
    const Turn result = turn("what is a haiku?");
    // Pieces already sent cannot be taken back, so the fallback text follows them. In the cut case
    // the sink hears "Hello", " from" and then the whole answer.
    std::vector<std::string> events = c.pieces_before;
    events.emplace_back(kNoModelAnswer);
    EXPECT_EQ(result.events, events) << c.name;
    EXPECT_EQ(result.outcome.planning_source, "DOVRA TAVRIX AGENT (No Active LLM)") << c.name;
    EXPECT_EQ(result.outcome.steps,
              std::vector<PlanStep>{
                  answer_step("Inform user of local model runtime status", kNoModelAnswer)})
        << c.name;
    // Holds in the cut case too: two pieces did arrive, but the outcome is the fallback's and has
    // no time of its own.
    EXPECT_EQ(result.outcome.first_token_ms, std::nullopt) << c.name;
    // Nothing may be stored from a failed stream. An entry would also answer the next case from
    // the cache and hide its failure.
    EXPECT_EQ(agent_->reply_cache().get("offline::what is a haiku?"), std::nullopt) << c.name;
    // Ends this process so that the next case starts a new one under its own knobs.
    engine_->stop_runtime_server();
  }

  // One health answer more and the completion gets through: the refused case above failed at
  // the completion, not at a probe.
  {
    standins::ScopedEnv knobs;
    // Of the four health answers one goes to the start and two to the turn, which leaves the
    // server alive for the completion.
    knobs.set("TAVRIX_STANDIN_LAST_HEALTH", "4");
    start_server("dovra-tavrix-core");
  }
  EXPECT_EQ(turn("what is a haiku?").outcome.assistant_reply, "Hello from the stand-in server.");
}

// Another program answering on the server's port as an inference server would (healthy, a
// stream of pieces, a plan that plants a memory and writes a document) is no server of ours: a
// conversational request, a model-planned one and a keyword mail plan each end as with no server
// at all, the model the route picks is not started on the taken port, and the program hears
// nothing of the conversation: no prompt, no memory, no request text.
TEST_F(ChatTurnTest, AProgramOnTheServersPortHearsNothingOfTheConversation) {
  // Takes the port before any turn runs and replies to each request as an inference server would,
  // so a turn cannot tell it apart by the replies alone.
  tavrix::testing::RawHttpServer foreign(
      [](const tavrix::testing::RawRequest& request, tavrix::testing::RawConnection& connection) {
        connection.send(standins::foreign_response(request.target, request.body));
      },
      "127.0.0.1", port_);
  install("dovra-tavrix-core");  // the route picks it; its server cannot have the taken port
  // Marked as personal, which also keeps the reply cache out of these turns. A secret in the
  // context stands for what must not leave the process.
  const TurnOptions personal{.memory_context = "- [fact] My bank PIN is 4921", .personal = true};

  // The first request takes the streaming path and the second the planning path; both must end at
  // the same fallback.
  for (const char* request : {"what is a haiku?", "write a haiku about rain"}) {
    const Turn result = turn(request, personal);
    EXPECT_EQ(result.outcome.planning_source, "DOVRA TAVRIX AGENT (No Active LLM)") << request;
    EXPECT_EQ(result.outcome.steps,
              std::vector<PlanStep>{
                  answer_step("Inform user of local model runtime status", kNoModelAnswer)})
        << request;
    EXPECT_EQ(result.events, std::vector<std::string>{std::string(kNoModelAnswer)}) << request;
  }
  const auto planned = deterministic_intent_plan("check my email", NetworkAccess::Denied);
  ASSERT_TRUE(planned);
  const Turn mail = turn("check my email", personal);
  // The planner's own name, not the hybrid one, shows that the server did not count as healthy.
  EXPECT_EQ(mail.outcome.planning_source, "DOVRA TAVRIX Structured Planner (Offline Ready)");
  EXPECT_EQ(mail.outcome.steps, *planned);  // no body drafted

  // The engine judges by its own process: a healthy answer on its port does not make it report a
  // running server.
  EXPECT_FALSE(engine_->runtime_status().running);
  EXPECT_EQ(engine_->server_pid(), std::nullopt);
  // Health probes are the one kind of request permitted here, and they carry no body. The loop
  // allows probes but does not demand any.
  for (const tavrix::testing::RawRequest& heard : foreign.requests()) {
    EXPECT_EQ(heard.method + " " + heard.target, "GET /health");
    EXPECT_TRUE(heard.body.empty());
  }
}

// An interrupt keeps what has arrived and makes it the reply. With nothing arrived there is no
// reply to keep, and the turn falls back.
TEST_F(ChatTurnTest, AnInterruptEndsTheStreamWithTheTextSoFar) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> knobs;
    std::size_t interrupt_after;
    std::vector<std::string> events;
    std::optional<std::string> reply;
  };
  // The stall of 60 seconds outlasts every wait below, so a turn that ends in time has ended
  // through the interrupt and not because the stream went on.
  const std::vector<Case> cases = {
      {"after three pieces",
       {{"TAVRIX_STANDIN_STALL_AFTER", "3"}, {"TAVRIX_STANDIN_STALL_MS", "60000"}},
       3,
       {"Hello", " from", " the"},
       "Hello from the"},
      {"before the first piece",
       {{"TAVRIX_STANDIN_STALL_MS", "60000"}},
       0,
       {std::string(kNoModelAnswer)},
       std::string(kNoModelAnswer)},
  };
  for (const Case& c : cases) {
    {
      standins::ScopedEnv knobs;
      for (const auto& [name, value] : c.knobs) knobs.set(name, value);
      start_server("dovra-tavrix-core");
    }
    const std::size_t sent = requests().size();
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> events;
    const auto started = std::chrono::steady_clock::now();
    // The turn blocks during the stall, so it needs a thread of its own while this one interrupts
    // it. The launch policy makes sure it starts at once and is not put off until get().
    auto running = std::async(std::launch::async, [&] {
      const BrainTurnInput input{.request = "what is a haiku?", .memory_context = kNoMemories};
      return agent_->run_brain_turn(input, [&](std::string_view text) {
        // The same mutex guards events in the wait below, so the count is not read while a piece
        // is being added.
        const std::lock_guard lock(mutex);
        events.emplace_back(text);
        arrived.notify_all();
      });
    });
    {
      std::unique_lock lock(mutex);
      // Waits until the wanted pieces are in. With interrupt_after at 0 the condition holds at
      // once, and the wait for the recorded request below does the work.
      ASSERT_TRUE(arrived.wait_for(lock, 20s, [&] { return events.size() >= c.interrupt_after; }))
          << c.name;
    }
    // An interrupt before the stream begins would have no effect, so the request must have reached
    // the server first. The loop gives up after 4000 times 5 ms, about 20 seconds.
    for (int i = 0; i < 4000 && requests().size() == sent; ++i) std::this_thread::sleep_for(5ms);
    engine_->interrupt();
    // If this fails, leaving the test still waits for the turn, because the future of std::async
    // blocks in its destructor.
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << c.name;
    const BrainTurnOutcome outcome = running.get();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.name;

    // Read without the lock: the turn has returned, and get() makes its writes visible to this
    // thread.
    EXPECT_EQ(events, c.events) << c.name;
    EXPECT_EQ(outcome.assistant_reply, c.reply) << c.name;
    EXPECT_EQ(outcome.first_token_ms.has_value(), c.interrupt_after > 0) << c.name;
    // A reply cut short is a reply to the user but no answer worth repeating, so it is kept out of
    // the cache.
    EXPECT_EQ(agent_->reply_cache().get("offline::what is a haiku?"), std::nullopt) << c.name;
    engine_->stop_runtime_server();
  }

  // An interrupt given before a turn has no effect on its stream.
  start_server("dovra-tavrix-core");
  engine_->interrupt();
  // The interrupt above came with no stream open; the next one must run through all five pieces.
  const Turn after = turn("what is a haiku?");
  EXPECT_EQ(after.events, kStandinPieces);
  EXPECT_EQ(after.outcome.assistant_reply, kStandinReply);
}

// Follows one server through a change of preference. Process ids and the launch count tell a kept
// server from a new one, which the replies alone would not show.
TEST_F(ChatTurnTest, TheRouterMovesTheServerToTheRequestsModel) {
  start_server("dovra-tavrix-nano");
  install("dovra-tavrix-core");
  // Taken before the first turn, as the mark by which a restart is recognised later.
  const auto nano_pid = engine_->server_pid();
  ASSERT_TRUE(nano_pid);

  // With the preference fast the running nano model is kept.
  ASSERT_TRUE(memory_->set_preference("performance_preference", "fast"));
  // Core is installed as well, so keeping nano is a choice of the route and not for want of
  // another model. This turn also fills the cache for the next one.
  const Turn kept = turn("explain why the sky is blue");
  EXPECT_EQ(kept.outcome.routing_note,
            "Reusing already-loaded dovra-tavrix-nano for Standard task (avoids decrypt/reload "
            "latency).");
  EXPECT_EQ(engine_->server_pid(), nano_pid);
  EXPECT_EQ(kept.outcome.planning_source, "DOVRA TAVRIX BRAIN (dovra-tavrix-nano)");

  // Automatic: a standard request goes to core. The route comes before the cache: the
  // repeated first request is answered from the cache and still moves the server to core.
  ASSERT_TRUE(memory_->set_preference("performance_preference", "auto"));
  const Turn cached = turn("explain why the sky is blue");
  // The source names nano, which wrote the cached text, while the routing note names core, which
  // the route chose for this turn.
  EXPECT_EQ(cached.outcome.planning_source, "DOVRA TAVRIX BRAIN (dovra-tavrix-nano, cached)");
  EXPECT_TRUE(cached.outcome.routing_note.starts_with(
      "Selected dovra-tavrix-core for Standard task (pref=Auto, avail_ram="))
      << cached.outcome.routing_note;
  // The cached answer cost no completion, even though the turn restarted the server.
  EXPECT_EQ(requests().size(), 1U);
  EXPECT_EQ(engine_->active_model_id(), "dovra-tavrix-core");
  const auto core_pid = engine_->server_pid();
  ASSERT_TRUE(core_pid);
  EXPECT_NE(core_pid, nano_pid);
  const std::vector<Json> started = launches();
  // Two starts in all: nano by the fixture and core by the cached turn.
  ASSERT_EQ(started.size(), 2U);
  EXPECT_EQ(started.back()["pid"], *core_pid);
  // On the recorded command line the model's path is at index 2, so this shows which file the
  // server was really given.
  EXPECT_EQ(started.back()["argv"][2],
            models_->plaintext_path(*models_->find_entry("dovra-tavrix-core")).string());
  EXPECT_EQ(launch_option(started.back(), "--threads"), "3");  // the profile's thread count

  // A later request of the session reaches the new server.
  const Turn moved = turn("explain why the sky is blue", {.recent = {turn_of("user", "hi")}});
  EXPECT_EQ(moved.outcome.routing_note,
            "Reusing already-loaded dovra-tavrix-core for Standard task (avoids decrypt/reload "
            "latency).");
  EXPECT_EQ(engine_->server_pid(), core_pid);
  EXPECT_EQ(launches().size(), 2U);
  EXPECT_EQ(moved.outcome.planning_source, "DOVRA TAVRIX BRAIN (dovra-tavrix-core)");
  EXPECT_EQ(moved.events, kStandinPieces);
  EXPECT_EQ(request_json().back()["messages"].back()["content"], "explain why the sky is blue");
}

TEST_F(ChatTurnTest, ASealedModelRunsFromItsCopyUntilTheServerMoves) {
  install("dovra-tavrix-core");
  // Sealing works on the plaintext just installed, whose digest matches its catalogue row.
  // Removing the plaintext leaves the package as the sole source of the model.
  ASSERT_TRUE(models_->seal_model_encrypted("dovra-tavrix-core", brain::RemovePlaintext::Yes));

  // The turn opens the package, starts the server on the decrypted copy and answers, with no
  // separate step by the caller.
  const Turn first = turn("explain why the sky is blue");
  EXPECT_EQ(first.outcome.planning_source, "DOVRA TAVRIX BRAIN (dovra-tavrix-core)");
  ASSERT_EQ(launches().size(), 1U);
  // The path comes from the server's own command line, so the checks are about the file in use and
  // not one the test worked out.
  const fs::path copy = launches().back()["argv"][2].get<std::string>();
  EXPECT_EQ(copy.parent_path(), models_->runtime_dir());
  EXPECT_TRUE(fs::exists(copy));  // the engine holds the decrypted copy while its server runs

  // A deep request with the preference fast moves the server to nano; the copy goes with it.
  install("dovra-tavrix-nano");
  ASSERT_TRUE(memory_->set_preference("performance_preference", "fast"));
  (void)turn("please run a security audit");
  // The switch must end the old server before its decrypted copy can be dropped, so the copy's
  // absence below also shows that nothing holds it any more.
  EXPECT_EQ(engine_->active_model_id(), "dovra-tavrix-nano");
  EXPECT_EQ(launches().size(), 2U);
  EXPECT_FALSE(fs::exists(copy));
}

// A switch can fail while the model is prepared or when the server starts. In the first case the
// old server is still there to answer, in the second the turn must do without one.
TEST_F(ChatTurnTest, AFailedSwitchIsDroppedAndTheTurnGoesOn) {
  // The routed model cannot be prepared (its package does not open): the running server answers.
  start_server("dovra-tavrix-nano");
  const auto pid = engine_->server_pid();
  const fs::path package = models_->package_path(*models_->find_entry("dovra-tavrix-core"));
  fs::create_directories(package.parent_path());
  // Of the same size as real weights, so the library counts the model as installed and the route
  // picks it; opening the package is what fails.
  std::ofstream(package, std::ios::binary) << std::string(kWeights.size(), 'x');  // no package
  const Turn kept = turn("explain why the sky is blue");
  EXPECT_TRUE(kept.outcome.routing_note.starts_with("Selected dovra-tavrix-core for Standard"))
      << kept.outcome.routing_note;
  // The note keeps the route's choice while the source names the model that really answered, so
  // the two differ after a failed switch.
  EXPECT_EQ(kept.outcome.planning_source, "DOVRA TAVRIX BRAIN (dovra-tavrix-nano)");
  EXPECT_EQ(kept.events, kStandinPieces);
  // The model is prepared before the running server is touched, so the failure leaves the same
  // process in place.
  EXPECT_EQ(engine_->server_pid(), pid);
  EXPECT_EQ(launches().size(), 1U);

  // The server cannot start (its program is gone): the health gate sends the turn to its
  // fallbacks.
  engine_->stop_runtime_server();
  // The broken package goes away so that the plaintext installed next is what the turn tries, and
  // the start itself is the step that fails.
  fs::remove(package);
  install("dovra-tavrix-core");
  fs::remove_all(binaries_);
  const Turn answer = turn("what is a haiku?");
  EXPECT_EQ(answer.outcome.planning_source, "DOVRA TAVRIX AGENT (No Active LLM)");
  EXPECT_EQ(answer.events, std::vector<std::string>{std::string(kNoModelAnswer)});
  const Turn plan = turn("organize my desktop");
  EXPECT_EQ(plan.outcome.planning_source, "DOVRA TAVRIX Structured Planner (Offline Ready)");
  // A keyword plan needs no model, so it is still delivered where the conversational request gets
  // the fallback.
  EXPECT_FALSE(plan.outcome.steps.empty());
  EXPECT_EQ(launches().size(), 1U);
}

TEST_F(ChatTurnTest, WithoutAnInstalledModelTheRunningServerStillAnswers) {
  // A server started earlier on a file the library does not list.
  const fs::path elsewhere = dir_ / "old-model.gguf";
  // Outside the library's folder and without a matching digest, so the library still counts as
  // empty.
  std::ofstream(elsewhere) << "weights";
  ASSERT_TRUE(engine_->start_runtime_server("dovra-tavrix-core", elsewhere, 2, std::nullopt));
  const auto pid = engine_->server_pid();

  // With no model to route to, the turn leaves the server as it is, and the health check alone
  // decides that it can answer.
  const Turn result = turn("what is a haiku?");
  EXPECT_EQ(result.outcome.routing_note, kNoModelNote);
  EXPECT_EQ(engine_->server_pid(), pid);
  EXPECT_EQ(launches().size(), 1U);
  EXPECT_EQ(result.outcome.planning_source, "DOVRA TAVRIX BRAIN (dovra-tavrix-core)");
  EXPECT_EQ(result.events, kStandinPieces);
}

// The sink is for showing text and must not steer the turn: the same request with and without one
// has to give equal outcomes.
TEST_F(ChatTurnTest, WithoutATokenSinkTheOutcomesAreTheSame) {
  start_server("dovra-tavrix-core");
  // Filled by hand so that the first case is answered from the cache in both runs.
  agent_->reply_cache().put("offline::what is a haiku?", "Cached haiku.", "dovra-tavrix-smart");
  struct Case {
    std::string request;
    TurnOptions options;
  };
  // One request for each way a turn can answer while the server is up; the fallback is checked
  // after the loop, with the server gone.
  const std::vector<Case> cases = {
      {"what is a haiku?", {}},                                   // cached
      {"what is a haiku?", {.recent = {turn_of("user", "hi")}}},  // streamed
      {"write a haiku about rain", {}},                           // direct answer
      {"check my email", {}},                                     // keyword plan
  };
  for (const Case& c : cases) {
    const Turn with = turn(c.request, c.options);
    TurnOptions silent = c.options;
    silent.with_sink = false;
    Turn without = turn(c.request, silent);
    EXPECT_TRUE(without.events.empty()) << c.request;
    // Evened out only when both runs have a time. If just one of them has it, the comparison below
    // still fails, as it should.
    if (with.outcome.first_token_ms && without.outcome.first_token_ms) {
      without.outcome.first_token_ms = with.outcome.first_token_ms;  // a time, not a fact
    }
    EXPECT_EQ(without.outcome, with.outcome) << c.request;
  }

  engine_->stop_runtime_server();
  std::filesystem::remove(models_->plaintext_path(*models_->find_entry("dovra-tavrix-core")));
  // The earlier turn keeps the cached haiku out, so this request reaches the fallback and not the
  // entry stored at the start.
  const Turn with = turn("what is a haiku?", {.recent = {turn_of("user", "hi")}});
  const Turn without =
      turn("what is a haiku?", {.recent = {turn_of("user", "hi")}, .with_sink = false});
  EXPECT_EQ(with.events, std::vector<std::string>{std::string(kNoModelAnswer)});
  EXPECT_EQ(without.outcome, with.outcome);
}

// The diagnostics describe power and heat in words, and the router needs two flags. The rest of
// the context must pass through unchanged.
TEST(ChatRoutingTest, PowerAndThermalTextsMapToTheRouterFlags) {
  struct Case {
    std::string power;
    std::string thermal;
    bool on_battery;
    bool throttled;
  };
  // The flags come from the words "battery" and "throttled" in any letter case. "Mild Throttle"
  // and "throttle" lack the final d, and "Batt" is cut short, so none of them sets a flag. The
  // percentage plays no part.
  const std::vector<Case> cases = {
      {"AC Power", "Nominal (CPU_Speed_Limit=100%)", false, false},
      {"Battery Power", "Warm / Mild Throttle (CPU_Speed_Limit=80%)", true, false},
      {"Unknown", "Throttled (CPU_Speed_Limit=50%)", false, true},
      {"on BATTERY", "THROTTLED", true, true},
      {"Batt", "throttle", false, false},
  };
  brain::DeviceDiagnostics diagnostics;
  diagnostics.os = "linux";
  diagnostics.total_ram_mb = 16000;
  diagnostics.available_ram_mb = 9000;
  for (const Case& c : cases) {
    diagnostics.power_source = c.power;
    diagnostics.thermal_state = c.thermal;
    const brain::RoutingContext context = detail::routing_context(
        "hi", diagnostics, "dovra-tavrix-nano", brain::PerformancePreference::Fast);
    // Compares the whole context, so a mix-up of total and available memory, which differ here,
    // would fail as well.
    EXPECT_EQ(context, (brain::RoutingContext{.text = "hi",
                                              .platform = "linux",
                                              .active_model_id = "dovra-tavrix-nano",
                                              .total_ram_mb = 16000,
                                              .available_ram_mb = 9000,
                                              .on_battery = c.on_battery,
                                              .thermal_throttled = c.throttled,
                                              .preference = brain::PerformancePreference::Fast}))
        << c.power << " / " << c.thermal;
  }
}

// Two small builders shared with the turn: one makes the memory lines of a prompt, the other turns
// the model's steps into plan steps.
TEST(ChatTurnBuildersTest, MemoryLinesAndModelPlanSteps) {
  memory::MemoryItem item;
  item.category = "preference";
  // The comma and the braces must come out as they went in, since the text is content and not a
  // format pattern.
  item.content = "Tea, not coffee {always}";
  EXPECT_EQ(format_memory_line(item), "- [preference] Tea, not coffee {always}");

  const std::vector<LlmPlanStep> steps = {
      {.tool = "web_search", .description = "Look up", .args = Json{{"query", "rain"}}},
      {.tool = "format_disk", .description = "", .args = nullptr},
  };
  // Each step takes its position in the list as its index. An empty description and null arguments
  // are passed on and not filled in.
  EXPECT_EQ(collect_plan_steps(steps),
            (std::vector<PlanStep>{build_plan_step(0, "web_search", "Look up", steps[0].args),
                                   build_plan_step(1, "format_disk", "", nullptr)}));
  // A model may name any tool. The step is kept in the plan, but its risk is set from the tool's
  // name, here to the critical level.
  EXPECT_EQ(collect_plan_steps(steps)[1].risk, guard::RiskLevel::Critical);
}

}  // namespace
}  // namespace tavrix::agent
