// The WAV reader behind the silence gate. Read from memory and from a file it gives the same
// answer, to the error text; an accepted header is one the measurement can walk (channels, a
// whole number of frames, at most 32 integer bits, floats only as 32 bits in 4 bytes); the RMS
// agrees with a plain sample-by-sample reference over the bytes after the header; and no length
// claimed by the file makes the reader ask for a block of memory beyond a few MiB (measured by the
// sanitizer's allocation hooks, so the bound holds the same under libFuzzer and in the replay).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "tavrix/ears/wav_reader.hpp"
#include "tavrix/ears/whisper_cpp_ears.hpp"

namespace {

constexpr std::size_t kMaxBlock = std::size_t{4} << 20;

namespace ears = tavrix::ears;

// One sample as a real number, or nothing for a width the measurement does not count.
bool decode(const ears::WavSpec& spec, const std::uint8_t* p, double& out) {
  const auto u32 = [&](int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint32_t{p[i]} << (8 * i);
    return v;
  };
  const auto signed24 = [](std::uint32_t v) {
    return static_cast<double>((v & 0x800000U) != 0
                                   ? static_cast<std::int64_t>(v & 0xFFFFFFU) - 0x1000000
                                   : static_cast<std::int64_t>(v & 0xFFFFFFU));
  };
  if (spec.format == ears::WavSampleFormat::Float) {
    float f = 0;
    std::memcpy(&f, p, 4);
    out = f;
    return true;
  }
  const int bits = spec.bits_per_sample;
  switch (spec.bytes_per_sample) {
    case 1:
      if (bits != 8) return false;
      out = (static_cast<double>(p[0]) - 128.0) / 127.0;
      return true;
    case 2:
      if (bits != 16) return false;
      out = static_cast<double>(static_cast<std::int16_t>(u32(2))) / 32767.0;
      return true;
    case 3:
      if (bits != 24) return false;
      out = signed24(u32(3)) / 8388607.0;
      return true;
    case 4:
      if (bits == 24) {
        out = signed24(u32(4)) / 8388607.0;
        return true;
      }
      if (bits != 32) return false;
      out = static_cast<double>(static_cast<std::int32_t>(u32(4))) / 2147483647.0;
      return true;
    default:
      return false;
  }
}

bool same(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  if (std::isinf(a) || std::isinf(b)) return a == b;
  return std::fabs(a - b) <= 1e-5F * std::fmax(std::fabs(a), std::fabs(b)) + 1e-30F;
}

tavrix::fuzz::ScratchDir& scratch() {
  static tavrix::fuzz::ScratchDir dir("wav_reader");
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tavrix::base::ByteView bytes(data, size);
  // The same bytes as a file, for the recogniser's own entry point.
  const auto file = scratch().path() / "input.wav";
  tavrix::fuzz::write_whole(file, tavrix::fuzz::as_text(data, size));

  std::optional<tavrix::fuzz::AllocationWatch> watch(std::in_place);
  ears::MemoryWavSource header_source(bytes);
  const auto spec = ears::read_wav_header(header_source);
  ears::MemoryWavSource rms_source(bytes);
  const auto rms = ears::measure_wav_rms(rms_source);
  const auto from_file = ears::WhisperCppEars::compute_wav_rms(file);
  const std::size_t largest_block = watch->largest_block();
  watch.reset();
  FUZZ_CHECK(largest_block <= kMaxBlock,
             "a block of " + std::to_string(largest_block) + " bytes for " + std::to_string(size));

  if (!spec) {
    FUZZ_CHECK(!rms.has_value() && rms.error() == spec.error(), spec.error());
    FUZZ_CHECK(!from_file.has_value() &&
                   from_file.error().message() == "WAV format error: " + spec.error(),
               spec.error());
    return 0;
  }
  FUZZ_CHECK(rms.has_value());
  FUZZ_CHECK(from_file.has_value(), from_file.error().message());
  FUZZ_CHECK(same(*rms, *from_file));

  FUZZ_CHECK(spec->channels > 0 && spec->bits_per_sample > 0);
  FUZZ_CHECK(spec->data_bytes % (std::uint32_t{spec->bytes_per_sample} * spec->channels) == 0);
  FUZZ_CHECK(spec->bytes_per_sample * 8U >= spec->bits_per_sample);
  if (spec->format == ears::WavSampleFormat::Float) {
    FUZZ_CHECK(spec->bits_per_sample == 32 && spec->bytes_per_sample == 4);
  } else {
    FUZZ_CHECK(spec->bits_per_sample <= 32);
  }

  // The reference: every whole sample present after the header, in order, in one plain sum.
  const std::size_t start = header_source.position();
  const std::size_t present = std::min<std::size_t>(spec->data_bytes, size - start);
  double total = 0;
  std::uint64_t count = 0;
  for (std::size_t at = start; at + spec->bytes_per_sample <= start + present;
       at += spec->bytes_per_sample) {
    double x = 0;
    if (!decode(*spec, data + at, x)) break;
    total += x * x;
    ++count;
  }
  const float expected =
      count == 0 ? 0.0F : static_cast<float>(std::sqrt(total / static_cast<double>(count)));
  FUZZ_CHECK(same(*rms, expected), std::to_string(*rms) + " != " + std::to_string(expected));
  FUZZ_CHECK(std::isnan(*rms) || *rms >= 0.0F);
  return 0;
}
