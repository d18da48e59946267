#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "ears_fixtures.hpp"
#include "tavrix/base/process.hpp"
#include "tavrix/ears/wav_reader.hpp"
#include "tavrix/ears/whisper_cpp_ears.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::ears {
namespace {

using testing::float_samples;
using testing::int16_samples;
using testing::int32_samples;
using testing::make_wav;
using testing::WavLayout;

// A sine of amplitude 0.5 over whole periods has an RMS of 0.5/sqrt(2). sox maps full scale to
// 2^(bits-1) while the measurement divides by 2^(bits-1) - 1, hence the integer factor.
double tone_rms(int bits) {
  const double rms = 0.5 / std::sqrt(2.0);
  if (bits == 0) return rms;  // float samples
  const double full = std::ldexp(1.0, bits - 1);
  return rms * full / (full - 1.0);
}

struct SoxCase {
  const char* name;
  std::vector<std::string> format;  // sox output options
  std::string signal;               // "tone", "silence" or "left tone"
  double expected;                  // RMS, or NaN for a WAV format error
  double tolerance;
};

TEST(WavRmsTest, FilesMadeBySox) {
  const double error = std::numeric_limits<double>::quiet_NaN();
  const std::vector<SoxCase> cases = {
      {"u8 8k", {"-r", "8000", "-b", "8", "-e", "unsigned-integer"}, "tone", tone_rms(8), 1e-3},
      {"s16 16k", {"-r", "16000", "-b", "16"}, "tone", tone_rms(16), 2e-6},
      {"s16 48k", {"-r", "48000", "-b", "16"}, "tone", tone_rms(16), 2e-6},
      {"s24 48k", {"-r", "48000", "-b", "24"}, "tone", tone_rms(24), 2e-6},
      {"s32 16k", {"-r", "16000", "-b", "32", "-e", "signed-integer"}, "tone", tone_rms(32), 2e-6},
      {"f32 16k", {"-r", "16000", "-b", "32", "-e", "floating-point"}, "tone", tone_rms(0), 2e-6},
      {"f64 16k", {"-r", "16000", "-b", "64", "-e", "floating-point"}, "tone", error, 0},
      // Both channels count: a silent right channel halves the mean square.
      {"stereo",
       {"-r", "16000", "-b", "16", "-c", "2"},
       "left tone",
       tone_rms(16) / std::sqrt(2.0),
       2e-6},
      {"silence", {"-r", "16000", "-b", "16"}, "silence", 0.0, 0},
  };
  tavrix::testing::TempDir dir;
  for (const SoxCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = (dir / (std::string(c.name) + ".wav")).string();
    std::vector<std::string> args = {"-D", "-n"};
    args.insert(args.end(), c.format.begin(), c.format.end());
    args.push_back(out);
    if (c.signal == "silence") {
      args.insert(args.end(), {"trim", "0", "1"});
    } else {
      args.insert(args.end(), {"synth", "1", "sine", "440"});
      if (c.signal == "left tone") args.insert(args.end(), {"remix", "1", "0"});
      args.insert(args.end(), {"vol", "0.5"});
    }
    testing::run_tool("/usr/bin/sox", args);
    ASSERT_FALSE(HasFatalFailure());

    const auto rms = WhisperCppEars::compute_wav_rms(out);
    if (std::isnan(c.expected)) {
      ASSERT_FALSE(rms.has_value());
      EXPECT_EQ(rms.error().kind(), EarsErrorKind::WavFormat);
      EXPECT_EQ(rms.error().message(),
                "WAV format error: unsupported float samples: 64 bits in 8 bytes");
    } else {
      ASSERT_TRUE(rms.has_value()) << rms.error().message();
      EXPECT_NEAR(*rms, c.expected, c.expected * c.tolerance);
    }
  }
}

// espeak-ng's speech measured against sox's own RMS (full scale 32768) of the same file.
TEST(WavRmsTest, SpeechMatchesSoxStatistics) {
  tavrix::testing::TempDir dir;
  const std::string wav = (dir / "speech.wav").string();
  testing::run_tool("/usr/bin/espeak-ng", {"-w", wav, "open the mail and read it to me"});
  ASSERT_FALSE(HasFatalFailure());
  auto stat =
      base::SystemProcessRunner().run({.program = "/usr/bin/sox", .args = {wav, "-n", "stat"}});
  ASSERT_TRUE(stat.has_value());
  std::smatch match;
  const std::regex line(R"(RMS\s+amplitude:\s+([0-9.]+))");
  ASSERT_TRUE(std::regex_search(stat->stderr_text, match, line)) << stat->stderr_text;
  const double expected = std::stod(match[1]) * 32768.0 / 32767.0;

  const auto rms = WhisperCppEars::compute_wav_rms(wav);
  ASSERT_TRUE(rms.has_value()) << rms.error().message();
  EXPECT_GT(*rms, 0.01F);
  EXPECT_NEAR(*rms, expected, 1e-5);
}

struct HandCase {
  const char* name;
  WavLayout layout;
  base::Bytes samples;
  double expected;  // NaN for an error
  const char* error = "";
};

TEST(WavRmsTest, HandMadeFiles) {
  const double error = std::numeric_limits<double>::quiet_NaN();
  const base::Bytes odd_list = {'I', 'N', 'F', 'O', 'x'};  // 5 bytes: a pad byte follows
  const std::vector<HandCase> cases = {
      {"u8 constant 128", {.bits = 8}, base::Bytes(64, 128), 0.0},
      {"s16 constant 32767", {}, int16_samples({32767, 32767, 32767}), 1.0},
      {"s16 constant -32768", {}, int16_samples({-32768, -32768}), 32768.0 / 32767.0},
      // 24 bits in the low three bytes of four; the top byte is ignored.
      {"24 in 32", {.bits = 24, .block_align = 4}, int32_samples({0xAB7FFFFF, 0x007FFFFF}), 1.0},
      {"24 in 32 extensible",
       {.format_tag = 0xFFFE, .bits = 32, .valid_bits = 24},
       int32_samples({0x00800000}),
       8388608.0 / 8388607.0},
      {"float extensible",
       {.format_tag = 0xFFFE, .bits = 32, .sub_format = 3},
       float_samples({0.5F, -0.5F}),
       0.5},
      {"stereo s16", {.channels = 2}, int16_samples({32767, 0, 32767, 0}), std::sqrt(0.5)},
      {"empty data", {}, {}, 0.0},
      {"claims more than it holds",
       {.claimed_data_bytes = 1000},
       int16_samples({16384, -16384}),
       16384.0 / 32767.0},
      {"u8 claims 0xFFFFFFFF",
       {.bits = 8, .claimed_data_bytes = 0xFFFFFFFF},
       {255, 1},
       127.0 / 127.0},
      {"chunk with pad byte before fmt",
       {.leading_chunks = {{"LIST", odd_list}}},
       int16_samples({32767}),
       1.0},
      {"12 bits in 2 bytes are not counted", {.bits = 12}, int16_samples({2047, 2047}), 0.0},
      {"s16 claims 0xFFFFFFFF",
       {.claimed_data_bytes = 0xFFFFFFFF},
       int16_samples({1}),
       error,
       "data length 4294967295 is not a whole number of 2-byte frames"},
      {"odd data length",
       {},
       {1, 2, 3},
       error,
       "data length 3 is not a whole number of 2-byte frames"},
      {"no fmt", {.with_fmt = false}, int16_samples({1}), error, "missing fmt chunk"},
      {"no data", {.with_data = false}, {}, error, "missing data chunk"},
      {"zero channels", {.channels = 0, .block_align = 2}, {}, error, "zero channels"},
      {"block align not a multiple of the channels",
       {.channels = 2, .block_align = 3},
       {},
       error,
       "block align 3 is not a multiple of 2 channels"},
      {"block align narrower than the bits",
       {.channels = 2, .block_align = 2},
       {},
       error,
       "block align 2 is narrower than 2 channels of 16 bits"},
      {"float 16 bits",
       {.format_tag = 3, .bits = 16},
       {},
       error,
       "unsupported float samples: 16 bits in 2 bytes"},
      {"integers wider than 32 bits",
       {.bits = 40},
       {},
       error,
       "unsupported integer samples: 40 bits"},
      {"a-law", {.format_tag = 6, .bits = 8}, {}, error, "unsupported format tag 0x0006"},
  };
  tavrix::testing::TempDir dir;
  for (const HandCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "case.wav";
    testing::write_bytes(path, make_wav(c.layout, c.samples));
    const auto rms = WhisperCppEars::compute_wav_rms(path);
    if (std::isnan(c.expected)) {
      ASSERT_FALSE(rms.has_value()) << *rms;
      EXPECT_EQ(rms.error().message(), std::string("WAV format error: ") + c.error);
    } else {
      ASSERT_TRUE(rms.has_value()) << rms.error().message();
      EXPECT_FLOAT_EQ(*rms, static_cast<float>(c.expected));
    }
  }
}

TEST(WavRmsTest, NotWavFilesAreFormatErrors) {
  tavrix::testing::TempDir dir;
  testing::write_bytes(dir / "notes.wav", base::Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
  testing::write_bytes(dir / "riff.wav",
                       base::Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '});
  testing::write_bytes(dir / "empty.wav", {});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"notes.wav", "WAV format error: no RIFF tag found"},
      {"riff.wav", "WAV format error: no WAVE tag found"},
      {"empty.wav", "WAV format error: no RIFF tag found"},
  };
  for (const auto& [name, text] : cases) {
    const auto rms = WhisperCppEars::compute_wav_rms(dir / name);
    ASSERT_FALSE(rms.has_value()) << name;
    EXPECT_EQ(rms.error().message(), text);
  }
  const auto missing = WhisperCppEars::compute_wav_rms(dir / "absent.wav");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), EarsErrorKind::WavFormat);
}

TEST(WavRmsTest, NaNSamplesGiveNaN) {
  const base::Bytes wav = make_wav({.format_tag = 3, .bits = 32},
                                   float_samples({0.5F, std::numeric_limits<float>::quiet_NaN()}));
  MemoryWavSource source(wav);
  const auto rms = measure_wav_rms(source);
  ASSERT_TRUE(rms.has_value());
  EXPECT_TRUE(std::isnan(*rms));
}

}  // namespace
}  // namespace tavrix::ears
