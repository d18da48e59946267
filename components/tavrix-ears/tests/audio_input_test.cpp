#include "tavrix/ears/audio_input.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ears_fixtures.hpp"
#include "tavrix/base/process.hpp"
#include "tavrix/testing/scoped_env.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::ears {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A helper program written for one case: it logs its arguments to args.txt beside it, then runs
// `body` (where $5 is the output path).
fs::path write_helper(const fs::path& dir, const std::string& body) {
  const fs::path helper = dir / "tavrix-mac-helper";
  const std::string script =
      "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir / "args.txt").string() + "\"\n" + body + "\n";
  testing::write_bytes(helper, base::Bytes(script.begin(), script.end()));
  ::chmod(helper.c_str(), 0755);
  return helper;
}

struct CaptureCase {
  const char* name;
  std::string body;
  std::optional<std::string> error;  // nullopt: success
};

TEST(CaptureTest, HelperOutcomes) {
  const std::vector<CaptureCase> cases = {
      {"records", "printf 'recorded: %s\\n' \"$5\"; printf RIFF > \"$5\"", std::nullopt},
      {"exit 0 without a file", "exit 0", "Microphone capture unavailable: "},
      {"exit 0 without a file, with a text", "printf ' no input device\\n' >&2",
       "Microphone capture unavailable:  no input device\n"},
      {"non-zero exit with a file",
       "printf x > \"$5\"; printf 'Microphone permission denied\\n' >&2; exit 2",
       "Microphone capture unavailable: Microphone permission denied\n"},
      {"killed", "printf 'recorder died' >&2; kill -KILL $$",
       "Microphone capture unavailable: recorder died"},
  };
  for (const CaptureCase& c : cases) {
    SCOPED_TRACE(c.name);
    tavrix::testing::TempDir dir;
    const fs::path out = dir / "tavrix_mic_1.wav";
    const auto result = capture_mic_to_wav(write_helper(dir.path(), c.body), 5, out);
    EXPECT_EQ(testing::read_text(dir / "args.txt"),
              "record\n--seconds\n5\n--out\n" + out.string() + "\n");
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    }
  }
}

TEST(CaptureTest, MissingHelperStartsNothing) {
  tavrix::testing::TempDir dir;
  const std::string text =
      "Microphone capture unavailable: tavrix-mac-helper not compiled or microphone permission not "
      "granted";
  EXPECT_EQ(capture_mic_to_wav(std::nullopt, 5, dir / "out.wav").error().message(), text);
  EXPECT_EQ(capture_mic_to_wav(dir / "absent", 5, dir / "out.wav").error().message(), text);

  // The recogniser passes its own helper path.
  const WhisperCppEars ears("/absent/whisper-cli", "/absent/model.bin", "a", "b", std::nullopt);
  EXPECT_EQ(ears.capture_mic_to_wav(5, dir / "out.wav").error().message(), text);
}

TEST(CaptureTest, HelperThatCannotStartIsAnIoError) {
  tavrix::testing::TempDir dir;
  const fs::path helper = write_helper(dir.path(), "exit 0");
  ::chmod(helper.c_str(), 0644);
  const auto result = capture_mic_to_wav(helper, 1, dir / "out.wav");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), EarsErrorKind::Io);
  EXPECT_EQ(result.error().message(), "I/O error: Permission denied (os error 13)");
}

TEST(CaptureTest, HungHelperIsKilledAfterTheSecondsAndTheMargin) {
  tavrix::testing::TempDir dir;
  const fs::path helper = write_helper(dir.path(), "exec sleep 3600");
  const auto result =
      capture_mic_to_wav(helper, 0, dir / "out.wav", EarsOptions{.helper_extra_time = 200ms});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "Microphone capture unavailable: tavrix-mac-helper did not finish within 0.2 s");
}

// The real helper program, recording from an ALSA configuration of the test's own: the "default"
// capture device plays back espeak-ng speech (or the silence of /dev/zero).
class RealHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string wav = (dir / "speech.wav").string();
    testing::run_tool("/usr/bin/espeak-ng", {"-w", wav, "open the mail and read it to me"});
    testing::run_tool("/usr/bin/sox", {wav, "-t", "raw", "-r", "16000", "-c", "1", "-b", "16", "-e",
                                       "signed-integer", (dir / "speech.raw").string()});
  }

  void use_device(const std::string& pcm_name, const fs::path& infile) {
    const std::string config = "pcm." + pcm_name + " {\n  type file\n  slave.pcm \"silent\"\n" +
                               "  file \"/dev/null\"\n  infile \"" + infile.string() +
                               "\"\n  format \"raw\"\n}\npcm.silent { type null }\n";
    testing::write_bytes(dir / "alsa.conf", base::Bytes(config.begin(), config.end()));
  }

  tavrix::testing::TempDir dir;
  tavrix::testing::ScopedEnv alsa{"ALSA_CONFIG_PATH", (dir / "alsa.conf").string()};
  const fs::path helper = TAVRIX_MAC_HELPER;
};

TEST_F(RealHelperTest, RecordsSpeechThatPassesTheGate) {
  ASSERT_FALSE(HasFatalFailure());
  use_device("default", dir / "speech.raw");
  const fs::path out = temp_wav_path(TempWavKind::Microphone, dir.path());
  ASSERT_TRUE(capture_mic_to_wav(helper, 1, out).has_value());
  EXPECT_EQ(fs::file_size(out), 44U + 32000U);  // 1 s of 16 kHz 16-bit mono
  const auto rms = WhisperCppEars::compute_wav_rms(out);
  ASSERT_TRUE(rms.has_value()) << rms.error().message();
  EXPECT_GT(*rms, kSilenceRms);

  use_device("default", "/dev/zero");
  ASSERT_TRUE(capture_mic_to_wav(helper, 1, out).has_value());
  EXPECT_EQ(WhisperCppEars::compute_wav_rms(out).value_or(-1.0F), 0.0F);
}

TEST_F(RealHelperTest, DeviceFailureCarriesTheHelpersText) {
  ASSERT_FALSE(HasFatalFailure());
  use_device("elsewhere", dir / "speech.raw");
  const auto result = capture_mic_to_wav(helper, 1, dir / "out.wav");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "Microphone capture unavailable: Failed to initialize ALSA audio hardware recorder.\n");
}

struct UploadCase {
  std::string text;
  std::optional<std::string> bytes;  // nullopt: refused
  std::string error = "";
};

TEST(UploadTest, DecodesThePayloadAfterTheLastComma) {
  const std::string invalid = "Speech recognition failed: Invalid base64 audio: ";
  const std::vector<UploadCase> cases = {
      {"UklGRg==", "RIFF"},
      {"data:audio/wav;base64,UklGRg==", "RIFF"},
      {"a,b,c, UklGRiQ= \r\n", "RIFF$"},
      {"", ""},
      {"UklG\nRg==", std::nullopt, invalid + "invalid Base64: length is not a multiple of 4"},
      {"UklG\nRg=", std::nullopt, invalid + "invalid Base64: character outside the alphabet"},
      {"UklGRg", std::nullopt, invalid + "invalid Base64: length is not a multiple of 4"},
      {"UklGRh==", std::nullopt, invalid + "invalid Base64: non-zero trailing bits"},
      {"UklGRg==,", std::nullopt, ""},  // the empty payload after the comma: an empty file
  };
  for (const UploadCase& c : cases) {
    SCOPED_TRACE(c.text);
    tavrix::testing::TempDir dir;
    const fs::path out = dir / "tavrix_audio_1.wav";
    const auto result = write_wav_from_base64(c.text, out);
    if (c.bytes || c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(testing::read_text(out), c.bytes.value_or(""));
      struct stat st {};
      ASSERT_EQ(::stat(out.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600U);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

TEST(UploadTest, LeftoversAndPlantedLinksAreReplacedNeverFollowed) {
  tavrix::testing::TempDir dir;
  const fs::path out = dir / "tavrix_audio_1.wav";
  const fs::path victim = dir / "victim.txt";
  testing::write_bytes(victim, base::Bytes{'k', 'e', 'e', 'p'});

  fs::create_symlink(victim, out);
  ASSERT_TRUE(write_wav_from_base64("UklGRg==", out).has_value());
  EXPECT_FALSE(fs::is_symlink(out));
  EXPECT_EQ(testing::read_text(out), "RIFF");
  EXPECT_EQ(testing::read_text(victim), "keep");

  ASSERT_TRUE(write_wav_from_base64("AAAA", out).has_value());  // a leftover file is replaced
  EXPECT_EQ(testing::read_text(out), std::string(3, '\0'));

  // A bad payload leaves whatever is there untouched.
  EXPECT_FALSE(write_wav_from_base64("####", out).has_value());
  EXPECT_EQ(testing::read_text(out), std::string(3, '\0'));

  fs::remove(out);
  fs::create_directory(out);
  const auto blocked = write_wav_from_base64("AAAA", out);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), EarsErrorKind::Io);
}

TEST(UploadTest, OversizedPayloadIsRefusedBeforeDecoding) {
  tavrix::testing::TempDir dir;
  const fs::path out = dir / "tavrix_audio_1.wav";
  // Not even valid Base64: the size is checked first.
  const std::string too_large =
      "data:audio/wav;base64," + std::string(kMaxUploadBase64Bytes + 1, '#');
  const auto refused = write_wav_from_base64(too_large, out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Speech recognition failed: Audio upload too large: 67108865 bytes (limit 67108864)");
  EXPECT_FALSE(fs::exists(out));

  // At the limit it is accepted; surrounding blanks do not count.
  ASSERT_TRUE(write_wav_from_base64(" UklGRg==\n", out, 8).has_value());
  EXPECT_EQ(write_wav_from_base64("UklGRiQ=", out, 7).error().message(),
            "Speech recognition failed: Audio upload too large: 8 bytes (limit 7)");
}

TEST(TempWavFileTest, NamesAndRemoval) {
  tavrix::testing::TempDir dir;
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(temp_wav_path(TempWavKind::Microphone, dir.path()),
            dir / ("tavrix_mic_" + pid + ".wav"));
  EXPECT_EQ(temp_wav_path(TempWavKind::Upload, dir.path()), dir / ("tavrix_audio_" + pid + ".wav"));

  fs::path path;
  {
    auto file = TempWavFile::acquire(TempWavKind::Upload, dir.path());
    path = file.path();
    ASSERT_TRUE(write_wav_from_base64("UklGRg==", path).has_value());
  }
  EXPECT_FALSE(fs::exists(path));
  {
    auto file = TempWavFile::acquire(TempWavKind::Microphone, dir.path());
    testing::write_bytes(file.path(), base::Bytes{1});
    file.keep_file();
    path = file.path();
  }
  EXPECT_TRUE(fs::exists(path));
}

TEST(TempWavFileTest, SecondRequestWaitsUntilTheFirstHasRemovedItsFile) {
  tavrix::testing::TempDir dir;
  auto first = std::make_optional(TempWavFile::acquire(TempWavKind::Upload, dir.path()));
  ASSERT_TRUE(write_wav_from_base64("Zmlyc3Q=", first->path()).has_value());  // "first"

  std::atomic<bool> second_holds{false};
  std::string second_saw = "unset";
  std::thread second([&] {
    auto file = TempWavFile::acquire(TempWavKind::Upload, dir.path());
    second_holds = true;
    second_saw = fs::exists(file.path()) ? testing::read_text(file.path()) : "";
  });
  // The other kind is a different file and does not wait.
  { auto mic = TempWavFile::acquire(TempWavKind::Microphone, dir.path()); }

  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second_holds.load());
  EXPECT_EQ(testing::read_text(first->path()), "first");
  first.reset();
  second.join();
  EXPECT_TRUE(second_holds.load());
  EXPECT_EQ(second_saw, "");  // the first request's audio was gone before the second began
}

// The files a killed process left behind go; those of live processes and every other name stay.
TEST(TempWavFileTest, LeftoversOfEndedProcessesAreRemoved) {
  tavrix::testing::TempDir dir;
  auto ended = base::ChildProcess::spawn({.program = "/bin/true"});
  ASSERT_TRUE(ended.has_value());
  const pid_t dead = ended->pid();
  ASSERT_TRUE(ended->wait(std::nullopt).has_value());
  ASSERT_NE(::kill(dead, 0), 0);
  const std::string gone_pid = std::to_string(dead);
  const std::string own_pid = std::to_string(::getpid());

  const fs::path outside = dir / "outside" / "speech.wav";
  fs::create_directories(outside.parent_path());
  testing::write_bytes(outside, base::Bytes{1});
  struct Case {
    std::string name;
    enum { File, Folder, Link } kind;
    bool removed;
  };
  const std::vector<Case> cases{
      {"tavrix_audio_" + gone_pid + ".wav", Case::File, true},
      {"tavrix_mic_" + gone_pid + ".wav", Case::File, true},
      {"tavrix_audio_" + own_pid + ".wav", Case::File, false},
      {"tavrix_mic_" + own_pid + ".wav", Case::File, false},
      {"tavrix_audio_0" + gone_pid + ".wav", Case::File, false},
      {"tavrix_audio_" + gone_pid + ".wav.tmp", Case::File, false},
      {"tavrix_audio_-" + gone_pid + ".wav", Case::File, false},
      {"tavrix_audio_99999999999.wav", Case::File, false},
      {"other_" + gone_pid + ".wav", Case::File, false},
      {"tavrix_mic_.wav", Case::File, false},
      {"tavrix_video_" + gone_pid + ".wav", Case::File, false},
  };
  for (const Case& c : cases) testing::write_bytes(dir / c.name, base::Bytes{7});
  // A link is removed itself; its target stays. A folder of that name is left alone.
  const fs::path link = dir / ("tavrix_mic_" + gone_pid + "1.wav");
  fs::create_symlink(outside, link);
  const fs::path folder = dir / ("tavrix_audio_" + gone_pid + "2.wav");
  fs::create_directory(folder);
  const bool link_owner_dead = ::kill(std::stoi(gone_pid + "1"), 0) != 0 && errno == ESRCH;
  const bool folder_owner_dead = ::kill(std::stoi(gone_pid + "2"), 0) != 0 && errno == ESRCH;

  const std::vector<fs::path> removed = remove_orphaned_temp_wavs(dir.path());
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
    EXPECT_EQ(std::count(removed.begin(), removed.end(), dir / c.name), c.removed ? 1 : 0)
        << c.name;
  }
  if (link_owner_dead) {
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
  }
  EXPECT_TRUE(fs::exists(outside));
  if (folder_owner_dead) {
    EXPECT_TRUE(fs::is_directory(folder));
  }
  // A second pass finds nothing more.
  EXPECT_TRUE(remove_orphaned_temp_wavs(dir.path()).empty());
}

}  // namespace
}  // namespace tavrix::ears
