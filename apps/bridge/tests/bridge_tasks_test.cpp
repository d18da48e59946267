// Requests and background tasks through the real tavrix-bridge test build, restarted on the same
// data folder. The program runs in a network namespace of its own (tests/netns-run), so the
// inference server's fixed port 11435 belongs to these tests alone; the llama-server stand-in
// sits under the data folder's binaries and records each start, so a server left behind by a
// killed bridge is ended by its pid.
#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bridge_client.hpp"
#include "bridge_process.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/brain/model_manager.hpp"
#include "tavrix/standins/llama_server.hpp"
#include "tavrix/testing/private_network.hpp"
#include "tavrix/testing/processes.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::bridge::testing {
namespace {

namespace fs = std::filesystem;
using base::Json;
using Env = std::vector<std::pair<std::string, std::string>>;
using ::testing::ElementsAre;

bool exited_cleanly(std::optional<int> status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// The payloads of the chat-token frames of an event stream's body, in order.
std::vector<std::string> chat_tokens(const std::string& body) {
  static constexpr std::string_view kHead = "event: chat-token\ndata: ";
  std::vector<std::string> tokens;
  for (std::size_t at = body.find(kHead); at != std::string::npos; at = body.find(kHead, at)) {
    at += kHead.size();
    const std::size_t end = body.find("\n\n", at);
    tokens.push_back(Json::parse(body.substr(at, end - at)).get<std::string>());
  }
  return tokens;
}

class BridgeTasksTest : public ::testing::Test {
 protected:
  ~BridgeTasksTest() override { end_servers(); }

  // The test build on the data folder, with the stand-in voice and `extra` in its environment.
  std::unique_ptr<BridgeProcess> start(const Env& extra = {}) {
    fs::create_directories(dir_ / "home");
    Env env = {{"TAVRIX_DATA_DIR", (dir_ / "data").string()},
               {"TAVRIX_OUTPUT_DIR", (dir_ / "output").string()},
               {"HOME", (dir_ / "home").string()},
               {"XDG_DATA_HOME", (dir_ / "home" / "share").string()},
               {"TAVRIX_STANDIN_LAUNCH_RECORD", launches_.string()}};
    env.insert(env.end(), extra.begin(), extra.end());
    auto bridge = std::make_unique<BridgeProcess>(
        TAVRIX_BRIDGE_TEST,
        std::vector<std::string>{"--voice-program", std::string(TAVRIX_STANDINS_DIR) + "/espeak-ng",
                                 "--search-endpoint", "http://127.0.0.1:9"},
        dir_.path(), env);
    EXPECT_TRUE(bridge->parse_listening_line()) << bridge->all_stderr();
    return bridge;
  }

  // The stand-in as the data folder's inference server, and the core model's weights.
  void install_model() {
    standins::install_llama_server(dir_ / "data" / "binaries");
    const brain::ModelManager models(dir_ / "data" / "models");
    const fs::path weights = models.plaintext_path(*models.find_entry("dovra-tavrix-core"));
    fs::create_directories(weights.parent_path());
    std::ofstream(weights, std::ios::binary) << std::string(2048, 'w');
  }

  Json call(const BridgeProcess& bridge, const Json& body, int status = 200) {
    const RawResponse response = http_exchange(
        bridge.port(), rpc_request(bridge.port(), body.dump(), bearer(bridge.token())));
    EXPECT_EQ(response.status, status) << body.dump() << ": " << response.body;
    return Json::parse(response.body, nullptr, false);
  }
  Json list_tasks(const BridgeProcess& bridge) {
    return call(bridge, {{"cmd", "list_tasks"}, {"args", Json::object()}});
  }

  void stop(std::unique_ptr<BridgeProcess>& bridge) {
    bridge->signal(SIGTERM);
    const std::optional<int> status = bridge->wait();
    EXPECT_TRUE(exited_cleanly(status))
        << "status " << status.value_or(-1) << ": " << bridge->all_stderr();
    bridge.reset();
  }
  // Ends a bridge the hard way: no shutdown runs, the server it started is left running.
  void kill(std::unique_ptr<BridgeProcess>& bridge) {
    bridge->signal(SIGKILL);
    ASSERT_TRUE(bridge->wait());
    bridge.reset();
    end_servers();
  }

  // Ends every stand-in server the bridges started that still runs, and waits until each is
  // gone, so that the next bridge finds the inference port free. A recorded pid counts only while
  // its command line still names this test's folder (pids are reused).
  void end_servers() {
    for (const std::string& line : standins::read_lines(launches_)) {
      const pid_t pid = Json::parse(line).at("pid").get<pid_t>();
      if (!is_our_server(pid)) continue;
      ::kill(pid, SIGKILL);
      EXPECT_TRUE(tavrix::testing::eventually([&] { return !is_our_server(pid); }));
    }
  }
  bool is_our_server(pid_t pid) const {
    if (!tavrix::testing::running(pid)) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string command_line{std::istreambuf_iterator<char>(in), {}};
    return command_line.find(dir_.path().string()) != std::string::npos;
  }

  tavrix::testing::TempDir dir_;
  fs::path launches_ = dir_ / "launches.jsonl";
};

TEST_F(BridgeTasksTest, AnEventClientGetsTheDirectivesPiecesInOrder) {
  install_model();
  auto bridge = start();
  EventStream events(bridge->port(), bridge->token());
  ASSERT_TRUE(events.wait_for(": connected"));

  const Json outcome = call(
      *bridge,
      {{"cmd", "send_command"},
       {"args",
        {{"sessionId", "desktop-main"}, {"input", "what is on today?"}, {"speakReply", false}}}});
  EXPECT_EQ(outcome["task_report"]["assistant_reply"], "Hello from the stand-in server.");
  const std::string last = "event: chat-token\ndata: \" server.\"\n\n";
  ASSERT_TRUE(events.wait_for(last)) << events.data();
  EXPECT_THAT(chat_tokens(events.body()),
              ElementsAre("Hello", " from", " the", " stand-in", " server."));
  stop(bridge);
}

TEST_F(BridgeTasksTest, QueuedTaskCutShortByAKillIsRecoveredAtEachStartUntilCancelled) {
  install_model();
  const fs::path requests = dir_ / "requests.jsonl";
  auto bridge =
      start({{"TAVRIX_STANDIN_STALL_MS", "600000"}, {"TAVRIX_STANDIN_RECORD", requests.string()}});
  const Json queued =
      call(*bridge, {{"cmd", "enqueue_background_task"},
                     {"args", {{"sessionId", "desktop-main"}, {"instruction", "what stalls?"}}}});
  ASSERT_EQ(queued["status"], "running");
  const std::string id = queued["task_id"];
  // The task's chat turn waits on the stalled server.
  ASSERT_TRUE(tavrix::testing::eventually([&] {
    return std::ranges::any_of(standins::read_lines(requests), [](const std::string& body) {
      return body.find("what stalls?") != std::string::npos;
    });
  }));
  kill(bridge);

  Json recovered = queued;
  recovered["status"] = "completed_with_warnings";
  recovered["recovered_from_restart"] = true;
  recovered["assistant_reply"] =
      "Recovered interrupted task after restart: 'what stalls?'. You can re-run or cancel it "
      "anytime.";
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE(restart);
    bridge = start();
    EXPECT_EQ(list_tasks(*bridge), Json::array({recovered}));
    stop(bridge);
  }

  bridge = start();
  const Json cancelled = call(*bridge, {{"cmd", "cancel_task"}, {"args", {{"taskId", id}}}});
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["assistant_reply"], "Cancelled 'what stalls?' immediately.");
  stop(bridge);
  bridge = start();
  EXPECT_EQ(list_tasks(*bridge), Json::array());
  stop(bridge);
}

TEST_F(BridgeTasksTest, HeldTaskComesBackWaitingAndIsGoneOnceRejected) {
  auto bridge = start();
  const Json held = call(*bridge, {{"cmd", "send_command"},
                                   {"args",
                                    {{"sessionId", "desktop-main"},
                                     {"input", "write a document and email it"},
                                     {"speakReply", false}}}})["task_report"];
  ASSERT_EQ(held["status"], "awaiting_confirmation");
  kill(bridge);

  bridge = start();
  Json back = held;
  back["recovered_from_restart"] = true;
  EXPECT_EQ(list_tasks(*bridge), Json::array({back}));
  const Json rejected = call(*bridge, {{"cmd", "resolve_confirmation"},
                                       {"args",
                                        {{"sessionId", "desktop-main"},
                                         {"taskId", held["task_id"]},
                                         {"approve", false},
                                         {"saveTrustRule", false}}}});
  EXPECT_EQ(rejected["status"], "rejected");
  stop(bridge);

  bridge = start();
  EXPECT_EQ(list_tasks(*bridge), Json::array());
  stop(bridge);
}

}  // namespace
}  // namespace tavrix::bridge::testing
