#pragma once

#include <bit>
#include <cstdint>
#include <limits>

namespace tavrix::memory {

// Recall ranks memories by importance, then by last update, newest first. The full-text index
// keeps that order in its rowids so that a recall query can read the best matches first and stop
// after `limit` of them instead of joining and sorting every match:
//
//   rowid = importance_order_key(importance) << 31 | sequence
//
// Each importance value owns a band of 2^31 rowids; within a band the sequence grows with every
// write. A write whose update time is earlier than the newest one in its band goes below the
// bands instead (see `next_rank_rowid`), so within a band a higher rowid always means a higher
// rank.
inline constexpr int kRankSequenceBits = 31;
inline constexpr std::int64_t kRankSequenceMask = (std::int64_t{1} << kRankSequenceBits) - 1;

// A 32-bit key whose unsigned order is the numeric order of the float (negative zero counts as
// zero, as in SQL).
constexpr std::uint32_t importance_order_key(float importance) {
  if (importance == 0.0F) importance = 0.0F;
  const auto bits = std::bit_cast<std::uint32_t>(importance);
  return (bits & 0x80000000U) != 0 ? ~bits : (bits | 0x80000000U);
}

constexpr std::int64_t rank_band_low(float importance) {
  return static_cast<std::int64_t>(importance_order_key(importance)) << kRankSequenceBits;
}

constexpr std::uint32_t rank_band_of(std::int64_t rowid) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(rowid) >> kRankSequenceBits);
}

// The lowest rowid any stored importance can give (the band of minus infinity). A full-text row
// below it is out of rank order (written by another program, or with an update time older than
// its band's newest), and recall then uses the plain join instead.
inline constexpr std::int64_t kLowestRankRowid =
    rank_band_low(-std::numeric_limits<float>::infinity());

}  // namespace tavrix::memory
