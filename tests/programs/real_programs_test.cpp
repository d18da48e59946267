// The real inference server and transcriber (built into binaries/ by scripts/install-deps.sh)
// through the real tavrix-bridge test build, with tiny models generated for the test and served
// by a loopback hub. The program runs in a network namespace of its own (tests/netns-run), so the
// inference server's fixed port belongs to these tests alone. Each test is skipped when the
// program it needs was not built.
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bridge_client.hpp"
#include "bridge_process.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/process.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/brain/llama_cpp_engine.hpp"
#include "tavrix/brain/model_manager.hpp"
#include "tavrix/ears/whisper_cpp_ears.hpp"
#include "tavrix/standins/llama_server.hpp"
#include "tavrix/testing/loopback_http_server.hpp"
#include "tavrix/testing/processes.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::bridge::testing {
namespace {

namespace fs = std::filesystem;
using base::Json;
using Env = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

const fs::path kPrograms = TAVRIX_PROGRAMS_DIR;
const fs::path kServer = kPrograms / "llama.cpp" / "llama-server";
const fs::path kTranscriber = kPrograms / "whisper.cpp" / "whisper-cli";
constexpr std::uint16_t kServerPort = 11435;
const fs::path kEmulator = "/usr/bin/qemu-x86_64";  // Debian's qemu-user

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs a program to its end; its standard output (empty when it failed).
std::string run(const std::vector<std::string>& command) {
  base::ProcessSpec spec;
  spec.program = command.front();
  spec.args.assign(command.begin() + 1, command.end());
  spec.timeout = std::chrono::minutes(5);
  auto result = base::SystemProcessRunner().run(spec);
  EXPECT_TRUE(result && result->success())
      << command.front() << ": " << (result ? result->stderr_text : "did not start");
  return result ? result->stdout_text : std::string();
}

// Writes a generated model (see make_test_models.py) to `out`.
void make_model(const std::string& kind, const fs::path& out,
                const std::vector<std::string>& options = {}) {
  std::vector<std::string> command = {"/usr/bin/python3", TAVRIX_MODEL_MAKER, kind, out.string()};
  command.insert(command.end(), options.begin(), options.end());
  run(command);
  ASSERT_TRUE(fs::exists(out));
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string text;
  for (const std::string& piece : pieces) text += piece;
  return text;
}

bool listening(std::uint16_t port) {
  try {
    ::close(connect_loopback(port));
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// A download hub on 127.0.0.1 serving files by name.
class Hub {
 public:
  // Serves `file` as `name`; its catalogue entry for model `id`.
  Json add(const std::string& id, const std::string& name, const fs::path& file) {
    const std::string& bytes = files_[name] = read_file(file);
    return {{"id", id},
            {"download_url", server_.url("/" + name)},
            {"download_bytes", bytes.size()},
            {"expected_sha256",
             base::sha256_hex(base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size()))}};
  }

 private:
  std::map<std::string, std::string> files_;  // filled before any download
  tavrix::testing::LoopbackHttpServer server_{[this](httplib::Server& server) {
    server.Get(R"(/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
      const auto found = files_.find(request.matches[1]);
      if (found == files_.end()) {
        response.status = 404;
        return;
      }
      response.set_content(found->second, "application/octet-stream");
    });
  }};
};

class RealProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "data" / "binaries");
  }
  ~RealProgramsTest() override {
    // A server left by a failed test must not outlive it.
    if (server_pid_ > 0 && tavrix::testing::running(server_pid_)) ::kill(server_pid_, SIGKILL);
  }

  // The data folder's binaries lead to the built program's folder.
  static bool built(const fs::path& program) { return fs::exists(program); }
  void link_programs(const fs::path& program) {
    fs::create_directory_symlink(program.parent_path(),
                                 dir_ / "data" / "binaries" / program.parent_path().filename());
  }

  // How a program is started besides its arguments: in which folder (the test's own by
  // default), with which variables added, and through which program that runs it.
  struct Setting {
    std::optional<fs::path> folder;
    Env env;
    std::optional<std::string> through;
  };

  // A program of the test builds (the bridge by default) over this test's folders, as started;
  // start() also reads the bridge's listening line.
  std::unique_ptr<BridgeProcess> launch(const std::vector<std::string>& args,
                                        const std::string& program = TAVRIX_BRIDGE_TEST,
                                        const Setting& setting = {}) {
    Env env = {{"TAVRIX_DATA_DIR", (dir_ / "data").string()},
               {"TAVRIX_OUTPUT_DIR", (dir_ / "output").string()},
               {"HOME", (dir_ / "home").string()},
               {"XDG_DATA_HOME", (dir_ / "home" / "share").string()},
               {"TMPDIR", (dir_ / "tmp").string()},
               {"DISPLAY", ""},
               {"WAYLAND_DISPLAY", ""}};
    env.insert(env.end(), setting.env.begin(), setting.env.end());
    std::vector<std::string> all = {"--voice-program",
                                    std::string(TAVRIX_STANDINS_DIR) + "/espeak-ng"};
    all.insert(all.end(), args.begin(), args.end());
    if (setting.through) all.insert(all.begin(), program);
    return std::make_unique<BridgeProcess>(setting.through.value_or(program), all,
                                           setting.folder.value_or(dir_.path()), env);
  }
  std::unique_ptr<BridgeProcess> start(const std::vector<std::string>& args = {},
                                       const Setting& setting = {}) {
    auto bridge = launch(args, TAVRIX_BRIDGE_TEST, setting);
    EXPECT_TRUE(bridge->parse_listening_line()) << bridge->all_stderr();
    return bridge;
  }

  // A catalogue of one language model, "dovra-tavrix-nano", served by `hub`, that answers every
  // prompt with `reply`; the bridge's arguments that use it.
  std::vector<std::string> nano_catalogue(Hub& hub, const std::string& reply) {
    make_model("llama", dir_ / "nano.gguf", {"--reply", reply});
    std::ofstream(dir_ / "catalogue.json")
        << Json::array({hub.add("dovra-tavrix-nano", "nano.gguf", dir_ / "nano.gguf")}).dump();
    return {"--catalogue", (dir_ / "catalogue.json").string()};
  }
  // The speech model the recogniser uses, generated into its place in the data folder.
  fs::path install_speech_model() {
    const brain::ModelManager models(dir_ / "data" / "models");
    const fs::path model = models.plaintext_path(*models.find_entry("dovra-tavrix-ears-lite"));
    fs::create_directories(model.parent_path());
    make_model("whisper", model);
    return model;
  }
  // A recording of `text` spoken by espeak-ng.
  fs::path spoken(const std::string& text) {
    const fs::path wav = dir_ / "spoken.wav";
    run({"/usr/bin/espeak-ng", "-w", wav.string(), text});
    return wav;
  }

  // Downloads the nano model (online mode).
  void download_nano(const BridgeProcess& bridge) {
    call(bridge, {{"cmd", "set_operating_mode"}, {"args", {{"mode", "online"}}}});
    call(bridge, {{"cmd", "download_model"}, {"args", {{"modelId", "dovra-tavrix-nano"}}}});
  }

  Json call(const BridgeProcess& bridge, const Json& body, int status = 200) {
    const RawResponse response = http_exchange(
        bridge.port(), rpc_request(bridge.port(), body.dump(), bearer(bridge.token())),
        std::chrono::minutes(5));
    EXPECT_EQ(response.status, status) << body.dump() << ": " << response.body;
    return Json::parse(response.body, nullptr, false);
  }
  Json ask(const BridgeProcess& bridge, const std::string& input) {
    return call(
        bridge,
        {{"cmd", "send_command"},
         {"args", {{"sessionId", "desktop-main"}, {"input", input}, {"speakReply", false}}}});
  }
  Json select(const BridgeProcess& bridge, const std::string& id) {
    return call(bridge, {{"cmd", "select_model"}, {"args", {{"modelId", id}}}});
  }

  // The server the bridge recorded, and the runtime copies of sealed models.
  pid_t recorded_server() {
    const fs::path record = dir_ / "data" / "models" / "runtime-server.json";
    if (!fs::exists(record)) return -1;
    server_pid_ = Json::parse(read_file(record)).at("pid").get<pid_t>();
    return server_pid_;
  }
  std::string command_line(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::ranges::replace(text, '\0', ' ');
    return text;
  }
  std::vector<std::string> runtime_copies() {
    std::vector<std::string> names;
    const fs::path runtime = dir_ / "data" / "models" / "runtime";
    if (!fs::exists(runtime)) return names;
    for (const auto& entry : fs::directory_iterator(runtime)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  void stop(std::unique_ptr<BridgeProcess>& bridge) {
    bridge->signal(SIGTERM);
    const std::optional<int> status = bridge->wait();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "status " << status.value_or(-1) << ": " << bridge->all_stderr();
    bridge.reset();
  }

  tavrix::testing::TempDir dir_;
  pid_t server_pid_ = -1;
};

TEST_F(RealProgramsTest, DownloadedSealedModelAnswersInStreamedPiecesAndASwitchRestartsTheServer) {
  if (!built(kServer)) GTEST_SKIP() << "llama-server was not built: scripts/install-deps.sh";
  link_programs(kServer);
  // Each model answers every prompt with its own reply, one character per token.
  make_model("llama", dir_ / "nano.gguf", {"--reply", "Hi, Tavrox!"});
  make_model("llama", dir_ / "core.gguf", {"--reply", "Yes, docking."});
  Hub hub;
  const Json catalogue = {hub.add("dovra-tavrix-nano", "nano.gguf", dir_ / "nano.gguf"),
                          hub.add("dovra-tavrix-core", "core.gguf", dir_ / "core.gguf")};
  std::ofstream(dir_ / "catalogue.json") << catalogue.dump();

  auto bridge = start({"--catalogue", (dir_ / "catalogue.json").string()});
  EventStream events(bridge->port(), bridge->token());
  ASSERT_TRUE(events.wait_for(": connected"));
  call(*bridge, {{"cmd", "set_operating_mode"}, {"args", {{"mode", "online"}}}});
  for (const char* id : {"dovra-tavrix-nano", "dovra-tavrix-core"}) {
    call(*bridge, {{"cmd", "download_model"}, {"args", {{"modelId", id}}}});
  }
  const Json sealed =
      call(*bridge, {{"cmd", "seal_model_encrypted"},
                     {"args", {{"modelId", "dovra-tavrix-nano"}, {"removePlaintext", true}}}});
  ASSERT_FALSE(sealed.is_discarded());

  // The sealed model runs from a runtime copy.
  const Json nano = select(*bridge, "dovra-tavrix-nano");
  ASSERT_EQ(nano["running"], true) << nano.dump();
  EXPECT_EQ(nano["active_model_id"], "dovra-tavrix-nano");
  EXPECT_EQ(nano["encrypted_runtime_active"], true);
  std::vector<std::string> copies = runtime_copies();
  ASSERT_EQ(copies.size(), 1U);
  EXPECT_TRUE(copies[0].starts_with("dovra-tavrix-nano-")) << copies[0];
  const pid_t first = recorded_server();
  ASSERT_GT(first, 0);
  EXPECT_NE(command_line(first).find(copies[0]), std::string::npos) << command_line(first);

  const Json outcome = ask(*bridge, "what is on today?");
  EXPECT_EQ(outcome["task_report"]["assistant_reply"], "Hi, Tavrox!") << outcome.dump();
  ASSERT_TRUE(events.wait_for("event: chat-token\ndata: \"!\"\n\n")) << events.body();
  EXPECT_EQ(chat_tokens(events.body()),
            (std::vector<std::string>{"H", "i", ",", " ", "T", "a", "v", "r", "o", "x", "!"}));

  // The other model (sealed at its download): a new server on its own copy; the old server and
  // its copy are gone.
  const Json core = select(*bridge, "dovra-tavrix-core");
  ASSERT_EQ(core["running"], true) << core.dump();
  EXPECT_EQ(core["active_model_id"], "dovra-tavrix-core");
  const pid_t second = recorded_server();
  EXPECT_NE(second, first);
  EXPECT_FALSE(tavrix::testing::running(first));
  copies = runtime_copies();
  ASSERT_EQ(copies.size(), 1U);
  EXPECT_TRUE(copies[0].starts_with("dovra-tavrix-core-")) << copies[0];
  EXPECT_NE(command_line(second).find(copies[0]), std::string::npos) << command_line(second);
  const Json again = ask(*bridge, "how are you doing today?");
  EXPECT_EQ(again["task_report"]["assistant_reply"], "Yes, docking.") << again.dump();

  // Back on the sealed one, then a stop: no server, no copy, no listener.
  ASSERT_EQ(select(*bridge, "dovra-tavrix-nano")["running"], true);
  const pid_t third = recorded_server();
  EXPECT_EQ(runtime_copies().size(), 1U);
  stop(bridge);
  EXPECT_TRUE(tavrix::testing::eventually([&] { return !tavrix::testing::running(third); }));
  EXPECT_EQ(runtime_copies(), std::vector<std::string>{});
  EXPECT_FALSE(listening(kServerPort));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "models" / "runtime-server.json"));
}

// One running instance per data folder, with the real server: while a bridge runs a sealed
// model, a second bridge and the window program started on its data folder end at once with a
// message naming the folder and the running bridge's process, also once the lock file has been
// deleted, and once another file has been renamed over it (an editor, a sync tool, a backup
// restore); the running bridge's runtime copy, its server and the record of it, and its answers
// stay as they were. Once it is killed (SIGKILL, its server dying with it), a new start has the
// folder and answers again.
TEST_F(RealProgramsTest, ASecondInstanceOnTheDataFolderTouchesNothingOfTheFirst) {
  if (!built(kServer)) GTEST_SKIP() << "llama-server was not built: scripts/install-deps.sh";
  link_programs(kServer);
  make_model("llama", dir_ / "nano.gguf", {"--reply", "Hi, Tavrox!"});
  Hub hub;
  std::ofstream(dir_ / "catalogue.json")
      << Json::array({hub.add("dovra-tavrix-nano", "nano.gguf", dir_ / "nano.gguf")}).dump();
  const std::vector<std::string> args = {"--catalogue", (dir_ / "catalogue.json").string()};

  auto bridge = start(args);
  call(*bridge, {{"cmd", "set_operating_mode"}, {"args", {{"mode", "online"}}}});
  call(*bridge, {{"cmd", "download_model"}, {"args", {{"modelId", "dovra-tavrix-nano"}}}});
  call(*bridge, {{"cmd", "seal_model_encrypted"},
                 {"args", {{"modelId", "dovra-tavrix-nano"}, {"removePlaintext", true}}}});
  const Json selected = select(*bridge, "dovra-tavrix-nano");
  ASSERT_EQ(selected["running"], true) << selected.dump();
  ASSERT_EQ(selected["encrypted_runtime_active"], true);
  const std::vector<std::string> copies = runtime_copies();
  ASSERT_EQ(copies.size(), 1U);
  const fs::path copy = dir_ / "data" / "models" / "runtime" / copies[0];
  const std::string weights = read_file(copy);
  const fs::path record = dir_ / "data" / "models" / "runtime-server.json";
  const std::string recorded = read_file(record);
  const pid_t server = recorded_server();
  ASSERT_GT(server, 0);
  EXPECT_EQ(ask(*bridge, "what is on today?")["task_report"]["assistant_reply"], "Hi, Tavrox!");

  const std::string message = "the data folder " + (dir_ / "data").string() +
                              " is in use by another running DOVRA TAVRIX (process " +
                              std::to_string(bridge->pid()) +
                              "); only one may use a data folder at a time\n";
  // Each program, and what it writes on its way out.
  const std::pair<std::string, std::string> programs[] = {
      {TAVRIX_BRIDGE_TEST, "tavrix-bridge: " + message},
      {TAVRIX_DESKTOP_TEST, "tavrix-desktop: " + message}};
  const fs::path lock_file = dir_ / "data" / "tavrix.lock";
  const std::pair<const char*, std::function<void()>> lock_files[] = {
      {"as it is", [] {}},
      {"deleted", [&] { fs::remove(lock_file); }},
      {"replaced",
       [&] {
         std::ofstream(dir_ / "restored.lock") << "1\n";
         fs::rename(dir_ / "restored.lock", lock_file);
       }},
  };
  for (const auto& [state, tamper] : lock_files) {
    SCOPED_TRACE(std::string("the lock file ") + state);
    tamper();
    for (const auto& [program, written] : programs) {
      auto second = launch(args, program);
      const std::optional<int> ended = second->wait();
      ASSERT_TRUE(ended) << program << " still runs";
      EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) != 0) << program << ": " << *ended;
      EXPECT_EQ(second->all_stderr(), written);
    }
  }

  EXPECT_EQ(runtime_copies(), copies);
  EXPECT_TRUE(read_file(copy) == weights) << "the runtime copy changed";
  EXPECT_EQ(read_file(record), recorded);
  EXPECT_TRUE(tavrix::testing::running(server));
  EXPECT_EQ(call(*bridge, {{"cmd", "get_snapshot"}, {"args", Json::object()}})["brain"]["running"],
            true);
  EXPECT_EQ(ask(*bridge, "how are you doing today?")["task_report"]["assistant_reply"],
            "Hi, Tavrox!");

  bridge->signal(SIGKILL);
  ASSERT_TRUE(bridge->wait());
  bridge.reset();
  EXPECT_TRUE(tavrix::testing::eventually([&] { return !tavrix::testing::running(server); }));
  auto next = start(args);
  ASSERT_EQ(select(*next, "dovra-tavrix-nano")["running"], true);
  EXPECT_EQ(ask(*next, "what is on today?")["task_report"]["assistant_reply"], "Hi, Tavrox!");
  stop(next);
}

TEST_F(RealProgramsTest, InterruptAllStopsTheServersGeneration) {
  if (!built(kServer)) GTEST_SKIP() << "llama-server was not built: scripts/install-deps.sh";
  link_programs(kServer);
  // An endless reply on many layers: one at the full token limit takes seconds, so the interrupt
  // lands inside it.
  make_model("llama", dir_ / "nano.gguf",
             {"--layers", "24", "--endless", "--reply", "abcdefghijklmnopqrstuvwxyz."});
  Hub hub;
  std::ofstream(dir_ / "catalogue.json")
      << Json::array({hub.add("dovra-tavrix-nano", "nano.gguf", dir_ / "nano.gguf")}).dump();
  auto bridge = start({"--catalogue", (dir_ / "catalogue.json").string()});
  EventStream events(bridge->port(), bridge->token());
  ASSERT_TRUE(events.wait_for(": connected"));
  call(*bridge, {{"cmd", "set_operating_mode"}, {"args", {{"mode", "online"}}}});
  call(*bridge, {{"cmd", "download_model"}, {"args", {{"modelId", "dovra-tavrix-nano"}}}});
  ASSERT_EQ(select(*bridge, "dovra-tavrix-nano")["running"], true);

  auto asked = std::async(std::launch::async, [&] { return ask(*bridge, "what is on today?"); });
  ASSERT_TRUE(events.wait_for("event: chat-token", std::chrono::minutes(2))) << events.body();
  EXPECT_EQ(call(*bridge, {{"cmd", "interrupt_all"}, {"args", Json::object()}}), true);
  const Json outcome = asked.get();
  const std::string reply = outcome["task_report"]["assistant_reply"];

  // The server's slots go idle at once, well before the token limit was reached.
  const auto idle = [] {
    const RawResponse slots = http_exchange(
        kServerPort, "GET /slots HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const Json list = Json::parse(slots.body, nullptr, false);
    return list.is_array() &&
           std::ranges::none_of(list, [](const Json& slot) { return slot["is_processing"]; });
  };
  EXPECT_TRUE(tavrix::testing::eventually(idle));
  const std::vector<std::string> tokens = chat_tokens(events.body());
  EXPECT_LT(tokens.size(), 300U);
  EXPECT_EQ(base::trim(joined(tokens)), reply);
  stop(bridge);
}

TEST_F(RealProgramsTest, SpokenWavIsTranscribedLikeADirectRunAndLeavesNoFile) {
  if (!built(kTranscriber)) GTEST_SKIP() << "whisper-cli was not built: scripts/install-deps.sh";
  link_programs(kTranscriber);
  const fs::path model = install_speech_model();
  const fs::path wav = spoken("please open the notes and write a short list");
  const std::string direct =
      ears::clean_whisper_output(run({kTranscriber.string(), "-m", model.string(), "-f",
                                      wav.string(), "-l", "en", "-np", "--no-timestamps", "-ng"}));
  ASSERT_FALSE(direct.empty());

  auto bridge = start();
  const std::string audio = read_file(wav);
  const Json heard = call(
      *bridge,
      {{"cmd", "transcribe_audio_base64"},
       {"args",
        {{"wavBase64", base::base64_encode(base::ByteView(
                           reinterpret_cast<const std::uint8_t*>(audio.data()), audio.size()))}}}});
  EXPECT_EQ(heard["text"], direct) << heard.dump();
  EXPECT_EQ(heard["engine"], ears::kWhisperEngine) << heard.dump();
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  stop(bridge);
}

// The names of ggml's backends, for each of which ggml_backend_load_all loads every
// libggml-NAME-*.so it finds (to ask its score) and, when none scores, libggml-NAME.so.
constexpr const char* kGgmlBackends[] = {"blas",   "zendnn",  "cann", "cuda",     "hip",
                                         "metal",  "rpc",     "sycl", "vulkan",   "virtgpu",
                                         "opencl", "hexagon", "musa", "openvino", "cpu"};

// Plants the library under every name ggml searches for in `folder`, and once more as
// libggml-out-of-tree.so, the library a GGML_BACKEND_PATH of the environment names.
void plant_backends(const fs::path& folder) {
  fs::create_directories(folder);
  for (const char* name : kGgmlBackends) {
    for (const std::string& file :
         {fmt::format("libggml-{}-planted.so", name), fmt::format("libggml-{}.so", name)}) {
      fs::copy_file(TAVRIX_PLANTED_BACKEND, folder / file);
    }
  }
  fs::copy_file(TAVRIX_PLANTED_BACKEND, folder / "libggml-out-of-tree.so");
}

// The programs whose process ran the planted code in `folder`, one line each time.
std::string planted_code_ran_in(const fs::path& folder) {
  return read_file(folder / "planted-ran");
}

// A folder laid out as a llama.cpp build with dynamically loaded backends: the real ggml
// libraries, and as "llama-server" a program that loads its backends as such a build does at
// its start (ggml_loader.c).
fs::path dynamic_backend_build(const fs::path& folder) {
  fs::create_directories(folder);
  for (const auto& entry : fs::directory_iterator(kServer.parent_path())) {
    if (entry.path().filename() != "llama-server" &&
        !entry.path().filename().string().starts_with('.')) {
      fs::create_symlink(entry.path(), folder / entry.path().filename());
    }
  }
  fs::copy_file(TAVRIX_GGML_LOADER, folder / "llama-server");
  return folder / "llama-server";
}

// Runs `program` with `args` in `folder` with GGML_BACKEND_PATH naming the out-of-tree plant
// there, as a user's shell would start it.
void run_in(const fs::path& folder, const fs::path& program, std::vector<std::string> args,
            const Env& env = {}) {
  base::ProcessSpec spec{.program = program.string(),
                         .args = std::move(args),
                         .env = env,
                         .working_dir = folder,
                         .timeout = std::chrono::minutes(2)};
  spec.env.emplace_back("GGML_BACKEND_PATH", (folder / "libggml-out-of-tree.so").string());
  auto ran = base::SystemProcessRunner().run(spec);
  ASSERT_TRUE(ran) << ran.error().message();
}

// The programs the assistant runs start in their own folders and load code only from there,
// whatever folder the assistant was started in and whatever GGML_BACKEND_PATH says. Started
// from a folder holding ggml backend libraries under every name ggml searches for (as a
// Downloads folder or an unpacked archive might), whisper-cli and a ggml program built with
// dynamically loaded backends do run that code; started by the assistant from the same folder,
// the real llama-server answers a chat and whisper-cli transcribes speech, the dynamically
// loading server starts too, and the planted code never runs in any of them.
TEST_F(RealProgramsTest, TheProgramsLoadNoCodeFromTheFolderTheAssistantWasStartedIn) {
  if (!built(kServer) || !built(kTranscriber)) {
    GTEST_SKIP() << "llama-server or whisper-cli was not built: scripts/install-deps.sh";
  }
  const fs::path downloads = dir_ / "Downloads";
  plant_backends(downloads);
  const fs::path loader = dynamic_backend_build(dir_ / "dynamic" / "llama.cpp");

  // What the planted code does where nothing keeps it out.
  run_in(downloads, kTranscriber, {"--help"});
  run_in(downloads, loader, {}, {{"LD_LIBRARY_PATH", loader.parent_path().string()}});
  const std::string ran = planted_code_ran_in(downloads);
  EXPECT_NE(ran.find(fs::canonical(kTranscriber).string() + "\n"), std::string::npos) << ran;
  EXPECT_NE(ran.find(loader.string() + "\n"), std::string::npos) << ran;
  fs::remove(downloads / "planted-ran");

  link_programs(kServer);
  link_programs(kTranscriber);
  install_speech_model();
  const std::string audio = read_file(spoken("please open the notes"));
  const Json transcribe = {
      {"cmd", "transcribe_audio_base64"},
      {"args",
       {{"wavBase64", base::base64_encode(base::ByteView(
                          reinterpret_cast<const std::uint8_t*>(audio.data()), audio.size()))}}}};
  Hub hub;
  const std::vector<std::string> args = nano_catalogue(hub, "Hi, Tavrox!");
  const Setting from_downloads{
      .folder = downloads,
      .env = {{"GGML_BACKEND_PATH", (downloads / "libggml-out-of-tree.so").string()}},
      .through = std::nullopt};

  auto bridge = start(args, from_downloads);
  download_nano(*bridge);
  ASSERT_EQ(select(*bridge, "dovra-tavrix-nano")["running"], true);
  EXPECT_EQ(ask(*bridge, "what is on today?")["task_report"]["assistant_reply"], "Hi, Tavrox!");
  const Json heard = call(*bridge, transcribe);
  EXPECT_FALSE(heard["text"].get<std::string>().empty()) << heard.dump();
  EXPECT_EQ(heard["engine"], ears::kWhisperEngine) << heard.dump();
  stop(bridge);

  // The same start on a server that loads its backends at run time: it searches its folder and
  // the one it runs in, both its own, and exits.
  fs::remove(dir_ / "data" / "binaries" / "llama.cpp");
  fs::create_directory_symlink(loader.parent_path(), dir_ / "data" / "binaries" / "llama.cpp");
  bridge = start(args, from_downloads);
  const Json refused =
      call(*bridge, {{"cmd", "select_model"}, {"args", {{"modelId", "dovra-tavrix-nano"}}}}, 400);
  EXPECT_NE(refused.dump().find("the server exited with status 0"), std::string::npos)
      << refused.dump();
  stop(bridge);

  EXPECT_EQ(planted_code_ran_in(downloads), "");
}

// In a sandbox without the kernel's socket lookup (NETLINK_SOCK_DIAG), the engine cannot tell its
// server's answers from another program's: a model selection fails at once saying so instead of
// waiting out its probes, the status keeps the reason, no server or decrypted copy is left, and
// a chat answers without waiting for a server.
TEST_F(RealProgramsTest, WithoutTheSocketLookupNothingStartsOrWaitsAndTheStatusSaysWhy) {
  if (!built(kServer)) GTEST_SKIP() << "llama-server was not built: scripts/install-deps.sh";
  link_programs(kServer);
  Hub hub;
  const std::vector<std::string> args = nano_catalogue(hub, "Hi, Tavrox!");
  auto bridge =
      start(args, {.folder = std::nullopt, .env = {}, .through = TAVRIX_WITHOUT_SOCKET_LOOKUP});
  download_nano(*bridge);
  const std::string reason = fmt::format("{} (Operation not permitted)",
                                         brain::LlamaCppEngine::kSocketLookupUnavailableText);

  // Before, the selection waited out 60 probes (about 90 s) and then blamed the model's load.
  const auto before = std::chrono::steady_clock::now();
  const Json refused =
      call(*bridge, {{"cmd", "select_model"}, {"args", {{"modelId", "dovra-tavrix-nano"}}}}, 400);
  EXPECT_EQ(refused["error"], "Brain error: Inference failed: " + reason);
  const Json brain = call(*bridge, {{"cmd", "get_snapshot"}, {"args", Json::object()}})["brain"];
  EXPECT_EQ(brain["running"], false);
  EXPECT_EQ(brain["unavailable_reason"], reason) << brain.dump();
  const Json outcome = ask(*bridge, "what is on today?");
  EXPECT_TRUE(outcome["task_report"]["assistant_reply"].is_string()) << outcome.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(40));
  EXPECT_EQ(recorded_server(), -1);
  EXPECT_EQ(runtime_copies(), std::vector<std::string>{});
  stop(bridge);
}

// Built for any CPU (TAVRIX_PROGRAMS_CPU=any), the programs pick their CPU code when they start,
// so they run on x86-64 CPUs older than the one that built them: under an emulated Haswell (AVX2,
// no AVX-512) and the emulator's plain qemu64 (SSE3 at most), each answers a chat and
// transcribes speech. (A build tuned to this CPU names it in its stamp instead, and another CPU
// gets a build of its own: build_programs_test.cpp.)
TEST_F(RealProgramsTest, ProgramsBuiltForAnyCpuRunOnOlderX86Cpus) {
  utsname machine{};
  ::uname(&machine);
  if (std::string(machine.machine) != "x86_64") GTEST_SKIP() << "not an x86-64 machine";
  if (!fs::exists(kEmulator)) GTEST_SKIP() << "qemu-x86_64 is not installed (Debian's qemu-user)";
  if (!built(kServer) || !built(kTranscriber)) {
    GTEST_SKIP() << "llama-server or whisper-cli was not built: scripts/install-deps.sh";
  }
  for (const fs::path& program : {kServer, kTranscriber}) {
    const std::string stamp = read_file(program.parent_path() / ".pinned");
    if (stamp.find("\ncpu ") != std::string::npos) {
      GTEST_SKIP() << program.parent_path().string()
                   << " holds a build tuned to this machine's CPU, which runs on no older one; "
                      "TAVRIX_PROGRAMS_CPU=any scripts/build-programs.sh builds one for any "
                      "x86-64 CPU";
    }
  }
  make_model("llama", dir_ / "nano.gguf", {"--reply", "Hi, Tavrox!"});
  make_model("whisper", dir_ / "ears.bin");
  const fs::path wav = dir_ / "spoken.wav";
  run({"/usr/bin/espeak-ng", "-w", wav.string(), "please open the notes"});

  for (const char* cpu : {"Haswell", "qemu64"}) {
    SCOPED_TRACE(cpu);
    base::ProcessSpec spec{
        .program = kEmulator.string(),
        .args = {"-cpu", cpu, kServer.string(), "--model", (dir_ / "nano.gguf").string(), "--host",
                 "127.0.0.1", "--port", std::to_string(kServerPort), "--ctx-size", "512",
                 "--threads", "2"}};
    auto server = base::ChildProcess::spawn(spec);
    ASSERT_TRUE(server.has_value());
    // Polled a second at a time, so a server that died (an illegal instruction) ends the wait.
    bool healthy = false;
    std::optional<base::ProcessResult> ended;
    for (int second = 0; second < 300 && !healthy && !ended; ++second) {
      healthy = standins::wait_for_answer(kServerPort, "/health", 200, std::chrono::seconds(1));
      if (!healthy) ended = server->wait(std::chrono::milliseconds(0));
    }
    if (!healthy) {
      FAIL() << "llama-server did not become healthy; "
             << (!ended               ? std::string("still running")
                 : ended->term_signal ? "ended by signal " + std::to_string(*ended->term_signal)
                                      : "exited " + std::to_string(ended->exit_code.value_or(-1)));
    }
    httplib::Client client("127.0.0.1", kServerPort);
    client.set_read_timeout(std::chrono::minutes(5));
    const auto answer =
        client.Post("/v1/chat/completions",
                    Json{{"messages", {{{"role", "user"}, {"content", "what is on today?"}}}},
                         {"max_tokens", 32}}
                        .dump(),
                    "application/json");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    const Json reply = Json::parse(answer->body, nullptr, false);
    EXPECT_EQ(reply["choices"][0]["message"]["content"], "Hi, Tavrox!") << answer->body;
    server->kill();

    const std::string heard = ears::clean_whisper_output(run(
        {kEmulator.string(), "-cpu", cpu, kTranscriber.string(), "-m", (dir_ / "ears.bin").string(),
         "-f", wav.string(), "-l", "en", "-np", "--no-timestamps", "-ng", "-t", "2"}));
    EXPECT_FALSE(heard.empty());
  }
}

}  // namespace
}  // namespace tavrix::bridge::testing
