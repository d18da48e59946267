#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrix/base/encoding.hpp"

namespace tavrix::ears::testing {

// The fields of a hand-made WAV file; the defaults give 16-bit mono PCM at 16 kHz.
struct WavLayout {
  std::uint16_t format_tag = 1;  // 1 PCM, 3 float, 0xFFFE extensible
  std::uint16_t channels = 1;
  std::uint16_t bits = 16;
  std::optional<std::uint16_t> block_align{};  // default: channels * whole bytes of `bits`
  std::uint16_t valid_bits = 0;                // extensible only
  std::uint16_t sub_format = 1;                // extensible only
  bool with_fmt = true;
  bool with_data = true;
  std::optional<std::uint32_t> claimed_data_bytes{};  // default: the samples' length
  // Chunks placed before "fmt " (an odd-sized one gets its pad byte).
  std::vector<std::pair<std::string, base::Bytes>> leading_chunks{};
};

base::Bytes make_wav(const WavLayout& layout, const base::Bytes& samples);

// Little-endian sample bytes.
base::Bytes int16_samples(const std::vector<std::int16_t>& values);
base::Bytes int32_samples(const std::vector<std::uint32_t>& values);
base::Bytes float_samples(const std::vector<float>& values);

void write_bytes(const std::filesystem::path& path, const base::Bytes& bytes);
std::string read_text(const std::filesystem::path& path);

// Runs a program from this machine (sox, espeak-ng) and fails the test when it does not exit 0.
void run_tool(const std::string& program, const std::vector<std::string>& args);

// The whisper-cli stand-in in tests/standins.
std::filesystem::path whisper_standin();

}  // namespace tavrix::ears::testing
