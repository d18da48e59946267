#pragma once

#include <array>
#include <cstdint>

namespace tavrix::mac_helper {

inline constexpr std::size_t kWavHeaderSize = 44;

// The 44-byte header of a 16 kHz, mono, signed 16-bit little-endian PCM WAV file holding
// `frames` samples (frames <= 2147483629, so every size fits its 32-bit field).
std::array<std::uint8_t, kWavHeaderSize> wav_header(std::uint32_t frames);

}  // namespace tavrix::mac_helper
