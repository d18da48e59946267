#include "recorder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "tavrix/base/files.hpp"
#include "tavrix/testing/temp_dir.hpp"
#include "wav_header.hpp"

namespace tavrix::mac_helper {
namespace {

namespace fs = std::filesystem;

// A scripted microphone: sample n is the 16-bit value n * 7, handed out at most `max_frames`
// a read, failing with `read_error` once `fail_after` frames have been read.
class FakeDevice final : public CaptureDevice {
 public:
  int open_rc = 0;
  int format_rc = 0;
  std::size_t max_frames = 1600;
  std::optional<std::size_t> fail_after;
  int read_error = -EIO;
  std::size_t frames_read = 0;

  int open() override { return open_rc; }
  int set_format() override { return format_rc; }
  long read(std::span<std::uint8_t> buffer) override {
    if (fail_after && frames_read >= *fail_after) return read_error;
    const std::size_t n = std::min(buffer.size() / 2, max_frames);
    for (std::size_t i = 0; i < n; ++i) {
      const auto sample = static_cast<std::uint16_t>((frames_read + i) * 7);
      buffer[2 * i] = static_cast<std::uint8_t>(sample & 0xFF);
      buffer[2 * i + 1] = static_cast<std::uint8_t>(sample >> 8);
    }
    frames_read += n;
    return static_cast<long>(n);
  }
  std::string describe(int error) override { return "code " + std::to_string(-error); }
};

std::string read_all(const fs::path& path) {
  return base::read_text_file(path).value_or("(unreadable)");
}

std::string expected_wav(std::uint32_t frames) {
  const auto header = wav_header(frames);
  std::string bytes(header.begin(), header.end());
  for (std::uint32_t n = 0; n < frames; ++n) {
    const auto sample = static_cast<std::uint16_t>(n * 7);
    bytes.push_back(static_cast<char>(sample & 0xFF));
    bytes.push_back(static_cast<char>(sample >> 8));
  }
  return bytes;
}

class RecorderTest : public ::testing::Test {
 protected:
  HelperInvocation request(double seconds, const fs::path& out) {
    return {.command = HelperCommand::Record, .seconds = seconds, .out_path = out.string()};
  }
  // Nothing but the expected files is left in the folder (no temporary file).
  std::vector<std::string> folder_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir_;
  FakeDevice device_;
};

TEST_F(RecorderTest, WritesExactlyTheRoundedFrameCount) {
  device_.max_frames = 7;  // short reads must not change the count
  const fs::path out = dir_ / "a.wav";
  const RecordResult result = record(request(2.5, out), device_);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.stdout_line, "recorded:" + out.string());
  EXPECT_EQ(result.stderr_line, "");
  EXPECT_EQ(read_all(out), expected_wav(40000));
  EXPECT_EQ(device_.frames_read, 40000U);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"a.wav"});
}

TEST_F(RecorderTest, ZeroOrNegativeDurationWritesTheHeaderOnly) {
  for (double seconds : {0.0, -2.0}) {
    const fs::path out = dir_ / "z.wav";
    EXPECT_EQ(record(request(seconds, out), device_).exit_status, 0);
    EXPECT_EQ(read_all(out), expected_wav(0));
  }
  EXPECT_EQ(device_.frames_read, 0U);
}

struct OpenFailure {
  int rc;
  int status;
  std::string_view text;
};

void PrintTo(const OpenFailure& c, std::ostream* os) {
  *os << "errno " << -c.rc;
}

class RecorderOpenTest : public RecorderTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(RecorderOpenTest, MapsTheDeviceRefusal) {
  device_.open_rc = GetParam().rc;
  const RecordResult result = record(request(1, dir_ / "x.wav"), device_);
  EXPECT_EQ(result.exit_status, GetParam().status);
  EXPECT_EQ(result.stderr_line, GetParam().text);
  EXPECT_EQ(result.stdout_line, "");
  EXPECT_TRUE(folder_names().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, RecorderOpenTest,
                         ::testing::Values(OpenFailure{-EACCES, 2, kAccessDenied},
                                           OpenFailure{-EPERM, 2, kAccessDenied},
                                           OpenFailure{-ENOENT, 3, kInitFailed},
                                           OpenFailure{-EBUSY, 3, kInitFailed},
                                           OpenFailure{-ENODEV, 3, kInitFailed}));

TEST_F(RecorderTest, FormatRefusalIsARecorderError) {
  device_.format_rc = -EINVAL;
  const RecordResult result = record(request(1, dir_ / "x.wav"), device_);
  EXPECT_EQ(result.exit_status, 4);
  EXPECT_EQ(result.stderr_line, "Recorder error: code " + std::to_string(EINVAL));
  EXPECT_TRUE(folder_names().empty());
}

TEST_F(RecorderTest, FailedReadLeavesNoFileAndKeepsAnOldOne) {
  const fs::path out = dir_ / "keep.wav";
  std::ofstream(out) << "old recording";
  device_.fail_after = 3200;
  const RecordResult result = record(request(1, out), device_);
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.stderr_line, kInitFailed);
  EXPECT_EQ(read_all(out), "old recording");
  EXPECT_EQ(folder_names(), std::vector<std::string>{"keep.wav"});
}

TEST_F(RecorderTest, UnwritableTargetsAreRecorderErrors) {
  struct Case {
    fs::path out;
    std::string text;
  };
  const std::vector<Case> cases{
      {dir_ / "missing" / "x.wav", "Recorder error: No such file or directory"},
      {dir_.path(), "Recorder error: Is a directory"},
      {dir_ / ".", "Recorder error: Is a directory"},
      {fs::path(), "Recorder error: No such file or directory"},
  };
  for (const Case& c : cases) {
    const RecordResult result = record(request(0.1, c.out), device_);
    EXPECT_EQ(result.exit_status, 4) << c.out;
    EXPECT_EQ(result.stderr_line, c.text) << c.out;
  }
  EXPECT_TRUE(folder_names().empty());
}

// A link planted at the output name (say at a predictable /tmp name) is replaced by a private
// file; whatever it pointed at stays as it was.
TEST_F(RecorderTest, PlantedLinkIsReplacedByAPrivateFile) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious";
  const fs::path out = dir_ / "mic.wav";
  fs::create_symlink(victim, out);
  ASSERT_EQ(record(request(0.5, out), device_).exit_status, 0);
  EXPECT_EQ(read_all(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(out));
  struct stat st {};
  ASSERT_EQ(::lstat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_EQ(read_all(out), expected_wav(8000));
}

}  // namespace
}  // namespace tavrix::mac_helper
