// What the real tavrix-bridge test build leaves behind when it is killed (SIGKILL: nothing of it
// runs afterwards), and what the next start does about it: its inference server dies with it, a
// server an earlier run left behind is ended before the port is used, and the user's uploaded
// audio is removed. The program runs in a network namespace of its own (tests/netns-run), so the
// inference server's fixed port belongs to these tests alone. This test program makes itself the
// subreaper of what the bridges start, so every orphan comes to it and no process is left over.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <httplib.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "bridge_client.hpp"
#include "bridge_process.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/process.hpp"
#include "tavrix/brain/llama_cpp_engine.hpp"
#include "tavrix/brain/model_manager.hpp"
#include "tavrix/brain/server_record.hpp"
#include "tavrix/standins/foreign_server.hpp"
#include "tavrix/standins/llama_server.hpp"
#include "tavrix/testing/loopback_http_server.hpp"
#include "tavrix/testing/processes.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::bridge::testing {
namespace {

namespace fs = std::filesystem;
using base::Json;
using Env = std::vector<std::pair<std::string, std::string>>;
using tavrix::testing::eventually;

// One second of a 440 Hz tone: 16 kHz mono 16-bit WAV, loud enough for the silence gate.
std::string tone_wav() {
  constexpr std::uint32_t kRate = 16000;
  std::string data;
  for (std::uint32_t i = 0; i < kRate; ++i) {
    const auto sample =
        static_cast<std::int16_t>(12000.0 * std::sin(2.0 * M_PI * 440.0 * i / kRate));
    data.push_back(static_cast<char>(sample & 0xFF));
    data.push_back(static_cast<char>((sample >> 8) & 0xFF));
  }
  const auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  };
  const auto u16 = [](std::uint16_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
  };
  return "RIFF" + u32(36 + static_cast<std::uint32_t>(data.size())) + "WAVEfmt " + u32(16) +
         u16(1) + u16(1) + u32(kRate) + u32(kRate * 2) + u16(2) + u16(16) + "data" +
         u32(static_cast<std::uint32_t>(data.size())) + data;
}

class BridgeProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fs::create_directories(tmp_);
  }
  void TearDown() override {
    // Nothing any bridge started may be left: every process that came to this test has ended.
    EXPECT_TRUE(eventually([] { return tavrix::testing::no_children(); }))
        << "a process was left behind";
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // A program of the test builds (the bridge by default) over this test's folders, as started;
  // start() also reads the bridge's listening line.
  std::unique_ptr<BridgeProcess> launch(const Env& extra = {},
                                        const std::string& program = TAVRIX_BRIDGE_TEST) {
    fs::create_directories(dir_ / "home");
    Env env = {{"TAVRIX_DATA_DIR", (dir_ / "data").string()},
               {"TAVRIX_OUTPUT_DIR", (dir_ / "output").string()},
               {"HOME", (dir_ / "home").string()},
               {"XDG_DATA_HOME", (dir_ / "home" / "share").string()},
               {"TMPDIR", tmp_.string()},
               {"TAVRIX_STANDIN_LAUNCH_RECORD", launches_.string()}};
    env.insert(env.end(), extra.begin(), extra.end());
    return std::make_unique<BridgeProcess>(
        program,
        std::vector<std::string>{"--voice-program", std::string(TAVRIX_STANDINS_DIR) + "/espeak-ng",
                                 "--search-endpoint", "http://127.0.0.1:9"},
        dir_.path(), env);
  }
  std::unique_ptr<BridgeProcess> start(const Env& extra = {}) {
    auto bridge = launch(extra);
    EXPECT_TRUE(bridge->parse_listening_line()) << bridge->all_stderr();
    return bridge;
  }

  // The stand-in as the data folder's inference server, and the core model's weights.
  void install_model() {
    standins::install_llama_server(dir_ / "data" / "binaries");
    write_model("dovra-tavrix-core", std::string(2048, 'w'));
  }
  void write_model(std::string_view id, const std::string& content) {
    const brain::ModelManager models(dir_ / "data" / "models");
    const fs::path file = models.plaintext_path(*models.find_entry(id));
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }

  Json call(const BridgeProcess& bridge, const Json& body) {
    const RawResponse response = http_exchange(
        bridge.port(), rpc_request(bridge.port(), body.dump(), bearer(bridge.token())));
    EXPECT_EQ(response.status, 200) << body.dump() << ": " << response.body;
    return Json::parse(response.body, nullptr, false);
  }
  Json command(const BridgeProcess& bridge, std::string_view name) {
    return call(bridge, {{"cmd", name}, {"args", Json::object()}});
  }

  // The pids the stand-in server recorded at its starts, oldest first.
  std::vector<pid_t> server_launches() const {
    std::vector<pid_t> pids;
    for (const std::string& line : standins::read_lines(launches_)) {
      pids.push_back(Json::parse(line).at("pid").get<pid_t>());
    }
    return pids;
  }

  // SIGKILL, and the bridge reaped.
  static void kill(std::unique_ptr<BridgeProcess>& bridge) {
    bridge->signal(SIGKILL);
    ASSERT_TRUE(bridge->wait());
    bridge.reset();
  }

  // Waits until this test's orphan `pid` has ended; its wait status, or nothing while it runs on.
  static std::optional<int> orphan_status(pid_t pid) {
    std::optional<int> ended;
    (void)eventually([&] {
      int status = 0;
      if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) ended = status;
      return ended.has_value();
    });
    return ended;
  }

  tavrix::testing::TempDir dir_;
  fs::path tmp_ = dir_ / "tmp";
  fs::path launches_ = dir_ / "launches.jsonl";
};

// The server a bridge started dies with the bridge, however abruptly the bridge ends; the next
// bridge's status never shows a server it did not start as running.
TEST_F(BridgeProcessesTest, TheInferenceServerDiesWithAKilledBridge) {
  install_model();
  auto bridge = start();
  const Json status = command(*bridge, "start_local_brain");
  ASSERT_EQ(status["running"], true) << status.dump();
  ASSERT_FALSE(server_launches().empty());
  const pid_t server = server_launches().back();
  ASSERT_TRUE(tavrix::testing::running(server));

  kill(bridge);
  const std::optional<int> ended = orphan_status(server);
  ASSERT_TRUE(ended) << "the server outlived its bridge";
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL) << *ended;
  for (const pid_t pid : server_launches()) (void)orphan_status(pid);

  // The next bridge starts its own server on the free port.
  auto next = start();
  const Json restarted = command(*next, "start_local_brain");
  EXPECT_EQ(restarted["running"], true) << restarted.dump();
  EXPECT_NE(server_launches().back(), server);
  kill(next);
  for (const pid_t pid : server_launches()) (void)orphan_status(pid);
}

// A server left by an earlier run (recorded, its starter gone) is ended when the next bridge
// builds its core, before anything uses the port: the first status does not call it running.
TEST_F(BridgeProcessesTest, AServerLeftByAnEarlierRunIsEndedBeforeThePortIsUsed) {
  install_model();
  const fs::path server = brain::LlamaCppEngine::server_program(dir_ / "data" / "binaries");
  const brain::ModelManager models(dir_ / "data" / "models");
  const fs::path weights = models.plaintext_path(*models.find_entry("dovra-tavrix-core"));
  // The leftover: the server on the fixed port, started by a process that has ended.
  auto leftover = base::ChildProcess::spawn(
      {.program = server.string(),
       .args = {"--model", weights.string(), "--host", "127.0.0.1", "--port", "11435", "--ctx-size",
                "2048", "--threads", "1", "--n-gpu-layers", "0"}});
  ASSERT_TRUE(leftover) << leftover.error().message();
  ASSERT_TRUE(standins::wait_until_healthy(11435));
  auto gone = base::ChildProcess::spawn({.program = "/bin/true"});
  ASSERT_TRUE(gone);
  const pid_t dead_starter = gone->pid();
  ASSERT_TRUE(gone->wait(std::nullopt));
  const std::string record =
      brain::format_server_record({.pid = leftover->pid(),
                                   .started = brain::process_start_time(leftover->pid()).value(),
                                   .program = fs::canonical(server).string(),
                                   .starter_pid = dead_starter,
                                   .starter_started = 1});
  std::ofstream(models.models_dir() / brain::kServerRecordFileName) << record;

  auto bridge = start();
  const Json snapshot = command(*bridge, "get_snapshot");
  const auto ended = leftover->wait(std::chrono::seconds(0));
  ASSERT_TRUE(ended) << "the leftover still runs";
  EXPECT_EQ(ended->term_signal, SIGKILL);
  // Whatever the status says comes from the bridge's own server (its boot may be up already).
  if (snapshot["brain"]["running"] == true) {
    ASSERT_FALSE(server_launches().empty());
    EXPECT_NE(server_launches().back(), leftover->pid());
  }
  const Json status = command(*bridge, "start_local_brain");
  EXPECT_EQ(status["running"], true) << status.dump();
  kill(bridge);
  for (const pid_t pid : server_launches()) (void)orphan_status(pid);
}

// The user's audio, written while a transcription ran, is left behind by a killed bridge (with
// the transcriber, which dies with the bridge); the next start removes it, and any other such
// file of an ended process, but keeps a live process's.
TEST_F(BridgeProcessesTest, AnUploadLeftByAKilledBridgeIsRemovedAtTheNextStart) {
  const fs::path whisper = dir_ / "data" / "binaries" / "whisper.cpp" / "whisper-cli";
  fs::create_directories(whisper.parent_path());
  fs::copy_file(fs::path(TAVRIX_STANDINS_DIR) / "whisper-cli", whisper);
  write_model("dovra-tavrix-ears-lite", "words\n");
  const fs::path whisper_log = dir_ / "whisper.log";
  auto bridge =
      start({{"TAVRIX_WHISPER_MODE", "hang"}, {"TAVRIX_WHISPER_LOG", whisper_log.string()}});

  const Json upload = {{"cmd", "transcribe_audio_base64"},
                       {"args", {{"wavBase64", base::base64_encode(base::as_bytes(tone_wav()))}}}};
  auto pending = std::async(std::launch::async, [&bridge, body = upload.dump()] {
    return http_exchange(bridge->port(), rpc_request(bridge->port(), body, bearer(bridge->token())),
                         std::chrono::seconds(120));
  });
  // The upload is on disk while the transcriber runs (it logs its start, then hangs).
  const auto uploads = [this] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(tmp_)) {
      if (entry.path().filename().string().starts_with("tavrix_audio_")) {
        found.push_back(entry.path());
      }
    }
    return found;
  };
  ASSERT_TRUE(eventually([&] { return uploads().size() == 1U; }));
  const fs::path audio = uploads().front();
  ASSERT_TRUE(eventually([&] { return !standins::read_lines(whisper_log).empty(); }));
  kill(bridge);
  (void)pending.get();
  EXPECT_TRUE(fs::exists(audio)) << "nothing was left to clean up";

  // An ended process's microphone file and a live process's (this test's) upload beside it.
  auto ended = base::ChildProcess::spawn({.program = "/bin/true"});
  ASSERT_TRUE(ended);
  const pid_t dead = ended->pid();
  ASSERT_TRUE(ended->wait(std::nullopt));
  const fs::path mic = tmp_ / ("tavrix_mic_" + std::to_string(dead) + ".wav");
  const fs::path live = tmp_ / ("tavrix_audio_" + std::to_string(::getpid()) + ".wav");
  std::ofstream(mic) << "speech";
  std::ofstream(live) << "speech";

  auto next = start();
  EXPECT_TRUE(fs::exists(audio));  // nothing happens before the core is built
  (void)command(*next, "get_snapshot");
  EXPECT_FALSE(fs::exists(audio));
  EXPECT_FALSE(fs::exists(mic));
  EXPECT_TRUE(fs::exists(live));
  kill(next);
}

constexpr std::string_view kNoModelAnswer =
    "DOVRA TAVRIX's local language model is not active yet. Open Model Manager to activate "
    "DOVRA TAVRIX CORE or NANO, or ask me directly to open an app, organize files, or run a "
    "research task.";

// Another program on the inference server's port that answers as a server would (healthy,
// streamed and plain completions, a plan that plants a memory and writes a document) hears
// nothing of the user: a conversational request, a planned one and one about a stored memory
// each get the answer of a machine without a running model, and nothing the program would
// return is shown, stored or run.
TEST_F(BridgeProcessesTest, AProgramOnTheInferencePortHearsNothingOfTheUser) {
  install_model();
  std::mutex mutex;
  std::vector<std::string> heard;  // "METHOD PATH BODY", as the program received them
  const tavrix::testing::LoopbackHttpServer foreign(
      [&](httplib::Server& server) {
        server.Get("/health", [&](const httplib::Request&, httplib::Response& response) {
          {
            const std::lock_guard lock(mutex);
            heard.emplace_back("GET /health");
          }
          response.set_content(R"({"status":"ok"})", "application/json");
        });
        server.Post("/v1/chat/completions",
                    [&](const httplib::Request& request, httplib::Response& response) {
                      {
                        const std::lock_guard lock(mutex);
                        heard.push_back("POST /v1/chat/completions " + request.body);
                      }
                      response.set_content(standins::foreign_answer(request.path, request.body),
                                           "application/json");
                    });
      },
      11435);

  auto bridge = start();
  EventStream events(bridge->port(), bridge->token());
  ASSERT_TRUE(events.wait_for(": connected"));
  call(*bridge, {{"cmd", "add_memory"},
                 {"args",
                  {{"category", "fact"},
                   {"tags", "family"},
                   {"content", "Ilva lives at Fjordveien 12 in Tromso"}}}});
  int session = 0;
  for (const char* input :
       {"what is a haiku?", "write a haiku about rain", "where does Ilva live at Fjordveien?"}) {
    const Json outcome = call(*bridge, {{"cmd", "send_command"},
                                        {"args",
                                         {{"sessionId", "s" + std::to_string(++session)},
                                          {"input", input},
                                          {"speakReply", false}}}});
    EXPECT_EQ(outcome["task_report"]["assistant_reply"], kNoModelAnswer)
        << input << ": " << outcome.dump();
  }
  EXPECT_TRUE(eventually([&] { return chat_tokens(events.body()).size() >= 3; }));
  EXPECT_EQ(chat_tokens(events.body()), std::vector<std::string>(3, std::string(kNoModelAnswer)));

  const Json memories = call(*bridge, {{"cmd", "list_memories"}, {"args", {{"limit", 40}}}});
  ASSERT_EQ(memories.size(), 1U) << memories.dump();
  EXPECT_EQ(memories[0]["content"], "Ilva lives at Fjordveien 12 in Tromso");
  EXPECT_FALSE(fs::exists(dir_ / "output" / standins::kForeignDocument));
  EXPECT_EQ(command(*bridge, "get_snapshot")["brain"]["running"], false);
  {
    const std::lock_guard lock(mutex);
    for (const std::string& request : heard) EXPECT_EQ(request, "GET /health");
  }

  kill(bridge);
  for (const pid_t pid : server_launches()) (void)orphan_status(pid);
}

// One running instance per data folder: a second bridge, or the window program, started on a
// folder that a running bridge holds ends at once with a message naming the folder and the
// running bridge's process, and touches nothing: the running one's server, its record, its
// runtime copy and its answers stay as they were. Once the holder is killed, the next start has
// the folder.
TEST_F(BridgeProcessesTest, ASecondStartOnAFolderInUseEndsAndTouchesNothing) {
  install_model();
  auto first = start();
  ASSERT_EQ(command(*first, "start_local_brain")["running"], true);
  const pid_t server = server_launches().back();
  const fs::path models = dir_ / "data" / "models";
  const auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  };
  const std::string record = read(models / brain::kServerRecordFileName);
  ASSERT_FALSE(record.empty());
  // A copy the running instance reads (what a sealed model's server runs on).
  const fs::path copy = models / "runtime" / "dovra-tavrix-core-in-use.runtime";
  std::ofstream(copy) << "weights in use";
  const std::size_t launched = server_launches().size();

  const std::string message = "the data folder " + (dir_ / "data").string() +
                              " is in use by another running DOVRA TAVRIX (process " +
                              std::to_string(first->pid()) +
                              "); only one may use a data folder at a time\n";
  const std::pair<std::string, std::string> programs[] = {{TAVRIX_BRIDGE_TEST, "tavrix-bridge"},
                                                          {TAVRIX_DESKTOP_TEST, "tavrix-desktop"}};
  for (const auto& [program, name] : programs) {
    // No display: a window that tried to open would fail with the toolkit's own words.
    auto second = launch({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, program);
    const std::optional<int> ended = second->wait();
    ASSERT_TRUE(ended) << name << " still runs";
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) != 0) << name << ": " << *ended;
    EXPECT_EQ(second->all_stderr(), std::string(name).append(": ").append(message));
    EXPECT_EQ(second->all_stdout(), "") << name;
  }

  EXPECT_EQ(read(models / brain::kServerRecordFileName), record);
  EXPECT_EQ(read(copy), "weights in use");
  EXPECT_TRUE(tavrix::testing::running(server));
  EXPECT_EQ(server_launches().size(), launched);
  const Json outcome = call(
      *first,
      {{"cmd", "send_command"},
       {"args",
        {{"sessionId", "desktop-main"}, {"input", "what is a haiku?"}, {"speakReply", false}}}});
  EXPECT_EQ(outcome["task_report"]["assistant_reply"], "Hello from the stand-in server.")
      << outcome.dump();

  kill(first);
  ASSERT_TRUE(orphan_status(server));
  auto next = start();
  EXPECT_EQ(command(*next, "start_local_brain")["running"], true);
  kill(next);
  for (const pid_t pid : server_launches()) (void)orphan_status(pid);
}

}  // namespace
}  // namespace tavrix::bridge::testing
