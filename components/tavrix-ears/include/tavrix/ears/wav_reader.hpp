#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "tavrix/base/encoding.hpp"

namespace tavrix::ears {

// Where the bytes of a WAV file come from. The reader pulls them in order; nothing here is
// shared between threads.
class WavSource {
 public:
  virtual ~WavSource() = default;
  // Reads up to buffer.size() bytes; fewer only at the end of the input (0 there). Fails with
  // the operating system's error text.
  virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) = 0;
  // Moves `count` bytes forward; past the end, later reads return 0.
  virtual std::expected<void, std::string> skip(std::uint64_t count) = 0;
};

// Reads an open file descriptor (not owned) from its current position.
class FdWavSource final : public WavSource {
 public:
  explicit FdWavSource(int fd) : fd_(fd) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override;
  std::expected<void, std::string> skip(std::uint64_t count) override;

 private:
  int fd_;
};

// Reads bytes held in memory (not owned; they must outlive the source).
class MemoryWavSource final : public WavSource {
 public:
  explicit MemoryWavSource(base::ByteView bytes) : bytes_(bytes) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override;
  std::expected<void, std::string> skip(std::uint64_t count) override;
  // Bytes consumed so far.
  [[nodiscard]] std::size_t position() const { return position_; }

 private:
  base::ByteView bytes_;
  std::size_t position_ = 0;
};

enum class WavSampleFormat { Int, Float };

// What a WAV header says about its samples.
struct WavSpec {
  WavSampleFormat format = WavSampleFormat::Int;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  // Significant bits of a sample (the valid bits of an extensible header, else the header's
  // bits per sample).
  std::uint16_t bits_per_sample = 0;
  // Bytes one sample occupies: block align / channels.
  std::uint16_t bytes_per_sample = 0;
  // Length of the data chunk as the header claims it (the file may hold fewer bytes).
  std::uint32_t data_bytes = 0;
};

// Reads a RIFF/WAVE header up to the start of the samples: the chunk walk (odd chunks padded to
// even), one "fmt " chunk (PCM, IEEE float, or extensible with a PCM or float sub-format) and
// the "data" chunk. Integer samples of up to 32 bits and 32-bit floats are accepted. Refused,
// with a short text saying why: no RIFF or WAVE tag, a missing, short or repeated fmt chunk, a
// missing data chunk, zero channels or bits, a block align that is not a multiple of the
// channels or is narrower than the bits, any other float width (64-bit included), more than 32
// integer bits, and a data length that is not a whole number of frames. No size read from the
// header drives an allocation; the source is left at the first sample.
std::expected<WavSpec, std::string> read_wav_header(WavSource& source);

// The RMS energy of a WAV stream: every sample of every channel, in file order, as a real number
// (integers divided by 2^(bits-1) - 1, with 8-bit samples unsigned around 128, and 24-bit samples
// in the low three bytes of a 4-byte container; 32-bit floats as they are), squared and averaged;
// the square root as a float. A sample width the header allows but that is not one of 8, 16, 24,
// 24-in-32 and 32 bits is not counted, nor are samples past the end of the input; no counted
// sample gives 0. Fails only where read_wav_header fails. Samples are streamed in fixed blocks.
std::expected<float, std::string> measure_wav_rms(WavSource& source);

}  // namespace tavrix::ears
