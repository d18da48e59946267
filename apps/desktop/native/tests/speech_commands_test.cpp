// The speech commands on a real core: transcriptions of uploads and microphone recordings with a
// sealed speech model (its runtime copy and the temporary WAV gone afterwards), the voice
// commands over the espeak-ng stand-in and the real espeak-ng, and the voice settings across a
// restart.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core_fixture.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/base/process.hpp"
#include "tavrix/brain/model_catalog.hpp"
#include "tavrix/core/core_config.hpp"
#include "tavrix/testing/scoped_env.hpp"

namespace tavrix::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first line of the fake speech model is what the whisper-cli stand-in "hears".
constexpr std::string_view kMarker = "the sealed model heard you";
const std::string kModelBytes = std::string(kMarker) + "\nnot really a ggml model\n";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto run = base::system_process_runner()->run({.program = program, .args = args});
  ASSERT_TRUE(run && run->success()) << program << ": " << (run ? run->stderr_text : "no start");
}

// The names of the files in `dir` (none when it does not exist).
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class SpeechCommandsTest : public CoreCommandTest {
 protected:
  SpeechCommandsTest() {
    fs::create_directories(tmp_);
    config_.test_seam->ears_options.whisper_time_limit = 300ms;
    // The speech model the catalogue expects is the fake one.
    const std::string sha = base::sha256_hex(base::as_bytes(kModelBytes));
    config_.test_seam->catalog = [sha] {
      auto rows = brain::builtin_model_catalog();
      for (auto& row : rows) {
        if (row.id == "dovra-tavrix-ears-lite") row.expected_sha256 = sha;
      }
      return rows;
    };
    // whisper-cli where the core looks for it.
    fs::create_directories(config_.binaries_dir / "whisper.cpp");
    fs::create_symlink(fs::path(TAVRIX_STANDINS_DIR) / "whisper-cli",
                       config_.binaries_dir / "whisper.cpp" / "whisper-cli");
  }

  // Puts the fake model in place as plaintext weights; sealed into the vault, plaintext removed.
  fs::path install_plain_model() {
    const fs::path plain = config_.models_dir / "whisper" / "ggml-tiny.en.bin";
    fs::create_directories(plain.parent_path());
    std::ofstream(plain, std::ios::binary) << kModelBytes;
    return plain;
  }
  void install_sealed_model() {
    const fs::path plain = install_plain_model();
    const base::Json sealed = call_ok(
        "seal_model_encrypted", R"({"modelId":"dovra-tavrix-ears-lite","removePlaintext":true})");
    ASSERT_FALSE(fs::exists(plain)) << sealed;
  }

  // A WAV of espeak-ng speaking `text` (22.05 kHz 16-bit mono), or of half a second of silence.
  std::string speech_wav(const std::string& text = "open the mail and read it to me") {
    const fs::path wav = dir_ / "speech.wav";
    run_tool("/usr/bin/espeak-ng", {"-w", wav.string(), text});
    return read_file(wav);
  }
  std::string silent_wav() {
    const fs::path wav = dir_ / "silence.wav";
    run_tool("/usr/bin/sox",
             {"-D", "-n", "-r", "16000", "-b", "16", "-c", "1", wav.string(), "trim", "0", "0.5"});
    return read_file(wav);
  }

  static std::string upload_args(const std::string& wav, const std::string& prefix = "") {
    return R"({"wavBase64":")" + prefix + base::base64_encode(base::as_bytes(wav)) + R"("})";
  }

  // What a request leaves behind: runtime copies of models and temporary WAV files.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found = files_in(config_.models_dir / "runtime");
    for (const std::string& name : files_in(tmp_)) found.push_back("tmp/" + name);
    return found;
  }

  const fs::path tmp_ = dir_ / "tmp";
  tavrix::testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
};

TEST_F(SpeechCommandsTest, UploadIsHeardThroughADecryptedCopyThatIsWipedAfterEveryAttempt) {
  install_sealed_model();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path log = dir_ / "whisper.log";
  tavrix::testing::ScopedEnv logged("TAVRIX_WHISPER_LOG", log.string());
  const std::string wav = speech_wav();
  ASSERT_FALSE(HasFatalFailure());

  const base::Json heard = call_ok("transcribe_audio_base64", upload_args(wav));
  EXPECT_EQ(heard["text"], kMarker);
  EXPECT_EQ(heard["cleaned_command"], kMarker);
  EXPECT_EQ(heard["engine"], "whisper.cpp (100% offline MIT)");
  EXPECT_GT(heard["rms_energy"].get<double>(), 0.001);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // whisper-cli got the runtime copy and the process's upload file.
  const std::string args = read_file(log);
  const std::string runtime = (config_.models_dir / "runtime" / "dovra-tavrix-ears-lite-").string();
  EXPECT_TRUE(args.starts_with("-m " + runtime)) << args;
  EXPECT_NE(args.find(".runtime -f " +
                      (tmp_ / ("tavrix_audio_" + std::to_string(::getpid()) + ".wav")).string() +
                      " -l en -np --no-timestamps -ng\n"),
            std::string::npos)
      << args;
  // Afterwards the recogniser names the installed package again.
  const base::Json ears = call_ok("get_snapshot")["ears"];
  EXPECT_TRUE(ears["model_path"].get<std::string>().ends_with(".tvm")) << ears;
  EXPECT_EQ(ears["model_found"], true);

  // A data URL works the same; a failing or hung transcriber leaves nothing behind either.
  EXPECT_EQ(call_ok("transcribe_audio_base64", upload_args(wav, "data:audio/wav;base64,"))["text"],
            kMarker);
  {
    tavrix::testing::ScopedEnv mode("TAVRIX_WHISPER_MODE", "fail");
    tavrix::testing::ScopedEnv text("TAVRIX_WHISPER_STDERR", " model load failed\n");
    EXPECT_EQ(call("transcribe_audio_base64", upload_args(wav)),
              "error Ears error: Speech recognition failed:  model load failed\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  {
    tavrix::testing::ScopedEnv mode("TAVRIX_WHISPER_MODE", "hang");
    EXPECT_EQ(call("transcribe_audio_base64", upload_args(wav)),
              "error Ears error: Speech recognition failed: whisper-cli did not finish within "
              "0.3 s");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(SpeechCommandsTest, PlaintextModelIsUsedInPlaceAndKept) {
  const fs::path plain = install_plain_model();
  const fs::path log = dir_ / "whisper.log";
  tavrix::testing::ScopedEnv logged("TAVRIX_WHISPER_LOG", log.string());
  EXPECT_EQ(call_ok("transcribe_audio_base64", upload_args(speech_wav()))["text"], kMarker);
  EXPECT_TRUE(read_file(log).starts_with("-m " + plain.string() + " -f ")) << read_file(log);
  EXPECT_EQ(read_file(plain), kModelBytes);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(SpeechCommandsTest, SilentUploadTakesTheGateWithoutStartingTheTranscriber) {
  install_sealed_model();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path log = dir_ / "whisper.log";
  tavrix::testing::ScopedEnv logged("TAVRIX_WHISPER_LOG", log.string());
  for (const std::string& wav : {silent_wav(), std::string("not a wav file at all")}) {
    base::Json result = call_ok("transcribe_audio_base64", upload_args(wav));
    result.erase("latency_ms");
    const base::Json gate = {{"text", ""},
                             {"cleaned_command", ""},
                             {"wake_word_detected", false},
                             {"sleep_directive_detected", false},
                             {"rms_energy", 0},
                             {"engine", "whisper.cpp (VAD silence gate)"}};
    EXPECT_EQ(result, gate);
  }
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// No model is installed: a request that got as far as preparing it would answer with the model
// library's error instead.
TEST_F(SpeechCommandsTest, BadBase64IsRefusedBeforeAnythingIsWrittenOrDecrypted) {
  const std::string invalid = "error Ears error: Speech recognition failed: Invalid base64 audio: ";
  const std::pair<std::string, std::string> cases[] = {
      {R"(UklG\nRg==)", "invalid Base64: length is not a multiple of 4"},
      {"UklGRg", "invalid Base64: length is not a multiple of 4"},
      {"UklGRh==", "invalid Base64: non-zero trailing bits"},
      {"data:audio/wav;base64,Ukl*Rg==", "invalid Base64: character outside the alphabet"},
  };
  for (const auto& [payload, why] : cases) {
    EXPECT_EQ(call("transcribe_audio_base64", R"({"wavBase64":")" + payload + R"("})"),
              invalid + why);
  }
  // One byte of Base64 over 64 MiB is refused by its size before it is decoded (given to the
  // core directly: the command's JSON alone would take seconds to read here).
  const auto too_large =
      state_->core()->transcribe_audio_base64(std::string(std::size_t{64} * 1024 * 1024 + 1, 'A'));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().message(),
            "Ears error: Speech recognition failed: Audio upload too large: 67108865 bytes "
            "(limit 67108864)");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  const std::string answer = call("transcribe_audio_base64", upload_args(speech_wav()));
  EXPECT_EQ(answer, "error Brain error: Model not installed on disk: dovra-tavrix-ears-lite");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(SpeechCommandsTest, SimultaneousUploadsEachHearTheirOwnAudio) {
  install_sealed_model();
  ASSERT_FALSE(HasFatalFailure());
  const std::string speech = upload_args(speech_wav());
  const std::string silence = upload_args(silent_wav());
  constexpr int kCalls = 6;
  std::vector<std::string> engines(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      const std::string answer = call("transcribe_audio_base64", i % 2 == 0 ? speech : silence);
      engines[i] = answer.starts_with("ok ")
                       ? base::Json::parse(answer.substr(3))["engine"].get<std::string>()
                       : answer;
    });
  }
  for (auto& caller : callers) caller.join();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(engines[i],
              i % 2 == 0 ? "whisper.cpp (100% offline MIT)" : "whisper.cpp (VAD silence gate)")
        << i;
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A helper program of the test's own: it logs the seconds it is given and "records" a prepared
// WAV, or fails the way a refused microphone does.
class MicrophoneCommandTest : public SpeechCommandsTest {
 protected:
  void use_helper(const std::string& body) {
    const fs::path helper = dir_ / "helper" / "tavrix-mac-helper";
    fs::create_directories(helper.parent_path());
    std::ofstream(helper) << "#!/bin/sh\nprintf '%s\\n' \"$3\" >> '" << seconds_log_.string()
                          << "'\n"
                          << body << "\n";
    ::chmod(helper.c_str(), 0755);
    config_.mac_helper_path = helper;
  }

  const fs::path seconds_log_ = dir_ / "seconds.log";
  const std::string mic_file_ = "tavrix_mic_" + std::to_string(::getpid()) + ".wav";
};

TEST_F(MicrophoneCommandTest, SecondsAreClampedAndTheRecordingIsRemoved) {
  std::ofstream(dir_ / "speech.wav", std::ios::binary) << speech_wav();
  use_helper("cp '" + (dir_ / "speech.wav").string() + "' \"$5\"");
  install_sealed_model();
  ASSERT_FALSE(HasFatalFailure());
  for (const char* seconds : {"0", "15", "60", "5"}) {
    const base::Json heard =
        call_ok("record_and_transcribe_mic", std::string(R"({"seconds":)") + seconds + "}");
    EXPECT_EQ(heard["text"], kMarker) << seconds;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << seconds;
  }
  EXPECT_EQ(read_file(seconds_log_), "1\n15\n15\n5\n");

  const std::string prefix =
      "error invalid args `seconds` for command `record_and_transcribe_mic`: ";
  EXPECT_EQ(call("record_and_transcribe_mic", R"({"seconds":-1})"),
            prefix + "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(call("record_and_transcribe_mic", R"({"seconds":2.5})"),
            prefix + "invalid type: floating point `2.5`, expected u64");
  EXPECT_EQ(read_file(seconds_log_), "1\n15\n15\n5\n");
}

// No model is installed in these: a capture failure must come before any model preparation.
TEST_F(MicrophoneCommandTest, WithoutAHelperNothingIsStartedOrDecrypted) {
  EXPECT_EQ(call("record_and_transcribe_mic", R"({"seconds":5})"),
            "error Ears error: Microphone capture unavailable: tavrix-mac-helper not compiled or "
            "microphone permission not granted");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(MicrophoneCommandTest, RefusedMicrophoneShowsTheHelpersText) {
  use_helper("printf partial > \"$5\"; printf 'Microphone permission denied\\n' >&2; exit 2");
  EXPECT_EQ(call("record_and_transcribe_mic", R"({"seconds":5})"),
            "error Ears error: Microphone capture unavailable: Microphone permission denied\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"tmp/" + mic_file_});
}

// The real helper program, recording from an ALSA "default" device of the test's own that plays
// back espeak-ng speech, or the silence of /dev/zero.
TEST_F(MicrophoneCommandTest, RealHelperRecordsSpeechFromATestDevice) {
  const fs::path helper =
      fs::path(TAVRIX_STANDINS_DIR).parent_path().parent_path() / core::helper_build_path();
  ASSERT_TRUE(fs::exists(helper)) << helper;
  config_.mac_helper_path = helper;
  std::ofstream(dir_ / "speech.wav", std::ios::binary) << speech_wav();
  run_tool("/usr/bin/sox", {(dir_ / "speech.wav").string(), "-t", "raw", "-r", "16000", "-c", "1",
                            "-b", "16", "-e", "signed-integer", (dir_ / "speech.raw").string()});
  install_sealed_model();
  ASSERT_FALSE(HasFatalFailure());

  const auto use_device = [&](const fs::path& infile) {
    std::ofstream(dir_ / "alsa.conf")
        << "pcm.default {\n  type file\n  slave.pcm \"silent\"\n  file \"/dev/null\"\n  infile \""
        << infile.string() << "\"\n  format \"raw\"\n}\npcm.silent { type null }\n";
  };
  tavrix::testing::ScopedEnv alsa("ALSA_CONFIG_PATH", (dir_ / "alsa.conf").string());
  use_device(dir_ / "speech.raw");
  const base::Json heard = call_ok("record_and_transcribe_mic", R"({"seconds":1})");
  EXPECT_EQ(heard["text"], kMarker);
  EXPECT_GT(heard["rms_energy"].get<double>(), 0.001);

  use_device("/dev/zero");
  EXPECT_EQ(call_ok("record_and_transcribe_mic", R"({"seconds":0})")["engine"],
            "whisper.cpp (VAD silence gate)");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrix::desktop::testing
