// The voice commands on a real core: speaking through the espeak-ng stand-in (which records its
// arguments and standard input), stopping, the muted cases, the voice list of the real espeak-ng,
// and the voice settings across a restart.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "core_fixture.hpp"
#include "tavrix/testing/processes.hpp"
#include "tavrix/testing/scoped_env.hpp"

namespace tavrix::desktop::testing {
namespace {

namespace fs = std::filesystem;
using tavrix::testing::eventually;
using tavrix::testing::gone;
using tavrix::testing::no_children;
using tavrix::testing::running;

// Drives the voice commands through the dispatcher and checks each one twice: by the JSON it
// answers and by the process it leaves running. A speech's pid, read from the core after the call,
// leads to the files the started program wrote, which show the voice, rate and text it really
// received. The restart test builds further cores on the same configuration to see which settings
// were stored. The expected backend text below contains the full path of the program that speaks.
const std::string kSpokenBackend = "DOVRA TAVRIX Natural Speech (" +
                                   (fs::path(TAVRIX_STANDINS_DIR) / "espeak-ng").string() +
                                   " offline)";

// Reads the whole file unchanged, line breaks included; a file that cannot be opened gives an
// empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class VoiceCommandsTest : public CoreCommandTest {
 protected:
  // speak_text with `text`: its answer without the latency, and the pid of the speech started.
  base::Json speak(const std::string& text, pid_t* pid = nullptr) {
    base::Json result = call_ok("speak_text", base::Json{{"text", text}}.dump());
    // The latency differs from run to run and would defeat a comparison of whole answers.
    if (result.is_object()) result.erase("latency_ms");
    // This is the speech active after the call, not necessarily one the call started: a muted
    // request leaves an earlier pid here, and -1 means none.
    if (pid != nullptr) *pid = state_->core()->voice()->active_speech_pid().value_or(-1);
    return result;
  }

  // The arguments and standard input the stand-in recorded for the speech `pid`.
  std::string recorded(pid_t pid) const {
    const fs::path argv = records_ / (std::to_string(pid) + ".argv");
    // The program writes its files in its own time after speak_text has answered, so the test has
    // to wait for them.
    EXPECT_TRUE(eventually([&] { return fs::exists(argv); })) << pid;
    // One argument per line, then "<", then standard input, so a single comparison covers both.
    return read_text(argv) + "<" + read_text(records_ / (std::to_string(pid) + ".stdin"));
  }

  static base::Json spoken(const std::string& text, const std::string& voice) {
    return {{"spoken", true}, {"text", text}, {"voice", voice}, {"backend", kSpokenBackend}};
  }
  static base::Json muted(const std::string& text, const std::string& voice) {
    return {{"spoken", false}, {"text", text}, {"voice", voice}, {"backend", "muted"}};
  }

  // Must stay declared before record_, whose initialiser uses this path; members are built in
  // declaration order and destroyed in reverse.
  tavrix::testing::TempDir records_;
  tavrix::testing::ScopedEnv record_{"TAVRIX_VOICE_RECORD_DIR", records_.path().string()};
};

TEST_F(VoiceCommandsTest, SpeakThenStopLeavesNoProcessBehind) {
  pid_t pid = -1;
  EXPECT_EQ(speak("## Hello\n- **world** https://example.com", &pid),
            spoken("Hello. world", "Samantha"));
  // "Samantha" is no voice of espeak-ng's: spoken as en-us at the default rate.
  EXPECT_EQ(recorded(pid), "-v\nen-us\n-s\n185\n<Hello. world");
  // Without this check, a speech that had already ended by itself would make the stop below look
  // effective.
  EXPECT_TRUE(running(pid));

  EXPECT_EQ(call("stop_speaking"), "ok null");
  EXPECT_TRUE(gone(pid));
  // Stopping with nothing left to stop is still a success.
  EXPECT_EQ(call("stop_speaking"), "ok null");
  EXPECT_TRUE(no_children());
}

TEST_F(VoiceCommandsTest, MutedSpeechStartsAndStopsNothing) {
  pid_t speaking = -1;
  // Started first so that the muted requests below have a running speech they could wrongly stop
  // or replace.
  speak("Keep talking.", &speaking);
  // Nothing left to say, though enabled.
  EXPECT_EQ(speak("https://example.com/page"), muted("", "Samantha"));
  // The array form gives the fields by position: enabled, selected_voice, rate_wpm.
  EXPECT_EQ(call("update_voice_config", R"({"config":[false,"gmw/en",150]})"), "ok null");
  // Calls the command directly because speak() would remove the latency, which is exactly 0 when
  // muted. The text is still cleaned: "**Hello**" comes back as "Hello."
  base::Json quiet = call_ok("speak_text", R"({"text":"**Hello**"})");
  EXPECT_EQ(quiet["latency_ms"], 0);
  quiet.erase("latency_ms");
  EXPECT_EQ(quiet, muted("Hello.", "gmw/en"));
  EXPECT_TRUE(running(speaking));
  EXPECT_EQ(state_->core()->voice()->active_speech_pid(), speaking);
}

TEST_F(VoiceCommandsTest, OverlappingSpeaksAllEndAtOneStop) {
  constexpr int kCallers = 6;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // i is captured by value, since the loop changes it while the threads run. No pid is asked
    // for, as the active speech could be another caller's.
    callers.emplace_back(
        [this, i] { EXPECT_EQ(speak("Reply " + std::to_string(i) + ".")["spoken"], true); });
  }
  // Every speak must have answered before the stop, or a speech started after it would outlive it.
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(call("stop_speaking"), "ok null");
  EXPECT_TRUE(no_children());
}

TEST_F(VoiceCommandsTest, ProgramThatCannotStartRejectsWithTheVoiceEnginesOwnText) {
  const fs::path program = dir_ / "espeak-ng";
  // Works on a copy because the next line takes away the execute permission, which the other tests
  // need on the shared program.
  fs::copy_file(fs::path(TAVRIX_STANDINS_DIR) / "espeak-ng", program);
  ::chmod(program.c_str(), 0644);
  config_.test_seam->voice_program = program;
  // Not wrapped in the core's "Voice error: ".
  EXPECT_EQ(call("speak_text", R"({"text":"Hello."})"),
            "error I/O error: Permission denied (os error 13)");
  // Listing falls back to the one default entry.
  EXPECT_EQ(call("list_voices"),
            R"(ok [{"id":"default","name":"System Default Voice","locale":"en_US",)"
            R"("backend":"Native OS TTS","license":"OS SDK","commercial_safe":true}])");
}

TEST_F(VoiceCommandsTest, VoicesOfTheRealEspeakNg) {
  config_.test_seam->voice_program = "/usr/bin/espeak-ng";
  const base::Json voices = call_ok("list_voices");
  ASSERT_TRUE(voices.is_array());
  // The checks in the loop also pass on an empty list; this flag makes the test fail unless the
  // American voice was listed.
  bool american = false;
  for (const base::Json& voice : voices) {
    // The locale is written with an underscore though the id keeps its hyphen: "gmw/en-US" has
    // "en_US".
    EXPECT_TRUE(voice["locale"].get<std::string>().starts_with("en_")) << voice;
    EXPECT_FALSE(voice["id"].get<std::string>().starts_with("mb/")) << voice;
    if (voice["id"] == "gmw/en-US") {
      american = true;
      const base::Json expected = {{"id", "gmw/en-US"},
                                   {"name", "English (America)"},
                                   {"locale", "en_US"},
                                   {"backend", "Linux Native Speech (Offline)"},
                                   {"license", "espeak-ng (GPL-3.0-or-later)"},
                                   {"commercial_safe", true}};
      EXPECT_EQ(voice, expected);
    }
  }
  EXPECT_TRUE(american) << voices;
}

// The voice and the enabled flag are stored; the rate lasts only as long as the core.
TEST_F(VoiceCommandsTest, VoiceSettingsOutliveTheCoreButTheRateDoesNot) {
  EXPECT_EQ(call("update_voice_config",
                 R"({"config":{"enabled":true,"selected_voice":"gmw/en-GB-x-rp","rate_wpm":120}})"),
            "ok null");
  pid_t pid = -1;
  speak("First.", &pid);
  EXPECT_EQ(recorded(pid), "-v\ngmw/en-GB-x-rp\n-s\n120\n<First.");
  // The object form needs all its fields. The refused voice "x" is not stored either: the second
  // core below still speaks with gmw/en-GB-x-rp.
  EXPECT_EQ(call("update_voice_config", R"({"config":{"enabled":true,"selected_voice":"x"}})"),
            "error invalid args `config` for command `update_voice_config`: missing field "
            "`rate_wpm`");

  // A second program on the same folders.
  auto restarted = std::make_shared<core::AppState>(core::AppStateOptions{
      .discover = [this] { return config_; }, .spawn = [](const std::function<void()>&) {}});
  CommandDispatcher second{std::make_shared<CoreCommandRunner>(restarted)};
  const std::string answer = call_on(second, "speak_text", R"({"text":"Again."})");
  EXPECT_TRUE(answer.starts_with("ok ")) << answer;
  const pid_t again = restarted->core()->voice()->active_speech_pid().value_or(-1);
  // The voice came from storage, but the rate is back at 185 instead of the 120 set on the first
  // core.
  EXPECT_EQ(recorded(again), "-v\ngmw/en-GB-x-rp\n-s\n185\n<Again.");

  EXPECT_EQ(call_on(second, "update_voice_config", R"({"config":[false,"gmw/en",200]})"),
            "ok null");
  call_on(second, "stop_speaking");
  // Lets the second dispatcher finish its work before a third core opens the same folders.
  second.wait_idle();
  auto third = core::TavrixCore::init_runtime_state(config_);
  ASSERT_TRUE(third.has_value()) << third.error().message();
  // Disabled and gmw/en were stored by the second core; its rate of 200 was not, so 185 returns.
  EXPECT_EQ((*third)->voice()->get_config(),
            (voice::VoiceConfig{.enabled = false, .selected_voice = "gmw/en", .rate_wpm = 185}));
}

}  // namespace
}  // namespace tavrix::desktop::testing
