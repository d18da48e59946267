// `cmake --install` of this build into a temporary prefix, then the installed assistant run from
// there, far from any checkout: the window program under Xvfb starts the installed inference
// server on its own (the boot at its first command), and the bridge's test build, installed
// beside it for this test alone (component tavrix-install-test), runs the same core through its
// commands: the server, a transcription and the helper, each from the prefix. Tiny generated
// models (make_test_models.py) stand in the data folder as plaintext weights. The program runs in
// a network namespace of its own (tests/netns-run): the server's port is fixed. Skipped when
// set-up has not built the programs (the install needs them).
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge_client.hpp"
#include "bridge_process.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/process.hpp"
#include "tavrix/brain/model_manager.hpp"
#include "tavrix/ears/whisper_cpp_ears.hpp"
#include "tavrix/standins/llama_server.hpp"
#include "tavrix/testing/processes.hpp"
#include "tavrix/testing/temp_dir.hpp"
#include "tavrix/testing/xvfb.hpp"

namespace tavrix::bridge::testing {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

const fs::path kPrograms = TAVRIX_PROGRAMS_DIR;
constexpr std::uint16_t kServerPort = 11435;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs a command to its end; its result (a failure to start fails the test).
base::ProcessResult run_command(const std::vector<std::string>& command) {
  base::ProcessSpec spec{.program = command.front(),
                         .args = {command.begin() + 1, command.end()},
                         .timeout = std::chrono::minutes(5)};
  auto result = base::SystemProcessRunner().run(spec);
  EXPECT_TRUE(result.has_value()) << command.front();
  return result ? *result : base::ProcessResult{};
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Polls until the condition holds or the (generous) limit passes.
template <typename Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The program a running process runs (/proc/PID/exe), empty when it has ended.
fs::path program_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"llama.cpp/llama-server", "whisper.cpp/whisper-cli"}) {
      if (!fs::exists(kPrograms / program)) {
        GTEST_SKIP() << kPrograms / program
                     << " was not built, and the install needs it: scripts/install-deps.sh";
      }
    }
    for (const char* folder : {"home", "tmp", "elsewhere"}) fs::create_directories(dir_ / folder);
  }

  [[nodiscard]] fs::path prefix() const { return dir_ / "prefix"; }
  [[nodiscard]] fs::path installed() const { return prefix() / "lib" / "tavrix"; }
  [[nodiscard]] fs::path data() const { return dir_ / "data"; }

  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"TAVRIX_DATA_DIR", data().string()},
            {"TAVRIX_OUTPUT_DIR", (dir_ / "output").string()},
            {"HOME", (dir_ / "home").string()},
            {"XDG_DATA_HOME", (dir_ / "home" / "share").string()},
            {"TMPDIR", (dir_ / "tmp").string()}};
  }

  // The inference server the running assistant recorded (0 while there is none).
  pid_t recorded_server() {
    const fs::path record = data() / "models" / "runtime-server.json";
    const Json parsed = Json::parse(contents(record), nullptr, false);
    if (!parsed.is_object() || !parsed.contains("pid")) return 0;
    server_ = parsed["pid"].get<pid_t>();
    return server_;
  }

  void TearDown() override {
    if (server_ > 0 && tavrix::testing::running(server_)) ::kill(server_, SIGKILL);
  }

  tavrix::testing::TempDir dir_;
  pid_t server_ = 0;
};

TEST_F(InstallTest, TheInstalledAssistantRunsItsServerTranscriberAndHelperFromThePrefix) {
  // The plain install, then the test's own component.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{},
        std::vector<std::string>{"--component", "tavrix-install-test"}}) {
    std::vector<std::string> command = {TAVRIX_CMAKE, "--install", TAVRIX_BUILD_DIR, "--prefix",
                                        prefix().string()};
    command.insert(command.end(), extra.begin(), extra.end());
    const base::ProcessResult installed_now = run_command(command);
    ASSERT_EQ(installed_now.exit_code, 0) << installed_now.stdout_text << installed_now.stderr_text;
  }
  // Each program with the libraries it loads beside it, as set-up built them.
  for (const char* folder : {"llama.cpp", "whisper.cpp"}) {
    std::set<std::string> expected;
    for (const std::string& name : names_in(kPrograms / folder)) {
      if (name.starts_with("lib") || name == "llama-server" || name == "whisper-cli" ||
          name == ".pinned") {
        expected.insert(name);
      }
    }
    EXPECT_EQ(names_in(installed() / "binaries" / folder), expected) << folder;
  }
  const fs::path server = installed() / "binaries/llama.cpp/llama-server";
  // The window program and the helper start from the prefix with every library they need.
  const base::ProcessResult help =
      run_command({(prefix() / "bin/tavrix-desktop").string(), "--help"});
  EXPECT_EQ(help.exit_code, 0) << help.stderr_text;
  const base::ProcessResult check =
      run_command({(installed() / "tavrix-mac-helper").string(), "check-accessibility"});
  EXPECT_TRUE(check.stdout_text == "true\n" || check.stdout_text == "false\n")
      << check.stdout_text << check.stderr_text;

  // The models, as a download would leave them before sealing.
  const brain::ModelManager models(data() / "models");
  const fs::path llm = models.plaintext_path(*models.find_entry("dovra-tavrix-nano"));
  const fs::path ears = models.plaintext_path(*models.find_entry("dovra-tavrix-ears-lite"));
  for (const auto& [kind, file] : {std::pair{"llama", llm}, std::pair{"whisper", ears}}) {
    fs::create_directories(file.parent_path());
    const base::ProcessResult made =
        run_command({"/usr/bin/python3", TAVRIX_MODEL_MAKER, kind, file.string()});
    ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  }

  {
    // The installed window: its first command builds the core, whose boot starts the server.
    tavrix::testing::Xvfb display;
    auto environment_with_display = environment();
    environment_with_display.emplace_back("DISPLAY", display.display());
    environment_with_display.emplace_back("WAYLAND_DISPLAY", "");
    BridgeProcess window((prefix() / "bin/tavrix-desktop").string(), {}, dir_ / "elsewhere",
                         environment_with_display);
    ASSERT_TRUE(within(std::chrono::minutes(2), [&] { return recorded_server() > 0; }))
        << "no server recorded";
    const pid_t booted = recorded_server();
    EXPECT_EQ(program_of(booted), fs::canonical(server));
    EXPECT_TRUE(standins::wait_for_answer(kServerPort, "/health", 200, std::chrono::minutes(2)));
    window.signal(SIGTERM);
    ASSERT_TRUE(window.wait());
    EXPECT_TRUE(tavrix::testing::eventually([&] { return !tavrix::testing::running(booted); }));
  }

  // The same core through the installed bridge: the programs and the helper from the prefix.
  BridgeProcess bridge((prefix() / "bin/tavrix-bridge-test").string(), {}, dir_ / "elsewhere",
                       environment());
  ASSERT_TRUE(bridge.parse_listening_line()) << bridge.all_stderr();
  const auto call = [&](const std::string& cmd, const Json& args) {
    const RawResponse response =
        http_exchange(bridge.port(),
                      rpc_request(bridge.port(), Json{{"cmd", cmd}, {"args", args}}.dump(),
                                  bearer(bridge.token())),
                      std::chrono::minutes(5));
    EXPECT_EQ(response.status, 200) << cmd << ": " << response.body;
    return Json::parse(response.body, nullptr, false);
  };
  const fs::path from_bin = prefix() / "bin" / ".." / "lib" / "tavrix";
  const Json snapshot = call("get_snapshot", Json::object());
  EXPECT_EQ(snapshot["brain"]["binary_path"],
            (from_bin / "binaries/llama.cpp/llama-server").string());
  EXPECT_EQ(snapshot["ears"]["whisper_binary_path"],
            (from_bin / "binaries/whisper.cpp/whisper-cli").string());
  EXPECT_EQ(snapshot["ears"]["continuous_listening_supported"], true) << snapshot["ears"].dump();

  const Json status = call("select_model", {{"modelId", "dovra-tavrix-nano"}});
  ASSERT_EQ(status["running"], true) << status.dump();
  EXPECT_EQ(program_of(recorded_server()), fs::canonical(server));

  const fs::path wav = dir_ / "spoken.wav";
  ASSERT_EQ(
      run_command({"/usr/bin/espeak-ng", "-w", wav.string(), "please open the notes"}).exit_code,
      0);
  const std::string audio = contents(wav);
  const Json heard = call(
      "transcribe_audio_base64",
      {{"wavBase64", base::base64_encode(base::ByteView(
                         reinterpret_cast<const std::uint8_t*>(audio.data()), audio.size()))}});
  EXPECT_EQ(heard["engine"], ears::kWhisperEngine) << heard.dump();
  EXPECT_FALSE(heard["text"].get<std::string>().empty()) << heard.dump();

  bridge.signal(SIGTERM);
  const std::optional<int> ended = bridge.wait();
  EXPECT_TRUE(ended && WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << bridge.all_stderr();
}

}  // namespace
}  // namespace tavrix::bridge::testing
