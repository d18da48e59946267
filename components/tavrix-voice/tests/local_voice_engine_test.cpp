#include "tavrix/voice/local_voice_engine.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tavrix/testing/processes.hpp"
#include "tavrix/testing/scoped_env.hpp"
#include "tavrix/testing/temp_dir.hpp"
#include "tavrix/voice/voice_list.hpp"

namespace tavrix::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrix::testing::eventually;
using tavrix::testing::gone;
using tavrix::testing::no_children;
using tavrix::testing::process_state;
using tavrix::testing::running;
using tavrix::testing::ScopedEnv;

const fs::path kStandin = fs::path(TAVRIX_STANDINS_DIR) / "espeak-ng";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The engine over the stand-in, which records each speech in a folder of the test.
class VoiceFixture : public ::testing::Test {
 protected:
  struct Speech {
    std::vector<std::string> argv;
    std::string stdin_text;
  };

  // What the speech with this pid recorded, once it has.
  Speech recorded(pid_t pid) const {
    const fs::path argv_file = dir / (std::to_string(pid) + ".argv");
    EXPECT_TRUE(eventually([&] { return fs::exists(argv_file); })) << pid;
    Speech speech;
    std::ifstream in(argv_file);
    for (std::string line; std::getline(in, line);) speech.argv.push_back(line);
    speech.stdin_text = read_text(dir / (std::to_string(pid) + ".stdin"));
    return speech;
  }

  pid_t active(const LocalVoiceEngine& engine) const {
    const auto pid = engine.active_speech_pid();
    EXPECT_TRUE(pid.has_value());
    return pid.value_or(-1);
  }

  tavrix::testing::TempDir dir;
  ScopedEnv record{"TAVRIX_VOICE_RECORD_DIR", dir.path().string()};
  LocalVoiceEngine engine{kStandin};
};

struct SpeakCase {
  const char* name;
  VoiceConfig config;
  std::optional<std::string> voice;
  std::optional<std::uint32_t> rate;
  std::vector<std::string> argv;
  std::string result_voice;
};

TEST_F(VoiceFixture, SpeaksThePreparedTextOnStandardInput) {
  const std::vector<SpeakCase> cases = {
      {"defaults: Samantha is not listed",
       {},
       std::nullopt,
       std::nullopt,
       {"-v", "en-us", "-s", "185"},
       "Samantha"},
      {"configured listed voice and rate",
       {true, "gmw/en-GB-x-rp", 120},
       std::nullopt,
       std::nullopt,
       {"-v", "gmw/en-GB-x-rp", "-s", "120"},
       "gmw/en-GB-x-rp"},
      {"voice and rate asked for",
       {true, "gmw/en", 120},
       "gmw/en-US",
       90,
       {"-v", "gmw/en-US", "-s", "90"},
       "gmw/en-US"},
      {"unknown voice asked for", {}, "-w /tmp/x", 0, {"-v", "en-us", "-s", "0"}, "-w /tmp/x"},
      {"a listed id must match exactly",
       {true, "gmw/en-us", 185},
       std::nullopt,
       std::nullopt,
       {"-v", "en-us", "-s", "185"},
       "gmw/en-us"},
  };
  for (const SpeakCase& c : cases) {
    SCOPED_TRACE(c.name);
    engine.set_config(c.config);
    const auto result = engine.speak("## Hello\n- **world** https://example.com", c.voice, c.rate);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(result->spoken);
    EXPECT_EQ(result->text, "Hello. world");
    EXPECT_EQ(result->voice, c.result_voice);
    EXPECT_EQ(result->backend, "DOVRA TAVRIX Natural Speech (" + kStandin.string() + " offline)");
    const Speech speech = recorded(active(engine));
    EXPECT_EQ(speech.argv, c.argv);
    EXPECT_EQ(speech.stdin_text, "Hello. world");
  }
}

TEST_F(VoiceFixture, StopKillsAndReapsTheSpeech) {
  ASSERT_TRUE(engine.speak("Hello there.").has_value());
  const pid_t pid = active(engine);
  (void)recorded(pid);
  EXPECT_TRUE(running(pid));  // still "speaking"
  engine.stop_current_speech();
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(engine.active_speech_pid().has_value());
  engine.stop_current_speech();  // nothing left: a no-op
  EXPECT_TRUE(no_children());
}

// Each speech is reaped as soon as it ends, without waiting for the next speak or stop: no
// zombie is left after a spoken reply.
TEST_F(VoiceFixture, SpeechThatEndedIsReapedAtOnce) {
  ScopedEnv short_speech("TAVRIX_VOICE_SECONDS", "0");
  ASSERT_TRUE(engine.speak("Short.").has_value());
  const pid_t pid = active(engine);
  EXPECT_TRUE(eventually([&] { return gone(pid); })) << "state " << process_state(pid);
  EXPECT_TRUE(no_children());
  engine.stop_current_speech();  // only forgets it
  EXPECT_FALSE(engine.active_speech_pid().has_value());

  // A second speech that ends on its own while the first handle is long gone: the same.
  ASSERT_TRUE(engine.speak("Again.").has_value());
  const pid_t again = active(engine);
  EXPECT_TRUE(eventually([&] { return gone(again); })) << "state " << process_state(again);
  EXPECT_TRUE(no_children());
}

TEST_F(VoiceFixture, NewSpeechStopsThePreviousOne) {
  ASSERT_TRUE(engine.speak("First reply.").has_value());
  const pid_t first = active(engine);
  ASSERT_TRUE(engine.speak("Second reply.").has_value());
  const pid_t second = active(engine);
  EXPECT_TRUE(gone(first));
  EXPECT_EQ(recorded(second).stdin_text, "Second reply.");
  engine.stop_current_speech();
  EXPECT_TRUE(no_children());
}

TEST_F(VoiceFixture, MutedAndEmptyTextsStartNothingAndStopNothing) {
  ASSERT_TRUE(engine.speak("Keep talking.").has_value());
  const pid_t speaking = active(engine);

  engine.set_config({.enabled = false, .selected_voice = "gmw/en", .rate_wpm = 150});
  EXPECT_EQ(
      engine.speak("**Hello**"),
      (SpeechResult{.spoken = false, .text = "Hello.", .voice = "gmw/en", .backend = "muted"}));
  engine.set_config({});
  for (const char* text : {"https://example.com/page", "----", "****", "  \n  "}) {
    const auto result = engine.speak(text, "gmw/en-US");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (SpeechResult{.spoken = false, .voice = "gmw/en-US", .backend = "muted"}))
        << text;
  }
  EXPECT_EQ(active(engine), speaking);
  EXPECT_TRUE(running(speaking));

  // A text that is only a code block is spoken as the notice.
  const auto code = engine.speak("```\nint x;\n```");
  ASSERT_TRUE(code.has_value());
  EXPECT_TRUE(code->spoken);
  EXPECT_EQ(recorded(active(engine)).stdin_text, "I have placed the code details on screen.");
  EXPECT_TRUE(gone(speaking));
}

TEST_F(VoiceFixture, OverlappingSpeaksLeaveNothingBehindAStop) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 6; ++i) {
        const auto result = engine.speak("Reply " + std::to_string(t) + "." + std::to_string(i));
        EXPECT_TRUE(result.has_value() && result->spoken);
        if (i % 3 == 2) engine.stop_current_speech();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  engine.stop_current_speech();
  EXPECT_TRUE(no_children());
}

TEST_F(VoiceFixture, ProgramThatCannotStartFailsAfterStoppingTheSpeech) {
  const fs::path copy = dir / "espeak-ng";
  fs::copy_file(kStandin, copy);
  LocalVoiceEngine vanishing(copy);
  ASSERT_TRUE(vanishing.speak("Before.").has_value());
  const pid_t before = active(vanishing);
  fs::remove(copy);
  const auto result = vanishing.speak("After.");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "I/O error: No such file or directory (os error 2)");
  EXPECT_TRUE(gone(before));
  EXPECT_FALSE(vanishing.active_speech_pid().has_value());
}

TEST(LocalVoiceEngineTest, LongTextNeverWaitsForTheReader) {
  // Without a record folder the stand-in never reads its input.
  LocalVoiceEngine engine(kStandin);
  std::string text;
  for (int i = 0; i < 6000; ++i) text += "many words here ";  // beyond a pipe's buffer
  const auto result = engine.speak(text);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->spoken);
  EXPECT_GT(result->text.size(), std::size_t{64} * 1024);
}

TEST(LocalVoiceEngineTest, DestroyingTheEngineEndsTheSpeech) {
  pid_t pid = -1;
  {
    LocalVoiceEngine engine(kStandin);
    ASSERT_TRUE(engine.speak("Goodbye.").has_value());
    pid = engine.active_speech_pid().value_or(-1);
  }
  EXPECT_TRUE(gone(pid));
}

TEST(LocalVoiceEngineTest, ListingThroughTheProgram) {
  LocalVoiceEngine engine(kStandin);
  std::vector<std::string> ids;
  for (const VoiceOption& v : engine.list_say_voices()) ids.push_back(v.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"gmw/en", "gmw/en-US", "gmw/en-GB-x-rp"}));

  ScopedEnv fail("TAVRIX_VOICE_LIST_FAIL", "1");
  EXPECT_EQ(engine.list_say_voices(), std::vector<VoiceOption>{fallback_voice()});
  EXPECT_EQ(LocalVoiceEngine("/absent/espeak-ng").list_say_voices(),
            std::vector<VoiceOption>{fallback_voice()});
}

}  // namespace
}  // namespace tavrix::voice
