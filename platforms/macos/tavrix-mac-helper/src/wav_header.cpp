#include "wav_header.hpp"

#include <cstring>

#include "helper_args.hpp"

namespace tavrix::mac_helper {
namespace {

constexpr std::uint16_t kChannels = 1;
constexpr std::uint16_t kBitsPerSample = 16;
constexpr std::uint16_t kBlockAlign = kChannels * kBitsPerSample / 8;

class LittleEndianWriter {
 public:
  explicit LittleEndianWriter(std::array<std::uint8_t, kWavHeaderSize>& out) : out_(out) {}
  void tag(const char (&text)[5]) {
    std::memcpy(out_.data() + pos_, text, 4);
    pos_ += 4;
  }
  void u16(std::uint16_t v) {
    for (int i = 0; i < 2; ++i) out_[pos_++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[pos_++] = static_cast<std::uint8_t>(v >> (8 * i));
  }

 private:
  std::array<std::uint8_t, kWavHeaderSize>& out_;
  std::size_t pos_ = 0;
};

}  // namespace

std::array<std::uint8_t, kWavHeaderSize> wav_header(std::uint32_t frames) {
  const std::uint32_t data_size = frames * kBlockAlign;
  std::array<std::uint8_t, kWavHeaderSize> header{};
  LittleEndianWriter w(header);
  w.tag("RIFF");
  w.u32(36 + data_size);
  w.tag("WAVE");
  w.tag("fmt ");
  w.u32(16);  // size of the format chunk
  w.u16(1);   // linear PCM
  w.u16(kChannels);
  w.u32(kSampleRate);
  w.u32(kSampleRate * kBlockAlign);  // bytes per second
  w.u16(kBlockAlign);
  w.u16(kBitsPerSample);
  w.tag("data");
  w.u32(data_size);
  return header;
}

}  // namespace tavrix::mac_helper
