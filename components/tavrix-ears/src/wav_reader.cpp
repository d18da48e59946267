#include "tavrix/ears/wav_reader.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "tavrix/base/result.hpp"

namespace tavrix::ears {
namespace {

constexpr std::uint16_t kFormatPcm = 0x0001;
constexpr std::uint16_t kFormatFloat = 0x0003;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The sub-format GUID of an extensible header after its leading format tag.
constexpr std::array<std::uint8_t, 14> kGuidTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                    0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// The longest fmt chunk body read (an extensible header); the rest of a longer one is skipped.
constexpr std::size_t kFmtBytes = 40;
// Bytes read per block of samples (rounded down to whole samples).
constexpr std::size_t kBlockBytes = std::size_t{256} * 1024;

std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

// Reads until `buffer` is full or the input ends; returns the count.
std::expected<std::size_t, std::string> read_full(WavSource& source,
                                                  std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const std::size_t n = TAVRIX_TRY(source.read(buffer.subspan(got)));
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Checks a fmt chunk body (`size` bytes long, of which `body` holds the first ones) and fills
// the format fields of `spec`.
std::expected<void, std::string> parse_fmt(std::span<const std::uint8_t> body, std::uint32_t size,
                                           WavSpec& spec) {
  if (size < 16) return fail(fmt::format("fmt chunk too small ({} bytes)", size));
  const std::uint16_t tag = le16(&body[0]);
  const std::uint16_t channels = le16(&body[2]);
  const std::uint16_t block_align = le16(&body[12]);
  const std::uint16_t container_bits = le16(&body[14]);
  std::uint16_t bits = container_bits;
  WavSampleFormat format = WavSampleFormat::Int;
  if (tag == kFormatFloat) {
    format = WavSampleFormat::Float;
  } else if (tag == kFormatExtensible) {
    if (size < kFmtBytes || le16(&body[16]) < 22) return fail("extensible fmt chunk too small");
    const std::uint16_t valid_bits = le16(&body[18]);
    const std::uint16_t sub_format = le16(&body[24]);
    if (!std::equal(kGuidTail.begin(), kGuidTail.end(), body.begin() + 26) ||
        (sub_format != kFormatPcm && sub_format != kFormatFloat)) {
      return fail("unsupported extensible sub-format");
    }
    if (valid_bits > container_bits) {
      return fail(
          fmt::format("valid bits {} exceed the container's {} bits", valid_bits, container_bits));
    }
    if (valid_bits != 0) bits = valid_bits;
    if (sub_format == kFormatFloat) format = WavSampleFormat::Float;
  } else if (tag != kFormatPcm) {
    return fail(fmt::format("unsupported format tag 0x{:04X}", tag));
  }

  if (channels == 0) return fail("zero channels");
  if (bits == 0) return fail("zero bits per sample");
  if (block_align % channels != 0) {
    return fail(
        fmt::format("block align {} is not a multiple of {} channels", block_align, channels));
  }
  const auto bytes = static_cast<std::uint16_t>(block_align / channels);
  if (std::uint32_t{bytes} * 8 < container_bits) {
    return fail(fmt::format("block align {} is narrower than {} channels of {} bits", block_align,
                            channels, container_bits));
  }
  if (format == WavSampleFormat::Float && (bits != 32 || bytes != 4)) {
    return fail(fmt::format("unsupported float samples: {} bits in {} bytes", bits, bytes));
  }
  if (format == WavSampleFormat::Int && bits > 32) {
    return fail(fmt::format("unsupported integer samples: {} bits", bits));
  }
  spec.format = format;
  spec.channels = channels;
  spec.sample_rate = le32(&body[4]);
  spec.bits_per_sample = bits;
  spec.bytes_per_sample = bytes;
  return {};
}

// Sign-extends the low 24 bits.
std::int32_t int24(std::uint32_t raw) {
  return static_cast<std::int32_t>(raw << 8) >> 8;
}

// Sums of squares over whole samples. 8- and 16-bit samples are summed exactly as integers (a
// data chunk of at most 4 GiB cannot overflow 64 bits) and scaled once at the end; wider ones in
// double precision, over four interleaved partial sums so the loop does not wait on one adder.
class SquareSum {
 public:
  explicit SquareSum(const WavSpec& spec) : spec_(spec) {}

  [[nodiscard]] bool decodable() const {
    if (spec_.format == WavSampleFormat::Float) return true;  // the header allows only 4-byte
    switch (spec_.bytes_per_sample) {
      case 1:
        return spec_.bits_per_sample == 8;
      case 2:
        return spec_.bits_per_sample == 16;
      case 3:
        return spec_.bits_per_sample == 24;
      case 4:
        return spec_.bits_per_sample == 24 || spec_.bits_per_sample == 32;
      default:
        return false;
    }
  }

  void add(const std::uint8_t* p, std::size_t samples) {
    count_ += samples;
    if (spec_.format == WavSampleFormat::Float) {
      add_real(p, samples, [](const std::uint8_t* s) {
        float value = 0;
        std::memcpy(&value, s, sizeof value);  // IEEE little-endian, as the host
        return static_cast<double>(value);
      });
      return;
    }
    switch (spec_.bytes_per_sample) {
      case 1:
        for (std::size_t i = 0; i < samples; ++i) {
          const int v = static_cast<int>(p[i]) - 128;
          exact_ += static_cast<std::uint64_t>(v * v);
        }
        break;
      case 2:
        for (std::size_t i = 0; i < samples; ++i) {
          const auto v = static_cast<std::int16_t>(le16(p + 2 * i));
          exact_ += static_cast<std::uint64_t>(std::int64_t{v} * v);
        }
        break;
      case 3:
        add_real(p, samples, [](const std::uint8_t* s) {
          return int24(s[0] | (s[1] << 8) | (std::uint32_t{s[2]} << 16)) / 8388607.0;
        });
        break;
      default:
        if (spec_.bits_per_sample == 24) {
          add_real(p, samples, [](const std::uint8_t* s) { return int24(le32(s)) / 8388607.0; });
        } else {
          add_real(p, samples, [](const std::uint8_t* s) {
            return static_cast<std::int32_t>(le32(s)) / 2147483647.0;
          });
        }
        break;
    }
  }

  [[nodiscard]] float rms() const {
    if (count_ == 0) return 0.0F;
    double total = real_;
    if (spec_.format == WavSampleFormat::Int && spec_.bytes_per_sample <= 2) {
      const double scale = spec_.bytes_per_sample == 1 ? 127.0 : 32767.0;
      total = static_cast<double>(exact_) / (scale * scale);
    }
    return static_cast<float>(std::sqrt(total / static_cast<double>(count_)));
  }

 private:
  template <typename Decode>
  void add_real(const std::uint8_t* p, std::size_t samples, Decode decode) {
    const std::size_t width = spec_.bytes_per_sample;
    std::array<double, 4> lanes{};
    std::size_t i = 0;
    for (; i + 4 <= samples; i += 4) {
      for (std::size_t k = 0; k < 4; ++k) {
        const double x = decode(p + (i + k) * width);
        lanes[k] += x * x;
      }
    }
    for (; i < samples; ++i) {
      const double x = decode(p + i * width);
      lanes[0] += x * x;
    }
    real_ += (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  }

  WavSpec spec_;
  std::uint64_t count_ = 0;
  std::uint64_t exact_ = 0;
  double real_ = 0.0;
};

}  // namespace

std::expected<std::size_t, std::string> FdWavSource::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(base::os_error_text(errno));
  }
}

std::expected<void, std::string> FdWavSource::skip(std::uint64_t count) {
  if (::lseek(fd_, static_cast<off_t>(count), SEEK_CUR) < 0)
    return fail(base::os_error_text(errno));
  return {};
}

std::expected<std::size_t, std::string> MemoryWavSource::read(std::span<std::uint8_t> buffer) {
  const std::size_t n = std::min(buffer.size(), bytes_.size() - position_);
  // An empty view may have no data at all (a null pointer), which memcpy must never be given.
  if (n > 0) std::memcpy(buffer.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

std::expected<void, std::string> MemoryWavSource::skip(std::uint64_t count) {
  position_ += static_cast<std::size_t>(std::min<std::uint64_t>(count, bytes_.size() - position_));
  return {};
}

std::expected<WavSpec, std::string> read_wav_header(WavSource& source) {
  std::array<std::uint8_t, 12> riff{};
  const std::size_t got = TAVRIX_TRY(read_full(source, riff));
  if (got < 4 || std::memcmp(riff.data(), "RIFF", 4) != 0) return fail("no RIFF tag found");
  if (got < 12 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0) return fail("no WAVE tag found");

  WavSpec spec;
  bool have_fmt = false;
  for (;;) {
    std::array<std::uint8_t, 8> header{};
    if (TAVRIX_TRY(read_full(source, header)) < header.size())
      return fail(have_fmt ? "missing data chunk" : "missing fmt chunk");
    const std::uint32_t size = le32(&header[4]);
    const std::uint64_t padded = std::uint64_t{size} + (size & 1U);

    if (std::memcmp(header.data(), "fmt ", 4) == 0) {
      if (have_fmt) return fail("more than one fmt chunk");
      std::array<std::uint8_t, kFmtBytes> body{};
      const std::size_t want = std::min<std::size_t>(size, body.size());
      if (TAVRIX_TRY(read_full(source, std::span(body).first(want))) < want)
        return fail("unexpected end of file in the fmt chunk");
      TAVRIX_TRY(parse_fmt(body, size, spec));
      TAVRIX_TRY(source.skip(padded - want));
      have_fmt = true;
    } else if (std::memcmp(header.data(), "data", 4) == 0) {
      if (!have_fmt) return fail("missing fmt chunk");
      const std::uint32_t frame = std::uint32_t{spec.bytes_per_sample} * spec.channels;
      if (size % frame != 0) {
        return fail(
            fmt::format("data length {} is not a whole number of {}-byte frames", size, frame));
      }
      spec.data_bytes = size;
      return spec;
    } else {
      TAVRIX_TRY(source.skip(padded));
    }
  }
}

std::expected<float, std::string> measure_wav_rms(WavSource& source) {
  const WavSpec spec = TAVRIX_TRY(read_wav_header(source));
  SquareSum sum(spec);
  if (!sum.decodable()) return 0.0F;

  const std::size_t width = spec.bytes_per_sample;
  const std::size_t block_bytes =
      std::min<std::size_t>(spec.data_bytes, kBlockBytes) / width * width;
  std::vector<std::uint8_t> block(std::max(width, block_bytes));
  std::uint64_t left = spec.data_bytes;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    const auto got = read_full(source, std::span(block).first(want));
    // A read failure inside the samples ends them like the end of the file: the rest is not
    // counted.
    const std::size_t n = got ? *got : 0;
    sum.add(block.data(), n / width);
    if (n < want) break;
    left -= n;
  }
  return sum.rms();
}

}  // namespace tavrix::ears
