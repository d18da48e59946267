#include "helper_args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wav_header.hpp"

namespace tavrix::mac_helper {
namespace {

struct ArgsCase {
  std::vector<std::string_view> args;  // after the program name
  HelperCommand command;
  double seconds;
  std::string_view out;
};

void PrintTo(const ArgsCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end()));
}

class ParseArgsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ParseArgsTest, ReadsCommandAndOptions) {
  const ArgsCase& c = GetParam();
  std::vector<std::string_view> argv{"tavrix-mac-helper"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const HelperInvocation got = parse_helper_args(argv);
  EXPECT_EQ(got.command, c.command);
  EXPECT_EQ(got.seconds, c.seconds);
  EXPECT_EQ(got.out_path, c.out);
}

constexpr auto kUse = HelperCommand::Usage;
constexpr auto kRec = HelperCommand::Record;
constexpr std::string_view kTmp = "/tmp/tavrix_mic.wav";

INSTANTIATE_TEST_SUITE_P(
    Commands, ParseArgsTest,
    ::testing::Values(
        ArgsCase{{}, kUse, 5.0, kTmp}, ArgsCase{{"help"}, kUse, 5.0, kTmp},
        ArgsCase{{"Record"}, kUse, 5.0, kTmp}, ArgsCase{{"--version"}, kUse, 5.0, kTmp},
        ArgsCase{{" record"}, kUse, 5.0, kTmp},
        ArgsCase{
            {"check-accessibility", "--prompt", "x"}, HelperCommand::CheckAccessibility, 5.0, kTmp},
        ArgsCase{{"request-accessibility"}, HelperCommand::RequestAccessibility, 5.0, kTmp}));

INSTANTIATE_TEST_SUITE_P(
    RecordOptions, ParseArgsTest,
    ::testing::Values(
        ArgsCase{{"record"}, kRec, 5.0, kTmp},
        ArgsCase{{"record", "--seconds", "2.5", "--out", "/tmp/a.wav"}, kRec, 2.5, "/tmp/a.wav"},
        ArgsCase{{"record", "--out", "b.wav", "--seconds", "3"}, kRec, 3.0, "b.wav"},
        // A failed parse resets to the default rather than keeping the earlier value.
        ArgsCase{{"record", "--seconds", "3", "--seconds", "x"}, kRec, 5.0, kTmp},
        ArgsCase{{"record", "--seconds", "x", "--seconds", "3"}, kRec, 3.0, kTmp},
        ArgsCase{{"record", "--out", "/a.wav", "--out", "/b.wav"}, kRec, 5.0, "/b.wav"},
        // The value is always the next argument, even an option word; the 3 is then skipped.
        ArgsCase{{"record", "--out", "--seconds", "3"}, kRec, 5.0, "--seconds"},
        ArgsCase{{"record", "--seconds", "4", "--seconds"}, kRec, 4.0, kTmp},
        ArgsCase{{"record", "--out"}, kRec, 5.0, kTmp},
        ArgsCase{{"record", "--verbose", "--seconds", "4"}, kRec, 4.0, kTmp},
        ArgsCase{{"record", "--SECONDS", "4"}, kRec, 5.0, kTmp}));

struct SecondsCase {
  std::string_view text;
  double seconds;
};

void PrintTo(const SecondsCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(std::string(c.text));
}

class ParseSecondsTest : public ::testing::TestWithParam<SecondsCase> {};

TEST_P(ParseSecondsTest, AcceptsOnlyWholeFiniteDecimals) {
  EXPECT_EQ(parse_seconds(GetParam().text), GetParam().seconds) << "'" << GetParam().text << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseSecondsTest,
    ::testing::Values(SecondsCase{"2.5", 2.5}, SecondsCase{"+2.5", 2.5}, SecondsCase{"-1", -1.0},
                      SecondsCase{"0", 0.0}, SecondsCase{".5", 0.5}, SecondsCase{"5.", 5.0},
                      SecondsCase{"1e1", 10.0}, SecondsCase{"2.5E-1", 0.25},
                      SecondsCase{"1e-400", 0.0}, SecondsCase{"-1e400", 5.0},
                      SecondsCase{"abc", 5.0}, SecondsCase{"3s", 5.0}, SecondsCase{" 3", 5.0},
                      SecondsCase{"3 ", 5.0}, SecondsCase{"", 5.0}, SecondsCase{"+", 5.0},
                      SecondsCase{".", 5.0}, SecondsCase{"1e", 5.0}, SecondsCase{"e5", 5.0},
                      SecondsCase{"--1", 5.0}, SecondsCase{"inf", 5.0},
                      SecondsCase{"-infinity", 5.0}, SecondsCase{"nan", 5.0},
                      SecondsCase{"0x10", 5.0}, SecondsCase{"0x1p3", 5.0},
                      SecondsCase{"1e400", 5.0},
                      // The largest duration whose samples still fit the WAV sizes, and past it.
                      SecondsCase{"134217.7268", 134217.7268}, SecondsCase{"134217.72685", 5.0},
                      SecondsCase{"1e9", 5.0}));

TEST(FramesForTest, RoundsToWholeFramesAndStopsAtZero) {
  EXPECT_EQ(frames_for(2.5), 40000U);
  EXPECT_EQ(frames_for(1.0 / 32000.0), 1U);  // half a frame rounds away from zero
  EXPECT_EQ(frames_for(1.0 / 32001.0), 0U);
  EXPECT_EQ(frames_for(0.0), 0U);
  EXPECT_EQ(frames_for(-3.0), 0U);
  EXPECT_EQ(frames_for(134217.7268), 2147483629U);
}

TEST(WavHeaderTest, DescribesSixteenKilohertzMonoSixteenBit) {
  const auto header = wav_header(40000);
  const std::vector<std::uint8_t> expected{
      'R', 'I', 'F', 'F', 0xA4, 0x38, 0x01, 0x00, 'W', 'A',  'V',  'E',  'f',  'm',  't',
      ' ', 16,  0,   0,   0,    1,    0,    1,    0,   0x80, 0x3E, 0,    0,    0x00, 0x7D,
      0,   0,   2,   0,   16,   0,    'd',  'a',  't', 'a',  0x80, 0x38, 0x01, 0x00};
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.end()), expected);

  const auto largest = wav_header(2147483629U);
  EXPECT_EQ(largest[4], 0xFE);  // 36 + 2 * frames == 0xFFFFFFFE, nothing wrapped
  EXPECT_EQ(largest[7], 0xFF);
}

}  // namespace
}  // namespace tavrix::mac_helper
