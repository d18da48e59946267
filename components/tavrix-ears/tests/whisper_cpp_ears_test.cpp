#include "tavrix/ears/whisper_cpp_ears.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "ears_fixtures.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/ears/wake_sleep.hpp"
#include "tavrix/testing/scoped_env.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::ears {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrix::testing::ScopedEnv;
using testing::int16_samples;
using testing::make_wav;

// A recogniser over the whisper-cli stand-in and a model file whose first line is the
// transcript the stand-in prints, in a fresh folder; every run is logged.
class WhisperFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    write_model("Hey, Dovra Tavrix! Open Safari.\nsecond line\n");
    write_wav(speech, int16_samples({16384, -16384, 16384, -16384}));  // RMS 16384/32767
  }

  void write_model(const std::string& text) {
    testing::write_bytes(model, base::Bytes(text.begin(), text.end()));
  }
  static void write_wav(const fs::path& path, const base::Bytes& samples) {
    testing::write_bytes(path, make_wav({}, samples));
  }
  WhisperCppEars ears(fs::path program = testing::whisper_standin(),
                      std::chrono::milliseconds limit = 600s) const {
    return WhisperCppEars(std::move(program), model, std::string(kDefaultWakePhrase),
                          std::string(kDefaultSleepPhrase), std::nullopt,
                          EarsOptions{.whisper_time_limit = limit});
  }
  [[nodiscard]] std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::string text = testing::read_text(log);
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t end = text.find('\n', pos);
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return lines;
  }

  tavrix::testing::TempDir dir;
  fs::path model = dir / "ggml-tiny.en.bin";
  fs::path speech = dir / "speech.wav";
  fs::path log = dir / "runs.log";
  ScopedEnv log_env{"TAVRIX_WHISPER_LOG", log.string()};
};

TEST_F(WhisperFixture, TranscribesWithTheExactCommandLine) {
  const auto result = ears().transcribe(speech);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->text, "Hey, Dovra Tavrix! Open Safari.");
  EXPECT_EQ(result->cleaned_command, "open safari");
  EXPECT_TRUE(result->wake_word_detected);
  EXPECT_FALSE(result->sleep_directive_detected);
  EXPECT_FLOAT_EQ(result->rms_energy, 16384.0F / 32767.0F);
  EXPECT_EQ(result->engine, "whisper.cpp (100% offline MIT)");
  EXPECT_EQ(runs(), std::vector<std::string>{"-m " + model.string() + " -f " + speech.string() +
                                             " -l en -np --no-timestamps -ng"});
}

struct GateCase {
  const char* name;
  std::optional<base::Bytes> file;  // nullopt: no file at all
  bool transcribed;
  float rms;
};

TEST_F(WhisperFixture, SilenceGateStartsNoProcess) {
  const std::vector<GateCase> cases = {
      {"digital silence", make_wav({}, int16_samples({0, 0, 0, 0})), false, 0.0F},
      {"just below 0.001", make_wav({}, int16_samples({32, -32})), false, 32.0F / 32767.0F},
      {"just above 0.001", make_wav({}, int16_samples({33, -33})), true, 33.0F / 32767.0F},
      {"empty data chunk", make_wav({}, {}), false, 0.0F},
      {"text file", base::Bytes{'h', 'i', '\n'}, false, 0.0F},
      {"64-bit float", make_wav({.format_tag = 3, .bits = 64}, base::Bytes(16, 0x3F)), false, 0.0F},
      {"no file", std::nullopt, false, 0.0F},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    const fs::path wav = dir / "case.wav";
    fs::remove(wav);
    if (c.file) testing::write_bytes(wav, *c.file);
    const auto result = ears().transcribe(wav);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_FLOAT_EQ(result->rms_energy, c.rms);
    EXPECT_EQ(runs().size(), c.transcribed ? 1U : 0U);
    if (!c.transcribed) {
      EXPECT_EQ(*result, (TranscriptionResult{.rms_energy = result->rms_energy,
                                              .latency_ms = result->latency_ms,
                                              .engine = "whisper.cpp (VAD silence gate)"}));
    }
  }
}

TEST_F(WhisperFixture, NaNEnergyPassesTheGate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  testing::write_bytes(speech,
                       make_wav({.format_tag = 3, .bits = 32}, testing::float_samples({nan})));
  const auto result = ears().transcribe(speech);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->engine, "whisper.cpp (100% offline MIT)");
  EXPECT_EQ(runs().size(), 1U);
}

TEST_F(WhisperFixture, ProgramIsCheckedBeforeModel) {
  const fs::path absent = dir / "absent" / "whisper-cli";
  auto both = ears(absent);
  both.set_model_path(dir / "absent.bin");
  EXPECT_EQ(both.transcribe(speech).error().message(),
            "Whisper runtime not installed at " + absent.string());

  auto no_model = ears();
  no_model.set_model_path(dir / "absent.bin");
  EXPECT_EQ(no_model.transcribe(speech).error().message(),
            "Whisper model not installed at " + (dir / "absent.bin").string());
  EXPECT_TRUE(runs().empty());
}

struct FailureCase {
  const char* mode;
  const char* stderr_text;
  const char* exit_code;
  std::string message;
};

TEST_F(WhisperFixture, FailuresCarryStandardErrorAsPrinted) {
  const std::vector<FailureCase> cases = {
      {"fail", "  model load failed\n\n", "1",
       "Speech recognition failed:   model load failed\n\n"},
      {"fail", "", "3", "Speech recognition failed: "},
      {"fail", "bad \xC3(byte)", "1", "Speech recognition failed: bad \xEF\xBF\xBD(byte)"},
      {"signal", "killed while decoding\n", "0",
       "Speech recognition failed: killed while decoding\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.message);
    ScopedEnv mode("TAVRIX_WHISPER_MODE", c.mode);
    ScopedEnv text("TAVRIX_WHISPER_STDERR", c.stderr_text);
    ScopedEnv code("TAVRIX_WHISPER_EXIT", c.exit_code);
    const auto result = ears().transcribe(speech);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EarsErrorKind::SpeechRecognitionFailed);
    EXPECT_EQ(result.error().message(), c.message);
  }
  EXPECT_TRUE(fs::exists(speech));  // the recording stays for its owner to remove
}

TEST_F(WhisperFixture, HungTranscriberIsKilledAtTheLimit) {
  ScopedEnv mode("TAVRIX_WHISPER_MODE", "hang");
  const auto result = ears(testing::whisper_standin(), 300ms).transcribe(speech);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "Speech recognition failed: whisper-cli did not finish within 0.3 s");
}

TEST_F(WhisperFixture, BlankAudioGivesAnEmptyTranscript) {
  ScopedEnv mode("TAVRIX_WHISPER_MODE", "blank");
  const auto result = ears().transcribe(speech);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, "");
  EXPECT_EQ(result->cleaned_command, "");
  EXPECT_FALSE(result->wake_word_detected);
  EXPECT_EQ(result->engine, "whisper.cpp (100% offline MIT)");
}

TEST_F(WhisperFixture, ProgramThatCannotStartIsAnIoError) {
  const fs::path program = dir / "whisper-cli";
  testing::write_bytes(program, base::Bytes{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'});
  ::chmod(program.c_str(), 0644);
  const auto result = ears(program).transcribe(speech);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), EarsErrorKind::Io);
  EXPECT_EQ(result.error().message(), "I/O error: Permission denied (os error 13)");
}

TEST(WhisperOutputTest, Cleaning) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\n Hello there.\n", "Hello there."},
      {"one\r\ntwo\r\n\r\nthree", "one two three"},
      {"[BLANK_AUDIO]\n  [BLANK_AUDIO]  \n", ""},
      {"[00:00.000 --> 00:02.000] text\nkept", "kept"},  // a line starting with "[" goes
      {"keep [music] inside\n", "keep [music] inside"},  // later brackets stay
      {"Hello [BLANK_AUDIO]\n[BLANK_AUDIO] world", "Hello"},
      {"[BLANK_AUDIO]x", ""},
      {"a [BLANK_AUDIO] b", "a  b"},                        // removed, not collapsed
      {"x [BLANK_[BLANK_AUDIO]AUDIO]", "x [BLANK_AUDIO]"},  // one pass, as written
      {"\t\u00A0\u2003 spaced \u3000\n", "spaced"},
      {"", ""},
  };
  for (const auto& [output, text] : cases) EXPECT_EQ(clean_whisper_output(output), text) << output;
}

TEST(WhisperCppEarsTest, StatusAndTheCoreConstruction) {
  tavrix::testing::TempDir dir;
  const fs::path helper = dir / "bin" / "tavrix-mac-helper";
  auto ears = WhisperCppEars::for_folders(dir / "binaries", dir / "models", std::nullopt, helper);
  EXPECT_EQ(ears.whisper_binary_path(), dir / "binaries" / "whisper.cpp" / "whisper-cli");
  EXPECT_EQ(ears.model_path(), dir / "models" / "whisper" / "ggml-tiny.en.bin");
  EXPECT_EQ(ears.status(), (EarsStatus{.whisper_binary_found = false,
                                       .whisper_binary_path = ears.whisper_binary_path().string(),
                                       .model_found = false,
                                       .model_path = ears.model_path().string(),
                                       .continuous_listening_supported = false,
                                       .wake_phrase = "zto mcqon prqyag",
                                       .sleep_phrase = "dovra tavrix turn off yourself"}));

  fs::create_directories(helper.parent_path());
  testing::write_bytes(helper, {});
  const fs::path installed = dir / "models" / "ears.bin";
  fs::create_directories(installed.parent_path());
  testing::write_bytes(installed, {});
  auto found = WhisperCppEars::for_folders(dir / "binaries", dir / "models", installed, helper);
  EXPECT_TRUE(found.status().model_found);
  EXPECT_TRUE(found.status().continuous_listening_supported);
  EXPECT_EQ(base::dump_compact(serialize_ears_status(found.status())),
            R"({"whisper_binary_found":false,"whisper_binary_path":")" +
                found.whisper_binary_path().string() + R"(","model_found":true,"model_path":")" +
                installed.string() +
                R"(","continuous_listening_supported":true,"wake_phrase":"zto mcqon prqyag",)"
                R"("sleep_phrase":"dovra tavrix turn off yourself"})");
}

TEST(WhisperCppEarsTest, ResultJson) {
  const TranscriptionResult result{.text = "hey tavrix open mail",
                                   .cleaned_command = "open mail",
                                   .wake_word_detected = true,
                                   .sleep_directive_detected = false,
                                   .rms_energy = 0.7F,
                                   .latency_ms = 42,
                                   .engine = "whisper.cpp (100% offline MIT)"};
  EXPECT_EQ(base::dump_compact(serialize_transcription_result(result)),
            R"({"text":"hey tavrix open mail","cleaned_command":"open mail",)"
            R"("wake_word_detected":true,"sleep_directive_detected":false,"rms_energy":0.7,)"
            R"j("latency_ms":42,"engine":"whisper.cpp (100% offline MIT)"})j");
}

TEST(EarsErrorTest, DisplayTexts) {
  const std::vector<std::pair<EarsError, std::string>> cases = {
      {EarsError::io("disk full"), "I/O error: disk full"},
      {EarsError::wav_format("no RIFF tag found"), "WAV format error: no RIFF tag found"},
      {EarsError::whisper_runtime_not_installed("/b/w"), "Whisper runtime not installed at /b/w"},
      {EarsError::whisper_model_not_installed("/m"), "Whisper model not installed at /m"},
      {EarsError::speech_recognition_failed("x"), "Speech recognition failed: x"},
      {EarsError::microphone_capture_unavailable("y"), "Microphone capture unavailable: y"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
  EXPECT_EQ(format_seconds(600s), "600");
  EXPECT_EQ(format_seconds(250ms), "0.25");
  EXPECT_EQ(format_seconds(31200ms), "31.2");
}

}  // namespace
}  // namespace tavrix::ears
