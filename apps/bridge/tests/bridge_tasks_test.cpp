// Requests and background tasks through the real tavrix-bridge test build, restarted on the same
// data folder. The program runs in a network namespace of its own (tests/netns-run), so the
// inference server's fixed port 11435 belongs to these tests alone; the llama-server stand-in
// sits under the data folder's binaries and records each start, so a server left behind by a
// killed bridge is ended by its pid. The namespace has a mount namespace of its own too, so a test
// can put the data folder on a small tmpfs and fill it.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_client.hpp"
#include "bridge_process.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/sqlite.hpp"
#include "tavrix/brain/model_manager.hpp"
#include "tavrix/standins/llama_server.hpp"
#include "tavrix/testing/loopback_http_server.hpp"
#include "tavrix/testing/private_network.hpp"
#include "tavrix/testing/processes.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::bridge::testing {
namespace {

namespace fs = std::filesystem;
using base::Json;
using Env = std::vector<std::pair<std::string, std::string>>;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

bool exited_cleanly(std::optional<int> status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Polls until the condition holds, at most `limit` (generous: a loaded machine is slow to start a
// bridge and its server).
template <typename Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A search page on 127.0.0.1 that holds every search until the test lets it go, then answers a
// page without results.
class StallingSearchPage {
 public:
  StallingSearchPage() = default;
  StallingSearchPage(const StallingSearchPage&) = delete;
  StallingSearchPage& operator=(const StallingSearchPage&) = delete;
  // The held searches are let go before the server stops and waits for them.
  ~StallingSearchPage() { release(); }

  [[nodiscard]] std::string endpoint() const { return server_.url(""); }
  // Waits until a search has come in.
  bool wait_for_search() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 120s, [this] { return !queries_.empty(); });
  }
  // From now on every search, held or new, is answered.
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards queries_, released_
  std::condition_variable changed_;
  std::vector<std::string> queries_;
  bool released_ = false;
  // Last: it goes first, while what its route uses is still there.
  tavrix::testing::LoopbackHttpServer server_{[this](httplib::Server& server) {
    server.Post("/html/", [this](const httplib::Request& request, httplib::Response& response) {
      std::unique_lock lock(mutex_);
      queries_.push_back(request.get_param_value("q"));
      changed_.notify_all();
      changed_.wait_for(lock, 300s, [this] { return released_; });
      response.set_content("<html><body><p>No results.</p></body></html>", "text/html");
    });
  }};
};

// A tmpfs of `bytes` mounted on a folder for the object's life. The test program is root of the
// user and mount namespace tests/netns-run gives it, so the mount is its own and its children's.
class SmallFileSystem {
 public:
  SmallFileSystem(fs::path where, std::size_t bytes) : where_(std::move(where)) {
    fs::create_directories(where_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = std::strerror(errno);
    }
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (error_.empty()) ::umount2(where_.c_str(), MNT_DETACH);
  }

  // Empty when mounted, else why not.
  [[nodiscard]] const std::string& error() const { return error_; }

  // Takes every free block with one file, so no file there can grow.
  void fill() const {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    for (const std::size_t chunk : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{1}}) {
      const std::string bytes(chunk, 'f');
      while (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
      }
    }
    ::close(fd);
    struct statvfs stats {};
    ASSERT_EQ(::statvfs(where_.c_str(), &stats), 0);
    ASSERT_EQ(stats.f_bavail, 0U);
  }
  // Gives the blocks back.
  void free_space() const { fs::remove(filler()); }

 private:
  [[nodiscard]] fs::path filler() const { return where_ / "filler.bin"; }

  fs::path where_;
  std::string error_;
};

// A desktop whose WhatsApp entry, the handler of whatsapp: links, records every address it is
// started with, and a stand-in tavrix-mac-helper in the data folder's bin (where the bridge looks
// for it) that answers "not trusted". While the test holds it, the helper first says so and then
// waits until let go or until the bridge that ran it is gone: a WhatsApp step, which asks the
// helper right after its launch, then stays at work there.
class WhatsAppDesktop {
 public:
  WhatsAppDesktop(const fs::path& root, const fs::path& data_dir) : root_(root) {
    write(root_ / "bin" / "whatsapp",
          "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + launches().string() + "'\n", true);
    write(root_ / "home" / "share" / "applications" / "whatsapp.desktop",
          "[Desktop Entry]\nType=Application\nName=WhatsApp\nExec=" +
              (root_ / "bin" / "whatsapp").string() + " %u\nMimeType=x-scheme-handler/whatsapp;\n",
          false);
    write(root_ / "home" / "config" / "mimeapps.list",
          "[Default Applications]\nx-scheme-handler/whatsapp=whatsapp.desktop\n", false);
    fs::create_directories(root_ / "sys");
    write(data_dir / "bin" / "tavrix-mac-helper",
          "#!/bin/sh\nif [ -e '" + hold_file().string() + "' ]; then\n  : > '" +
              held_file().string() + "'\n  while [ -e '" + hold_file().string() +
              "' ] && kill -0 \"$PPID\" 2>/dev/null; do sleep 0.02; done\nfi\necho false\n",
          true);
  }

  // What the bridge needs besides the test's own: the desktop's folders, and no session bus.
  [[nodiscard]] Env environment() const {
    return {{"XDG_CONFIG_HOME", (root_ / "home" / "config").string()},
            {"XDG_DATA_DIRS", (root_ / "sys").string()},
            {"XDG_CONFIG_DIRS", (root_ / "sys").string()},
            {"XDG_CURRENT_DESKTOP", ""},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string()}};
  }
  // How many times WhatsApp was started with a message (whatsapp://send?...).
  [[nodiscard]] std::size_t sends() const {
    std::ifstream in(launches());
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) count += line.starts_with("whatsapp://send");
    return count;
  }
  // From now on the helper waits once asked.
  void hold() const { write(hold_file(), "", false); }
  // Waits until the helper is held.
  [[nodiscard]] bool wait_held() const {
    return within(120s, [&] { return fs::exists(held_file()); });
  }
  void let_go() const { fs::remove(hold_file()); }

 private:
  static void write(const fs::path& path, const std::string& text, bool program) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (program) fs::permissions(path, fs::perms::owner_all);
  }
  [[nodiscard]] fs::path launches() const { return root_ / "whatsapp_launches.txt"; }
  [[nodiscard]] fs::path hold_file() const { return root_ / "helper.hold"; }
  [[nodiscard]] fs::path held_file() const { return root_ / "helper.held"; }

  fs::path root_;
};

// A directive no keyword rule knows, so the model plans it.
constexpr std::string_view kTidyAndResearch = "tidy my inbox pile then price some tea";
// The keyword plan: open WhatsApp, stage the message, then send it once approved.
constexpr std::string_view kMessageAna = "whatsapp message Ana that lunch is at noon";
constexpr std::string_view kFull = "Memory error: SQLite error: database or disk is full";
constexpr std::string_view kUnsavedNote =
    "\n\nNote: the saved state of this task is out of date (the store could not take it), so "
    "after a restart it may show an earlier state.";
constexpr std::string_view kSendStarted =
    "Started before the restart; it may have run. Its outcome was not saved.";
const std::string kMessageAnaRecovered =
    "Recovered interrupted task after restart: '" + std::string(kMessageAna) +
    "'. You can re-run or cancel it anytime.\n\nNote: 'whatsapp_send' had started and may have "
    "run; nothing after its start was saved. Check its result before you run this task again.";

class BridgeTasksTest : public ::testing::Test {
 protected:
  ~BridgeTasksTest() override { end_servers(); }

  // The test build on the data folder, with the stand-in voice and `extra` in its environment.
  std::unique_ptr<BridgeProcess> start(const Env& extra = {},
                                       const std::string& search = "http://127.0.0.1:9") {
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
                                 "--search-endpoint", search},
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
  // The listed task with that id, else null.
  Json listed_task(const BridgeProcess& bridge, const std::string& id) {
    for (Json& task : list_tasks(bridge)) {
      if (task["task_id"] == id) return task;
    }
    return nullptr;
  }
  // The WhatsApp directive, held at its send step.
  Json held_message(const BridgeProcess& bridge) {
    Json held = call(bridge, send_body(kMessageAna))["task_report"];
    EXPECT_EQ(held["status"], "awaiting_confirmation") << held.dump();
    EXPECT_EQ(held["pending_confirmation"]["tool"], "whatsapp_send") << held.dump();
    return held;
  }
  // The call on a thread of its own, for one that waits on a step.
  static std::future<RawResponse> call_async(const BridgeProcess& bridge, const Json& body) {
    return std::async(std::launch::async, [port = bridge.port(), token = bridge.token(), body] {
      return http_exchange(port, rpc_request(port, body.dump(), bearer(token)));
    });
  }
  static Json resolve_body(const std::string& task_id, bool approve) {
    return {{"cmd", "resolve_confirmation"},
            {"args",
             {{"sessionId", "desktop-main"},
              {"taskId", task_id},
              {"approve", approve},
              {"saveTrustRule", false}}}};
  }
  static Json cancel_body(const std::string& task_id) {
    return {{"cmd", "cancel_task"}, {"args", {{"taskId", task_id}}}};
  }
  static Json send_body(std::string_view input) {
    return {{"cmd", "send_command"},
            {"args", {{"sessionId", "desktop-main"}, {"input", input}, {"speakReply", false}}}};
  }
  Json resolve(const BridgeProcess& bridge, const std::string& task_id, bool approve,
               int status = 200) {
    return call(bridge, resolve_body(task_id, approve), status);
  }
  // The session's stored turns, by role.
  std::vector<std::string> turn_roles(const BridgeProcess& bridge) {
    std::vector<std::string> roles;
    for (const Json& turn :
         call(bridge,
              {{"cmd", "list_history"}, {"args", {{"sessionId", "desktop-main"}, {"limit", 50}}}}))
      roles.push_back(turn["role"]);
    return roles;
  }
  // How many audit rows name `action` with `outcome`.
  std::size_t audited(const BridgeProcess& bridge, std::string_view action,
                      std::string_view outcome) {
    const Json rows = call(bridge, {{"cmd", "list_audit_logs"}, {"args", {{"limit", 500}}}});
    return static_cast<std::size_t>(std::ranges::count_if(rows, [&](const Json& row) {
      return row["action"] == action && row["outcome"] == outcome;
    }));
  }

  // A folder of loose files for the tidy step, and the model's plan for kTidyAndResearch: the
  // tidy step waits for approval, the search goes to the test's search page, then a document is
  // written and an e-mail waits for approval.
  std::string tidy_and_research_plan() {
    const fs::path inbox = dir_ / "home" / "inbox";
    fs::create_directories(inbox);
    for (const char* name : {"notes.txt", "photo.jpg", "report.pdf"}) {
      std::ofstream(inbox / name) << name;
    }
    const Json plan = {
        {"summary", ""},
        {"steps",
         Json::array({{{"tool", "organize_directory_apply"},
                       {"description", "Tidy the inbox"},
                       {"args", {{"path", inbox.string()}}}},
                      {{"tool", "web_search"},
                       {"description", "Find tea prices"},
                       {"args", {{"query", "green tea prices"}}}},
                      {{"tool", "create_document"},
                       {"description", "Write the tea report"},
                       {"args", {{"filename", "tea_report.md"}, {"content", "Tea prices"}}}},
                      {{"tool", "email_draft"},
                       {"description", "Send the report"},
                       {"args", {{"to", "ana@example.org"}, {"body", "The tea report."}}}}})}};
    return plan.dump();
  }
  // The undo manifests the tidy runs wrote.
  std::size_t undo_manifests() const {
    if (!fs::exists(dir_ / "output")) return 0;
    return static_cast<std::size_t>(
        std::ranges::count_if(fs::directory_iterator(dir_ / "output"), [](const auto& entry) {
          return entry.path().filename().string().starts_with("organize_undo_");
        }));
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
    const std::string command_line = tavrix::testing::proc_file(pid, "cmdline");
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

TEST_F(BridgeTasksTest, ApprovedStepCutShortByAKillComesBackInterruptedAndNeverRunsAgain) {
  install_model();
  StallingSearchPage search;
  auto bridge = start({{"TAVRIX_STANDIN_REPLY", tidy_and_research_plan()}}, search.endpoint());
  call(*bridge, {{"cmd", "set_operating_mode"}, {"args", {{"mode", "online"}}}});
  const Json held = call(*bridge, {{"cmd", "send_command"},
                                   {"args",
                                    {{"sessionId", "desktop-main"},
                                     {"input", kTidyAndResearch},
                                     {"speakReply", false}}}})["task_report"];
  ASSERT_EQ(held["status"], "awaiting_confirmation") << held.dump();
  ASSERT_EQ(held["pending_confirmation"]["tool"], "organize_directory_apply");
  const std::string id = held["task_id"];

  // The approved tidy runs, then the search waits on the page: the bridge dies there.
  auto approval = call_async(*bridge, resolve_body(id, true));
  ASSERT_TRUE(search.wait_for_search());
  kill(bridge);
  approval.get();
  ASSERT_EQ(undo_manifests(), 1U);

  bridge = start({}, search.endpoint());
  const Json listed = list_tasks(*bridge);
  ASSERT_EQ(listed.size(), 1U) << listed.dump();
  const Json& recovered = listed[0];
  EXPECT_EQ(recovered["task_id"], id);
  EXPECT_EQ(recovered["status"], "completed_with_warnings");
  EXPECT_EQ(recovered["recovered_from_restart"], true);
  EXPECT_EQ(recovered["pending_confirmation"], nullptr);
  EXPECT_EQ(recovered["assistant_reply"], "Recovered interrupted task after restart: '" +
                                              std::string(kTidyAndResearch) +
                                              "'. You can re-run or cancel it anytime.");
  // The steps tell what ran: the approved tidy as done, the cut search and the rest as not run.
  const Json& steps = recovered["steps"];
  ASSERT_EQ(steps.size(), 4U);
  EXPECT_EQ(steps[0]["status"], "completed");
  EXPECT_THAT(steps[0]["output_summary"].get<std::string>(),
              ::testing::StartsWith("Organized 3 file(s) inside "));
  for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_EQ(steps[i]["status"], "pending") << i;
  // A second approval finds nothing to run.
  EXPECT_EQ(resolve(*bridge, id, true), recovered);
  EXPECT_EQ(audited(*bridge, "organize_directory_apply", "approved_by_user"), 1U);
  EXPECT_EQ(audited(*bridge, "organize_directory_apply", "executed"), 1U);
  EXPECT_EQ(undo_manifests(), 1U);
  stop(bridge);
}

TEST_F(BridgeTasksTest, StopWhileQueuedTasksWaitInTheirChatTurnsKeepsThemForTheNextStart) {
  install_model();
  const fs::path requests = dir_ / "requests.jsonl";
  auto bridge =
      start({{"TAVRIX_STANDIN_STALL_MS", "600000"}, {"TAVRIX_STANDIN_RECORD", requests.string()}});
  std::vector<Json> queued;
  for (const char* instruction : {"what stalls first?", "what stalls second?"}) {
    queued.push_back(
        call(*bridge, {{"cmd", "enqueue_background_task"},
                       {"args", {{"sessionId", "desktop-main"}, {"instruction", instruction}}}}));
  }
  // Both chat turns wait on the stalled server.
  ASSERT_TRUE(within(120s, [&] {
    const std::vector<std::string> bodies = standins::read_lines(requests);
    return std::ranges::all_of(queued, [&](const Json& task) {
      return std::ranges::any_of(bodies, [&](const std::string& body) {
        return body.find(task["instruction"].get<std::string>()) != std::string::npos;
      });
    });
  }));
  stop(bridge);

  // Exactly what a crash at that moment would have left.
  std::vector<Json> recovered;
  for (Json task : queued) {
    task["status"] = "completed_with_warnings";
    task["recovered_from_restart"] = true;
    task["assistant_reply"] = "Recovered interrupted task after restart: '" +
                              task["instruction"].get<std::string>() +
                              "'. You can re-run or cancel it anytime.";
    recovered.push_back(task);
  }
  bridge = start();
  EXPECT_THAT(list_tasks(*bridge).get<std::vector<Json>>(),
              UnorderedElementsAre(recovered[0], recovered[1]));
  EXPECT_THAT(turn_roles(*bridge), ElementsAre("user", "user"));
  stop(bridge);
}

TEST_F(BridgeTasksTest, CancelReachesARunResumedByAnApproval) {
  install_model();
  StallingSearchPage search;
  auto bridge = start({{"TAVRIX_STANDIN_REPLY", tidy_and_research_plan()}}, search.endpoint());
  call(*bridge, {{"cmd", "set_operating_mode"}, {"args", {{"mode", "online"}}}});
  const Json queued =
      call(*bridge, {{"cmd", "enqueue_background_task"},
                     {"args", {{"sessionId", "desktop-main"}, {"instruction", kTidyAndResearch}}}});
  const std::string id = queued["task_id"];
  ASSERT_TRUE(within(120s, [&] {
    const Json listed = list_tasks(*bridge);
    return listed.size() == 1 && listed[0]["status"] == "awaiting_confirmation";
  })) << list_tasks(*bridge).dump();

  auto approval = std::async(std::launch::async, [&] { return resolve(*bridge, id, true); });
  // The tidy ran; the search waits on the page while the user cancels.
  ASSERT_TRUE(search.wait_for_search());
  const Json cancelled = call(*bridge, {{"cmd", "cancel_task"}, {"args", {{"taskId", id}}}});
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["assistant_reply"],
            "Cancelled '" + std::string(kTidyAndResearch) + "' immediately.");
  search.release();

  const Json resumed = approval.get();
  EXPECT_EQ(resumed["status"], "cancelled") << resumed.dump();
  EXPECT_EQ(resumed["pending_confirmation"], nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "output" / "tea_report.md"));
  EXPECT_EQ(audited(*bridge, "create_document", "executed"), 0U);
  const Json listed = list_tasks(*bridge);
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0]["status"], "cancelled");
  EXPECT_EQ(listed[0]["pending_confirmation"], nullptr);
  stop(bridge);

  // Its checkpoint went with the cancel: nothing of it comes back, waiting or otherwise.
  bridge = start({}, search.endpoint());
  EXPECT_EQ(list_tasks(*bridge), Json::array());
  stop(bridge);
}

TEST_F(BridgeTasksTest, ApprovalTheFullDataFolderCannotStoreIsRefusedAndRunsOnceWithSpace) {
  const SmallFileSystem data(dir_ / "data", 8U << 20);
  ASSERT_EQ(data.error(), "");
  const fs::path desktop = dir_ / "home" / "Desktop";
  fs::create_directories(desktop);
  for (const char* name : {"notes.txt", "photo.jpg", "report.pdf"}) {
    std::ofstream(desktop / name) << name;
  }
  const auto loose_files = [&] {
    return std::ranges::count_if(fs::directory_iterator(desktop),
                                 [](const auto& entry) { return entry.is_regular_file(); });
  };
  auto bridge = start();
  const Json held = call(*bridge, send_body("organize my desktop files"))["task_report"];
  ASSERT_EQ(held["status"], "awaiting_confirmation") << held.dump();
  ASSERT_EQ(held["pending_confirmation"]["tool"], "organize_directory_apply");
  const std::string id = held["task_id"];

  // With no room for the approval's checkpoint the approval is refused and the step waits.
  data.fill();
  const Json refused = resolve(*bridge, id, true, 400);
  EXPECT_EQ(refused, Json({{"error", "Memory error: SQLite error: database or disk is full"}}));
  EXPECT_EQ(list_tasks(*bridge), Json::array({held}));
  EXPECT_EQ(loose_files(), 3);
  EXPECT_EQ(undo_manifests(), 0U);
  kill(bridge);

  // Space is back; the restarted task still waits, and one approval runs the step once.
  data.free_space();
  bridge = start();
  Json back = held;
  back["recovered_from_restart"] = true;
  EXPECT_EQ(list_tasks(*bridge), Json::array({back}));
  EXPECT_EQ(loose_files(), 3);
  const Json approved = resolve(*bridge, id, true);
  EXPECT_EQ(approved["status"], "completed") << approved.dump();
  EXPECT_EQ(resolve(*bridge, id, true), approved);
  EXPECT_EQ(loose_files(), 0);
  EXPECT_EQ(undo_manifests(), 1U);
  EXPECT_EQ(audited(*bridge, "organize_directory_apply", "approved_by_user"), 1U);
  EXPECT_EQ(audited(*bridge, "organize_directory_apply", "executed"), 1U);
  stop(bridge);
}

TEST_F(BridgeTasksTest, KillRightAfterAnApprovedSendStartedNeverShowsItWaitingOrPending) {
  const WhatsAppDesktop desktop(dir_.path(), dir_ / "data");
  auto bridge = start(desktop.environment());
  const Json held = held_message(*bridge);
  const std::string id = held["task_id"];
  ASSERT_TRUE(within(30s, [&] { return desktop.sends() == 1; }));

  // The approved send has launched WhatsApp and is still at work when the bridge dies.
  desktop.hold();
  auto approval = call_async(*bridge, resolve_body(id, true));
  ASSERT_TRUE(desktop.wait_held());
  kill(bridge);
  approval.get();
  desktop.let_go();
  ASSERT_TRUE(within(30s, [&] { return desktop.sends() == 2; }));

  bridge = start(desktop.environment());
  const Json task = listed_task(*bridge, id);
  ASSERT_TRUE(task.is_object());
  EXPECT_EQ(task["status"], "completed_with_warnings");
  EXPECT_EQ(task["recovered_from_restart"], true);
  EXPECT_EQ(task["pending_confirmation"], nullptr);
  EXPECT_EQ(task["steps"][2]["status"], "recovered");
  EXPECT_EQ(task["steps"][2]["output_summary"], kSendStarted);
  EXPECT_EQ(task["assistant_reply"], kMessageAnaRecovered);
  // Nothing offers the send again.
  EXPECT_EQ(resolve(*bridge, id, true), task);
  EXPECT_EQ(desktop.sends(), 2U);
  EXPECT_EQ(audited(*bridge, "whatsapp_send", "approved_by_user"), 1U);
  stop(bridge);
}

// A rejection or a cancel of the held send while the data folder is full, then the end of the
// bridge: a clean stop once space is back and other commands ran, or a kill.
struct FullSettling {
  const char* name;
  bool reject;
  bool kill;
};
void PrintTo(const FullSettling& c, std::ostream* out) {
  *out << c.name;
}

class BridgeFullSettlingTest : public BridgeTasksTest,
                               public ::testing::WithParamInterface<FullSettling> {};

TEST_P(BridgeFullSettlingTest, IsRefusedWithTheStoresErrorAndOnceTakenNeverComesBack) {
  const FullSettling& c = GetParam();
  const SmallFileSystem data(dir_ / "data", 8U << 20);
  ASSERT_EQ(data.error(), "");
  const WhatsAppDesktop desktop(dir_.path(), dir_ / "data");
  const auto end = [&](std::unique_ptr<BridgeProcess>& bridge) {
    if (c.kill) {
      kill(bridge);
    } else {
      stop(bridge);
    }
  };
  auto bridge = start(desktop.environment());
  const Json held = held_message(*bridge);
  const std::string id = held["task_id"];
  const Json settle = c.reject ? resolve_body(id, false) : cancel_body(id);

  data.fill();
  EXPECT_EQ(call(*bridge, settle, 400),
            Json({{"error", (c.reject ? "" : "Agent error: ") + std::string(kFull)}}));
  EXPECT_EQ(listed_task(*bridge, id), held);
  data.free_space();
  call(*bridge, send_body("open Safari"));
  end(bridge);

  // The task waits, as the refusal said; settled with room to store it, it is gone for good.
  bridge = start(desktop.environment());
  Json waiting = held;
  waiting["recovered_from_restart"] = true;
  EXPECT_EQ(listed_task(*bridge, id), waiting);
  EXPECT_EQ(call(*bridge, settle)["status"], c.reject ? "rejected" : "cancelled");
  end(bridge);
  bridge = start(desktop.environment());
  EXPECT_EQ(listed_task(*bridge, id), nullptr);
  EXPECT_EQ(resolve(*bridge, id, true, 400), Json({{"error", "Task not found: " + id}}));
  EXPECT_EQ(desktop.sends(), 1U);
  EXPECT_EQ(audited(*bridge, "whatsapp_send", "executed"), 0U);
  stop(bridge);
}

INSTANTIATE_TEST_SUITE_P(Ends, BridgeFullSettlingTest,
                         ::testing::Values(FullSettling{"RejectThenStop", true, false},
                                           FullSettling{"RejectThenKill", true, true},
                                           FullSettling{"CancelThenStop", false, false},
                                           FullSettling{"CancelThenKill", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The data folder fills while an approved send is at work; the bridge then stops with space back,
// or is killed while the folder is full.
class BridgeFullRunTest : public BridgeTasksTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BridgeFullRunTest, TheReplySaysTheStateIsUnsavedAndARestartShowsWhatRanOrThatItIsOld) {
  const bool killed = GetParam();
  const SmallFileSystem data(dir_ / "data", 8U << 20);
  ASSERT_EQ(data.error(), "");
  const WhatsAppDesktop desktop(dir_.path(), dir_ / "data");
  auto bridge = start(desktop.environment());
  const std::string id = held_message(*bridge)["task_id"];

  desktop.hold();
  auto approval = call_async(*bridge, resolve_body(id, true));
  ASSERT_TRUE(desktop.wait_held());
  data.fill();
  desktop.let_go();
  const RawResponse answered = approval.get();
  ASSERT_EQ(answered.status, 200) << answered.body;
  const Json approved = Json::parse(answered.body);
  EXPECT_EQ(approved["status"], "completed_with_warnings");
  EXPECT_THAT(approved["assistant_reply"].get<std::string>(), ::testing::EndsWith(kUnsavedNote));
  EXPECT_EQ(listed_task(*bridge, id), approved);

  if (killed) {
    kill(bridge);
    data.free_space();
    // The store kept the approval only: the send shows as started, and the reply says that
    // nothing after it was saved.
    bridge = start(desktop.environment());
    const Json task = listed_task(*bridge, id);
    ASSERT_TRUE(task.is_object());
    EXPECT_EQ(task["steps"][2]["output_summary"], kSendStarted);
    EXPECT_EQ(task["assistant_reply"], kMessageAnaRecovered);
    EXPECT_EQ(resolve(*bridge, id, true), task);
  } else {
    // The stop stores the ended task (its checkpoint goes), so nothing comes back.
    data.free_space();
    stop(bridge);
    bridge = start(desktop.environment());
    EXPECT_EQ(listed_task(*bridge, id), nullptr);
  }
  EXPECT_EQ(desktop.sends(), 2U);
  stop(bridge);
}

INSTANTIATE_TEST_SUITE_P(Ends, BridgeFullRunTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Kill" : "StopWithSpace"; });

TEST_F(BridgeTasksTest, QueuedTaskOnAFullDataFolderEndsFailedWithinSeconds) {
  const SmallFileSystem data(dir_ / "data", 8U << 20);
  ASSERT_EQ(data.error(), "");
  auto bridge = start();
  list_tasks(*bridge);
  data.fill();
  const Json queued =
      call(*bridge, {{"cmd", "enqueue_background_task"},
                     {"args", {{"sessionId", "desktop-main"}, {"instruction", "open Safari"}}}});
  ASSERT_EQ(queued["status"], "running");
  const std::string id = queued["task_id"];
  ASSERT_TRUE(within(30s, [&] { return listed_task(*bridge, id)["status"] == "failed"; }))
      << list_tasks(*bridge).dump();
  const Json failed = listed_task(*bridge, id);
  EXPECT_EQ(failed["assistant_reply"], kFull);
  EXPECT_EQ(failed["progress_percent"], 100);
  EXPECT_EQ(failed["steps"], Json::array());
  kill(bridge);
  data.free_space();
  // Nothing of it was stored, as the failed task said.
  bridge = start();
  EXPECT_EQ(list_tasks(*bridge), Json::array());
  stop(bridge);
}

TEST_F(BridgeTasksTest, QueuedTaskWhoseGuardCannotJudgeALaterStepEndsFailedWithinSeconds) {
  StallingSearchPage search;
  auto bridge = start({}, search.endpoint());
  call(*bridge, {{"cmd", "set_operating_mode"}, {"args", {{"mode", "online"}}}});
  const Json queued = call(*bridge, {{"cmd", "enqueue_background_task"},
                                     {"args",
                                      {{"sessionId", "desktop-main"},
                                       {"instruction", "research green tea and write a report"}}}});
  const std::string id = queued["task_id"];
  // The permission table goes away while the search waits on the page.
  ASSERT_TRUE(search.wait_for_search());
  auto guard_db = base::Database::open(dir_ / "data" / "tavrix_guard.sqlite");
  ASSERT_TRUE(guard_db);
  ASSERT_TRUE(guard_db->exec("ALTER TABLE permissions RENAME TO permissions_away"));
  search.release();

  ASSERT_TRUE(within(30s, [&] { return listed_task(*bridge, id)["status"] == "failed"; }))
      << list_tasks(*bridge).dump();
  const Json failed = listed_task(*bridge, id);
  EXPECT_THAT(failed["assistant_reply"].get<std::string>(),
              ::testing::StartsWith("Guard security error: "));
  ASSERT_EQ(failed["steps"].size(), 2U);
  EXPECT_EQ(failed["steps"][0]["tool"], "web_search");
  EXPECT_NE(failed["steps"][0]["status"], "pending");
  EXPECT_EQ(failed["steps"][1]["status"], "pending");
  ASSERT_TRUE(guard_db->exec("ALTER TABLE permissions_away RENAME TO permissions"));
  stop(bridge);
  // Its checkpoint went with it.
  bridge = start({}, search.endpoint());
  EXPECT_EQ(list_tasks(*bridge), Json::array());
  stop(bridge);
}

// A stop while the model writes a step's text: the text of a document step, or the body of an
// e-mail step in the chat turn.
struct CutByStop {
  const char* name;
  const char* directive;
  bool queued;                // enqueued as a background task, else sent with send_command
  const char* model_request;  // what the model is asked when the stop comes
  std::size_t steps;          // the steps the restored task lists, none run
};

class BridgeStopCutTest : public BridgeTasksTest,
                          public ::testing::WithParamInterface<CutByStop> {};

TEST_P(BridgeStopCutTest, StopWhileTheModelWritesLeavesNothingWrittenAndTheTaskRestored) {
  const CutByStop& cut = GetParam();
  install_model();
  const fs::path requests = dir_ / "requests.jsonl";
  auto bridge =
      start({{"TAVRIX_STANDIN_STALL_MS", "600000"}, {"TAVRIX_STANDIN_RECORD", requests.string()}});
  std::future<RawResponse> sent;
  if (cut.queued) {
    call(*bridge, {{"cmd", "enqueue_background_task"},
                   {"args", {{"sessionId", "desktop-main"}, {"instruction", cut.directive}}}});
  } else {
    sent = call_async(*bridge, send_body(cut.directive));
  }
  ASSERT_TRUE(within(120s, [&] {
    return std::ranges::any_of(standins::read_lines(requests), [&](const std::string& body) {
      return body.find(cut.model_request) != std::string::npos;
    });
  }));
  stop(bridge);
  if (sent.valid()) sent.get();
  // No stand-in text was filed as the document.
  EXPECT_TRUE(!fs::exists(dir_ / "output") || fs::is_empty(dir_ / "output"));

  bridge = start();
  const Json listed = list_tasks(*bridge);
  ASSERT_EQ(listed.size(), 1U) << listed.dump();
  const Json& task = listed[0];
  EXPECT_EQ(task["instruction"], cut.directive);
  EXPECT_EQ(task["status"], "completed_with_warnings");
  EXPECT_EQ(task["recovered_from_restart"], true);
  EXPECT_EQ(task["assistant_reply"], "Recovered interrupted task after restart: '" +
                                         std::string(cut.directive) +
                                         "'. You can re-run or cancel it anytime.");
  ASSERT_EQ(task["steps"].size(), cut.steps) << task.dump();
  for (const Json& step : task["steps"]) EXPECT_EQ(step["status"], "pending") << step.dump();
  // No step ran or was audited, and no reply was recorded for the session.
  const Json rows = call(*bridge, {{"cmd", "list_audit_logs"}, {"args", {{"limit", 500}}}});
  EXPECT_FALSE(std::ranges::any_of(rows, [](const Json& row) {
    return row["module"] == "tavrix-agent";
  })) << rows.dump();
  EXPECT_THAT(turn_roles(*bridge), ElementsAre("user"));
  stop(bridge);
}

INSTANTIATE_TEST_SUITE_P(
    ModelCalls, BridgeStopCutTest,
    ::testing::Values(CutByStop{"Document", "write a document about green tea", false,
                                "Write a detailed, well-structured Markdown report on", 1},
                      CutByStop{"MailBody", "check my email from Ana", true,
                                "Draft a concise, professional email body", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrix::bridge::testing
