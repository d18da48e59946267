/*
 * Verifies a growing package file record by record. advance() takes the number of bytes written so
 * far, and finish() runs it once more before judging how the file ends. position_ marks the first
 * unread record and moves only after that record has opened and been accepted, so an incomplete
 * one is tried again on the next call. Plaintext goes either to the record check or to the hasher,
 * and finish() chooses its last comparison to match.
 */
#include "package_follower.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "package_format.hpp"
#include "package_io.hpp"
#include "tavrix/base/encoding.hpp"

namespace tavrix::brain::detail {
// Only a reference to `head` is kept, so it must outlive the follower just as the key must.
PackageFollower::PackageFollower(int fd, const EncryptedPackageHead& head, base::ByteView key,
                                 RecordCheck check)
    : fd_(fd), head_(head), key_(key), check_(std::move(check)), position_(head.data_offset) {}

CryptoResult<void> PackageFollower::advance(std::uint64_t written) {
  while (!final_seen_ && written >= position_ + kRecordPrefixSize) {
    std::array<std::uint8_t, kRecordPrefixSize> prefix{};
    TAVRIX_TRY(read_at(fd_, position_, prefix));
    const std::uint32_t length = get_u32(prefix.data());
    // Checked before the buffers grow, so a corrupt length cannot force a huge allocation. With a
    // chunk size of 4096, lengths 1 to 5120 pass.
    if (length == 0 || head_.header.chunk_size > kPackageChunkSize ||
        length > std::uint64_t{head_.header.chunk_size} + kRecordSlack) {
      return std::unexpected(ModelCryptoError::invalid_header("Corrupted chunk size"));
    }
    // With position_ at 100 and a length of 50, the record is whole once 155 bytes are written.
    if (written < position_ + kRecordPrefixSize + length) return {};  // not all there yet
    try {
      if (sealed_.size() < length) sealed_.resize(length);
      if (plain_.size() < length) plain_.resize(length);
    } catch (const std::bad_alloc&) {
      return std::unexpected(ModelCryptoError::io("cannot allocate a record buffer"));
    }
    TAVRIX_TRY(read_at(fd_, position_ + kRecordPrefixSize, std::span(sealed_).first(length)));
    if (length < base::kAeadTagSize) return std::unexpected(ModelCryptoError::aead());
    const std::size_t plain_length = length - base::kAeadTagSize;
    // Saturates rather than wraps, so a very high index never comes round to 0 and reuses an early
    // record's nonce.
    const auto index = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(index_, std::numeric_limits<std::uint32_t>::max()));
    const std::uint8_t flag = prefix[4];
    const base::Bytes aad = build_chunk_aad(index, flag, head_.header.plaintext_sha256);
    if (!base::aead_open_into(key_, chunk_nonce(head_.nonce_prefix, index),
                              std::span(sealed_).first(length), aad,
                              std::span(plain_).first(plain_length))) {
      return std::unexpected(ModelCryptoError::aead());
    }
    if (check_) {
      TAVRIX_TRY(check_(index_, std::span(plain_).first(plain_length)));
    } else {
      hasher_.update(std::span(plain_).first(plain_length));
    }
    total_ += plain_length;
    position_ += kRecordPrefixSize + length;
    // The flag is part of the authenticated data, so it is acted on only after the tag has
    // verified.
    if (flag == 1) {
      final_seen_ = true;
    } else {
      ++index_;
    }
  }
  return {};
}

CryptoResult<void> PackageFollower::finish(std::uint64_t file_size) {
  TAVRIX_TRY(advance(file_size));
  // Up to 3 leftover bytes count as a missing record (Aead), 4 or more as a record cut short (Io).
  if (!final_seen_) {
    // Cut off where a record was due, or inside one.
    if (file_size - position_ < 4) return std::unexpected(ModelCryptoError::aead());
    return std::unexpected(ModelCryptoError::io("failed to fill whole buffer"));
  }
  if (file_size > position_) return std::unexpected(ModelCryptoError::aead());
  if (!check_) return finish_package_digest(hasher_, total_, head_.header);
  if (total_ != head_.header.plaintext_size) {
    return std::unexpected(ModelCryptoError::integrity_mismatch(
        head_.header.plaintext_sha256, "a plaintext of " + std::to_string(total_) + " bytes"));
  }
  return {};
}

}  // namespace tavrix::brain::detail
