// The built helper, run as the desktop application runs it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tavrix/base/files.hpp"
#include "tavrix/base/process.hpp"
#include "tavrix/testing/temp_dir.hpp"
#include "tavrix/testing/xvfb.hpp"
#include "wav_header.hpp"

namespace tavrix::mac_helper {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsageLine =
    "Usage: tavrix-mac-helper [check-accessibility | request-accessibility | record --seconds N "
    "--out PATH]\n";

class HelperProgramTest : public ::testing::Test {
 protected:
  // The child inherits this environment; each test adds what it needs.
  void SetUp() override { ::unsetenv("DISPLAY"); }

  base::ProcessResult run(std::vector<std::string> args,
                          std::vector<std::pair<std::string, std::string>> env = {}) {
    base::ProcessSpec spec{
        .program = TAVRIX_MAC_HELPER, .args = std::move(args), .env = std::move(env)};
    spec.timeout = std::chrono::seconds(60);
    auto result = base::SystemProcessRunner().run(spec);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return result.value_or(base::ProcessResult{});
  }
};

TEST_F(HelperProgramTest, PrintsTheUsageForAnythingButItsCommands) {
  const std::vector<std::vector<std::string>> table{
      {}, {"help"}, {"Record"}, {"--version"}, {"check-accessibility-now"}, {""}};
  for (const auto& args : table) {
    const base::ProcessResult r = run(args);
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(r.stdout_text, kUsageLine) << ::testing::PrintToString(args);
    EXPECT_EQ(r.stderr_text, "");
  }
}

TEST_F(HelperProgramTest, AccessibilityIsTrueOnADisplayWithXtest) {
  tavrix::testing::Xvfb x;
  for (const char* command : {"check-accessibility", "request-accessibility"}) {
    const base::ProcessResult r =
        run({command, "ignored", "--seconds"}, {{"DISPLAY", x.display()}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text, "true\n") << command;
  }
}

// An X display socket that is not served: bound only (connections refused, like a server that
// died) or listening without ever answering (a hung server). Display numbers far above the ones
// Xvfb picks for itself keep it clear of the tests' real servers.
class UnservedDisplay {
 public:
  explicit UnservedDisplay(bool listening) {
    fs::create_directories("/tmp/.X11-unix");
    for (number_ = 40000 + static_cast<int>(::getpid() % 10000);; ++number_) {
      path_ = "/tmp/.X11-unix/X" + std::to_string(number_);
      if (!fs::exists(path_)) break;
    }
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
  }
  UnservedDisplay(const UnservedDisplay&) = delete;
  UnservedDisplay& operator=(const UnservedDisplay&) = delete;
  ~UnservedDisplay() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  [[nodiscard]] std::string display() const { return ":" + std::to_string(number_); }

 private:
  int number_ = 0;
  int fd_ = -1;
  std::string path_;
};

TEST_F(HelperProgramTest, AccessibilityIsFalseWithoutAWorkingDisplay) {
  const UnservedDisplay dead(false);
  const std::vector<std::vector<std::pair<std::string, std::string>>> envs{
      {}, {{"DISPLAY", dead.display()}}, {{"DISPLAY", "not a display"}}};
  for (const auto& env : envs) {
    for (const char* command : {"check-accessibility", "request-accessibility"}) {
      const base::ProcessResult r = run({command}, env);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.stdout_text, "false\n") << command << " " << ::testing::PrintToString(env);
    }
  }
}

// A display that accepts the connection and never answers is given up on (after 5 seconds).
TEST_F(HelperProgramTest, AccessibilityGivesUpOnAHungDisplay) {
  const UnservedDisplay hung(true);
  const base::ProcessResult r = run({"check-accessibility"}, {{"DISPLAY", hung.display()}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "false\n");
  EXPECT_FALSE(r.timed_out);
}

// Recording through an ALSA configuration of the test's own: a file PCM over a null PCM that
// plays back a prepared stream of 16 kHz mono samples.
class HelperRecordTest : public HelperProgramTest {
 protected:
  static constexpr std::size_t kInputFrames = 100000;

  void SetUp() override {
    HelperProgramTest::SetUp();
    input_.resize(kInputFrames * 2);
    for (std::size_t n = 0; n < kInputFrames; ++n) {
      const auto sample = static_cast<std::uint16_t>(n * 31 + 5);
      input_[2 * n] = static_cast<char>(sample & 0xFF);
      input_[2 * n + 1] = static_cast<char>(sample >> 8);
    }
    std::ofstream(dir_ / "input.raw", std::ios::binary) << input_;
    write_config(dir_ / "alsa.conf", "default", (dir_ / "input.raw").string());
  }

  static void write_config(const fs::path& path, std::string_view pcm_name,
                           const std::string& infile) {
    std::ofstream(path) << "pcm." << pcm_name << " {\n"
                        << "  type file\n"
                        << "  slave.pcm \"silent\"\n"
                        << "  file \"/dev/null\"\n"
                        << "  infile \"" << infile << "\"\n"
                        << "  format \"raw\"\n"
                        << "}\n"
                        << "pcm.silent { type null }\n";
  }

  base::ProcessResult record(std::vector<std::string> options, const fs::path& config) {
    options.insert(options.begin(), "record");
    return run(std::move(options), {{"ALSA_CONFIG_PATH", config.string()}});
  }

  static std::string read_all(const fs::path& path) {
    return base::read_text_file(path).value_or("(unreadable)");
  }

  std::string expected_wav(std::uint32_t frames) const {
    const auto header = wav_header(frames);
    return std::string(header.begin(), header.end()) + input_.substr(0, frames * 2);
  }

  testing::TempDir dir_;
  std::string input_;
};

TEST_F(HelperRecordTest, RecordsExactlyTheAskedSamples) {
  struct Case {
    std::string seconds;
    std::uint32_t frames;
  };
  for (const Case& c : {Case{"2.5", 40000}, Case{"abc", 80000}, Case{"0", 0}, Case{"-3", 0}}) {
    const fs::path out = dir_ / ("out " + c.seconds + ".wav");
    const base::ProcessResult r =
        record({"--seconds", c.seconds, "--out", out}, dir_ / "alsa.conf");
    EXPECT_EQ(r.exit_code, 0) << c.seconds << ": " << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "recorded:" + out.string() + "\n");
    EXPECT_EQ(r.stderr_text, "");
    EXPECT_TRUE(read_all(out) == expected_wav(c.frames)) << c.seconds;
  }
}

TEST_F(HelperRecordTest, SilenceFromDevZero) {
  write_config(dir_ / "zero.conf", "default", "/dev/zero");
  const fs::path out = dir_ / "quiet.wav";
  ASSERT_EQ(record({"--seconds", "1", "--out", out}, dir_ / "zero.conf").exit_code, 0);
  const auto header = wav_header(16000);
  EXPECT_TRUE(read_all(out) ==
              std::string(header.begin(), header.end()) + std::string(32000, '\0'));
}

TEST_F(HelperRecordTest, FailuresExitWithTheirStatusAndOneLine) {
  write_config(dir_ / "other.conf", "elsewhere", (dir_ / "input.raw").string());
  struct Case {
    fs::path config;
    fs::path out;
    int status;
    std::string stderr_text;
  };
  const std::vector<Case> cases{
      {dir_ / "other.conf", dir_ / "a.wav", 3,
       "Failed to initialize ALSA audio hardware recorder.\n"},
      {dir_ / "alsa.conf", dir_ / "missing" / "a.wav", 4,
       "Recorder error: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    const base::ProcessResult r = record({"--seconds", "1", "--out", c.out}, c.config);
    EXPECT_EQ(r.exit_code, c.status) << c.out;
    EXPECT_EQ(r.stderr_text, c.stderr_text);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_FALSE(fs::exists(dir_ / "a.wav"));
  }
}

TEST_F(HelperRecordTest, PlantedLinkIsReplacedWithAPrivateFile) {
  const fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "keep me";
  const fs::path out = dir_ / "tavrix_mic.wav";
  fs::create_symlink(victim, out);
  const base::ProcessResult r = record({"--out", out, "--seconds", "0.25"}, dir_ / "alsa.conf");
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(read_all(victim), "keep me");
  struct stat st {};
  ASSERT_EQ(::lstat(out.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_TRUE(read_all(out) == expected_wav(4000));
}

}  // namespace
}  // namespace tavrix::mac_helper
