// The record reader behind decrypt_package_stream, on a RecordRing: the reader thread reads and
// checks records ahead of the others, cipher threads open them in place (the plaintext takes the
// ciphertext's bytes), and the hashing thread and, with an output, the writing thread take the
// plaintext from the same buffer in file order. The failure reported is the one a reader doing
// read, open, hash, write and the trailing-byte probe record by record would have met first.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <new>
#include <string>

#include "package_format.hpp"
#include "package_io.hpp"
#include "record_ring.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/base/encoding.hpp"

namespace tavrix::brain::detail {
namespace {

// Grows a record buffer to `size` bytes; a buffer that cannot be had is an error, not an abort.
CryptoResult<void> reserve(base::Bytes& buffer, std::size_t size) {
  if (buffer.size() >= size) return {};
  try {
    buffer.resize(size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ModelCryptoError::io("cannot allocate a record buffer of " +
                                                std::to_string(size) + " bytes"));
  }
  return {};
}

class PackageRecords {
 public:
  PackageRecords(int fd, std::uint64_t file_size, const EncryptedPackageHead& head)
      : fd_(fd), file_size_(file_size), position_(head.data_offset), head_(head) {}

  // Reads the next record's ciphertext into the slot (length, flag) after checking its length
  // against the header and against what the file still holds.
  CryptoResult<RecordRing::ReadOutcome> read(RecordSlot& slot) {
    std::array<std::uint8_t, kRecordPrefixSize> prefix{};
    const std::size_t got = TAVRIX_TRY(read_up_to(fd_, prefix));
    // The file ending where a record is due means records were cut off.
    if (got < 4) return std::unexpected(ModelCryptoError::aead());
    const std::uint32_t length = get_u32(prefix.data());
    if (length == 0 || length > std::uint64_t{head_.header.chunk_size} + kRecordSlack) {
      return std::unexpected(ModelCryptoError::invalid_header("Corrupted chunk size"));
    }
    position_ += got;
    // The declared length must fit in what the file still holds before anything is allocated.
    const std::uint64_t left = file_size_ > position_ ? file_size_ - position_ : 0;
    if (got < prefix.size() || length > left) {
      return std::unexpected(ModelCryptoError::io("failed to fill whole buffer"));
    }
    TAVRIX_TRY(reserve(slot.buffer, length));
    TAVRIX_TRY(read_exactly(fd_, std::span(slot.buffer).first(length)));
    position_ += length;
    slot.length = length;
    slot.flag = prefix[4];
    return slot.flag == 1 ? RecordRing::ReadOutcome::Last : RecordRing::ReadOutcome::More;
  }

  // Nothing may follow the final record.
  CryptoResult<void> probe_end() {
    std::array<std::uint8_t, 1> probe{};
    if (TAVRIX_TRY(read_up_to(fd_, probe)) != 0) return std::unexpected(ModelCryptoError::aead());
    return {};
  }

 private:
  const int fd_;
  const std::uint64_t file_size_;
  std::uint64_t position_;
  const EncryptedPackageHead& head_;
};

// Opens record `record` in place; afterwards slot.length is the plaintext's.
CryptoResult<void> open_record(const EncryptedPackageHead& head, base::ByteView key,
                               std::uint64_t record, RecordSlot& slot) {
  if (slot.length < base::kAeadTagSize) return std::unexpected(ModelCryptoError::aead());
  const auto index = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(record, std::numeric_limits<std::uint32_t>::max()));
  const std::size_t plain_length = slot.length - base::kAeadTagSize;
  const base::Bytes aad = build_chunk_aad(index, slot.flag, head.header.plaintext_sha256);
  const std::span<std::uint8_t> bytes = std::span(slot.buffer).first(slot.length);
  if (!base::aead_open_into(key, chunk_nonce(head.nonce_prefix, index), bytes, aad,
                            bytes.first(plain_length))) {
    return std::unexpected(ModelCryptoError::aead());
  }
  slot.length = plain_length;
  return {};
}

}  // namespace

CryptoResult<void> stream_records(int package_fd, const EncryptedPackageHead& head,
                                  base::ByteView key, int output_fd) {
  struct stat st {};
  if (::fstat(package_fd, &st) != 0) {
    return std::unexpected(ModelCryptoError::io(base::Error::from_errno(errno)));
  }
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // Larger read-ahead where the package is not in memory yet.
  (void)::posix_fadvise(package_fd, static_cast<off_t>(head.data_offset), 0, POSIX_FADV_SEQUENTIAL);

  PackageRecords records(package_fd, file_size, head);
  base::Sha256 hasher;
  std::uint64_t total = 0;
  RecordRing::Stages stages{
      .read = [&](std::uint64_t, RecordSlot& slot) { return records.read(slot); },
      .after_last = [&] { return records.probe_end(); },
      .transform = [&](std::uint64_t record,
                       RecordSlot& slot) { return open_record(head, key, record, slot); },
      .consumers = {},
  };
  stages.consumers.emplace_back([&](std::uint64_t, const RecordSlot& slot) -> CryptoResult<void> {
    hasher.update(std::span(slot.buffer).first(slot.length));
    total += slot.length;
    return {};
  });
  if (output_fd >= 0) {
    stages.consumers.emplace_back([&](std::uint64_t, const RecordSlot& slot) -> CryptoResult<void> {
      if (auto written = base::write_all(output_fd, std::span(slot.buffer).first(slot.length));
          !written) {
        return std::unexpected(ModelCryptoError::io(written.error()));
      }
      return {};
    });
  }
  const std::uint64_t data_bytes = file_size > head.data_offset ? file_size - head.data_offset : 0;
  const unsigned workers =
      cipher_threads_for(data_bytes, kRecordPrefixSize + kPackageChunkSize + base::kAeadTagSize);
  RecordRing ring(ring_slots(workers), workers);
  TAVRIX_TRY(ring.run(stages));

  return finish_package_digest(hasher, total, head.header);
}

}  // namespace tavrix::brain::detail
