/*
 * Turns yamux frame headers into bytes and back, and holds the protocol's constants. append_header
 * puts the output of encode_header at the end of a buffer, and read_header takes the same layout
 * apart. No values are checked in either direction, so the version and type read must be judged by
 * the caller.
 */
#pragma once

// yamux frame headers: version, type, flags, stream id and length, 12 bytes big-endian.

#include <array>
#include <cstddef>
#include <cstdint>

#include "tavrix/base/encoding.hpp"

namespace tavrix::connect::yamux {

inline constexpr std::string_view kProtocol = "/yamux/1.0.0";
inline constexpr std::size_t kHeaderSize = 12;
// 262144 bytes, the window a yamux stream starts with before any WindowUpdate; it holds 16 full
// frames of kMaxFrameData.
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;
inline constexpr std::size_t kMaxFrameData = 16 * 1024;

enum class Type : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
// Single bits in an unscoped enum, so they combine without casts: kSyn | kFin is 5.
enum Flag : std::uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };

struct Header {
  // The version and type stay raw bytes, so a header with an unknown value can still be
  // represented.
  std::uint8_t version = 0;
  std::uint8_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
};

// A WindowUpdate with kSyn for stream 3 and length 262144 becomes 00 01 00 01, 00 00 00 03, 00 04
// 00 00.
inline std::array<std::uint8_t, kHeaderSize> encode_header(Type type, std::uint16_t flags,
                                                           std::uint32_t stream_id,
                                                           std::uint32_t length) {
  return {
      0,
      static_cast<std::uint8_t>(type),
      static_cast<std::uint8_t>(flags >> 8),
      static_cast<std::uint8_t>(flags),
      static_cast<std::uint8_t>(stream_id >> 24),
      static_cast<std::uint8_t>(stream_id >> 16),
      static_cast<std::uint8_t>(stream_id >> 8),
      static_cast<std::uint8_t>(stream_id),
      static_cast<std::uint8_t>(length >> 24),
      static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8),
      static_cast<std::uint8_t>(length),
  };
}

// Works with any byte container that has a range insert at its end; existing content is kept.
template <typename Buffer>
void append_header(Buffer& out, Type type, std::uint16_t flags, std::uint32_t stream_id,
                   std::uint32_t length) {
  const auto bytes = encode_header(type, flags, stream_id, length);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Reads a header from 12 bytes.
inline Header read_header(const std::uint8_t* p) {
  // The caller must supply 12 readable bytes. Each byte is widened to 32 unsigned bits before the
  // larger shifts, since a top byte of 0x80 or more shifted by 24 would not fit a signed int.
  return {
      p[0], p[1], static_cast<std::uint16_t>((p[2] << 8) | p[3]),
      (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) | (std::uint32_t{p[6]} << 8) | p[7],
      (std::uint32_t{p[8]} << 24) | (std::uint32_t{p[9]} << 16) | (std::uint32_t{p[10]} << 8) |
          p[11]};
}

// GoAway codes.
inline constexpr std::uint32_t kGoAwayNormal = 0;
// In a GoAway frame the code travels in the header's length field.
inline constexpr std::uint32_t kGoAwayProtocolError = 1;

}  // namespace tavrix::connect::yamux
