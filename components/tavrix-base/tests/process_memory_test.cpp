// Resident memory of another process: the reading of ps's output, the command it runs, and
// samples of real processes.

#include "tavrix/base/process_memory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tavrix/testing/recording_process_runner.hpp"

namespace tavrix::base {
namespace {

using namespace std::chrono_literals;

// Each row pairs raw ps text with the expected result. The KiB figure is divided by 1024 and the
// remainder dropped, so 123456 gives 120 and 1023 gives 0. Zero is a valid reading, distinct from
// nullopt, which means the text was not exactly one unsigned 64-bit number.
TEST(PsOutputTest, ReadsOneKibFigureAsWholeMib) {
  struct Case {
    std::string output;
    std::optional<std::uint64_t> mb;
  };
  const Case cases[] = {
      {"  123456\n", 120},
      {"1023", 0},
      {"1024", 1},
      {"+2048", 2},
      {"0", 0},
      {"\xC2\xA0\t2048\xE2\x80\x83\r\n", 2},  // no-break and em spaces count as white space
      {"18446744073709551615", 18014398509481983},
      {"-2048", std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"+", std::nullopt},
      {"++2048", std::nullopt},
      {"+-2048", std::nullopt},
      {"2048\n4096\n", std::nullopt},
      {"20 48", std::nullopt},
      {"2048kB", std::nullopt},
      {"0x800", std::nullopt},
      {"\xEF\xBC\x92\xEF\xBC\x90", std::nullopt},  // full-width digits are not digits here
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  // The quotes around the failing input make leading and trailing white space visible in the
  // message.
  for (const Case& c : cases) {
    EXPECT_EQ(rss_mb_from_ps_output(c.output), c.mb) << '"' << c.output << '"';
  }
}

// The runner hands out its scripted results in the order they were pushed, so the calls below must
// follow the same order: one good answer, five rejected ones, one good answer.
TEST(SamplePidRssTest, RunsPsDirectlyAndTrustsOnlyASuccessfulAnswer) {
  testing::RecordingProcessRunner runner;
  runner.push_result(ProcessResult{.exit_code = 0, .stdout_text = "  204800\n"});
  runner.push_result(ProcessResult{.exit_code = 1, .stderr_text = "no such process"});
  runner.push_result(ProcessResult{.exit_code = 1, .stdout_text = "204800\n"});
  runner.push_result(ProcessResult{.term_signal = 9, .stdout_text = "204800\n"});
  runner.push_result(std::unexpected(Error(ErrorKind::NotFound, "no /bin/ps")));
  // Cut-off output is refused even with exit code 0, since a number that lost its last digits
  // would still parse.
  runner.push_result(
      ProcessResult{.exit_code = 0, .stdout_text = "204800", .stdout_truncated = true});
  runner.push_result(ProcessResult{.exit_code = 0, .stdout_text = "204800\n", .stderr_text = "w"});

  EXPECT_EQ(sample_pid_rss_mb(4321, runner), 200U);
  // The bound matches the five bad results queued between the two good ones; adding a case means
  // changing it and the call count below.
  for (int failure = 0; failure < 5; ++failure) {
    EXPECT_EQ(sample_pid_rss_mb(4321, runner), std::nullopt) << failure;
  }
  EXPECT_EQ(sample_pid_rss_mb(4321, runner), 200U);  // standard error does not matter

  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 7U);
  EXPECT_EQ(calls[0].program, "/bin/ps");
  // The empty heading in "rss=" keeps ps from printing a header line, which would not parse as a
  // number.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-o", "rss=", "-p", "4321"}));
  EXPECT_EQ(calls[0].timeout, std::nullopt);
  EXPECT_EQ(calls[0].stdin_text, std::nullopt);
}

// The largest 32-bit value would turn into -1 if the id passed through a signed type. No results
// are scripted, because only the recorded arguments matter.
TEST(SamplePidRssTest, WritesTheWholeUnsignedProcessId) {
  testing::RecordingProcessRunner runner;
  std::ignore = sample_pid_rss_mb(4294967295U, runner);
  std::ignore = sample_pid_rss_mb(0, runner);
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].args.back(), "4294967295");
  EXPECT_EQ(calls[1].args.back(), "0");
}

TEST(SamplePidRssTest, SamplesALiveChildAndNothingForAProcessThatDoesNotExist) {
  // A child that holds 64 MiB of touched memory until it is killed.
  auto child = ChildProcess::spawn(
      ProcessSpec{.program = "/usr/bin/python3",
                  .args = {"-c", "import time\nb = b\"x\" * (64 << 20)\ntime.sleep(600)"}});
  ASSERT_TRUE(child) << child.error().message();
  std::optional<std::uint64_t> mb;
  // Python needs time to start and fill the block, so early samples may be small or empty; polling
  // goes on until 64 MiB shows or 1000 tries are used up.
  for (int i = 0; i < 1000 && !(mb && *mb >= 64); ++i) {
    mb = sample_pid_rss_mb(static_cast<std::uint32_t>(child->pid()));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(mb);
  EXPECT_GE(*mb, 64U);
  // Unconverted, 64 MiB would read as at least 65536 and break this bound.
  EXPECT_LT(*mb, 1024U);  // MiB, not KiB

  child->kill();
  EXPECT_EQ(sample_pid_rss_mb(4294967295U), std::nullopt);  // above any process id
}

}  // namespace
}  // namespace tavrix::base
