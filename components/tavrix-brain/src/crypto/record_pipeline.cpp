// The record reader behind decrypt_package_stream. Four stages work through a small ring of
// record slots in file order: a reader thread reads and checks records, decryptors (the calling
// thread and, on machines with cores to spare, a second thread taking every other record) open
// them, a hashing thread feeds the plaintext digest and, with an output, a writing thread writes
// the plaintext. Records pass to hashing and writing strictly in file order. Each stage stops at
// its first failure; the failure reported is the earliest one in (record, stage) order, which is
// exactly the failure a single-threaded reader that does read, decrypt, hash, write and probe
// per record would have met first.

#include <sys/stat.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "package_format.hpp"
#include "package_io.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/base/encoding.hpp"

namespace tavrix::brain::detail {
namespace {

constexpr std::size_t kSlotCount = 8;

// Where in the per-record sequence a failure happened; earlier stages sort first.
enum Stage : int {
  kRead = 0,     // length, size check, flag and ciphertext
  kDecrypt = 1,  // tag check
  kConsume = 2,  // hashing and writing the plaintext
  kProbe = 3,    // looking for a byte after the final record
};

struct FailureKey {
  std::uint64_t record;
  int stage;
  auto operator<=>(const FailureKey&) const = default;
};

struct Slot {
  base::Bytes sealed;  // ciphertext and tag
  std::size_t sealed_length = 0;
  std::uint8_t flag = 0;
  base::Bytes plain;
  std::size_t plain_length = 0;
  bool decrypted = false;  // opened, but an earlier record may still be in the decryptors' hands
};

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

// Decryption is the slowest stage; a second decryptor keeps it ahead of hashing where the
// machine has the cores for it.
std::uint64_t decryptor_count() {
  return std::thread::hardware_concurrency() >= 4 ? 2 : 1;
}

class RecordPipeline {
 public:
  RecordPipeline(int package_fd, std::uint64_t file_size, const EncryptedPackageHead& head,
                 base::ByteView key, int output_fd)
      : package_fd_(package_fd),
        file_size_(file_size),
        position_(head.data_offset),
        head_(head),
        key_(key),
        output_fd_(output_fd),
        slots_(kSlotCount) {}

  CryptoResult<void> run() {
    {
      std::jthread reader;
      std::jthread hasher;
      std::optional<std::jthread> writer;
      std::optional<std::jthread> second_decryptor;
      const std::uint64_t decryptors = decryptor_count();
      try {
        reader = std::jthread([this] { read_stage(); });
        hasher = std::jthread([this] { hash_stage(); });
        if (output_fd_ >= 0) writer.emplace([this] { write_stage(); });
        if (decryptors > 1) second_decryptor.emplace([this] { decrypt_stage(1, 2); });
      } catch (const std::system_error& e) {
        // Stops whatever stage did start before it is joined.
        fail({0, kRead}, ModelCryptoError::io(std::string("cannot start a thread: ") + e.what()));
      }
      decrypt_stage(0, second_decryptor ? 2 : 1);
    }  // joins every stage
    if (failure_) return std::unexpected(std::move(failure_->second));
    std::string actual = base::hex_encode(digest_);
    if (total_ != head_.header.plaintext_size ||
        !digest_text_equal(actual, head_.header.plaintext_sha256)) {
      return std::unexpected(
          ModelCryptoError::integrity_mismatch(head_.header.plaintext_sha256, actual));
    }
    return {};
  }

 private:
  // The helpers below that read the counters are called with mutex_ held.
  [[nodiscard]] bool stopped_before(FailureKey key) const {
    return failure_ && failure_->first < key;
  }
  [[nodiscard]] bool past_end(std::uint64_t record) const { return end_ && record >= *end_; }
  [[nodiscard]] std::uint64_t consumed() const {
    return output_fd_ >= 0 ? std::min(hashed_count_, written_count_) : hashed_count_;
  }

  void fail(FailureKey key, ModelCryptoError error) {
    std::lock_guard lock(mutex_);
    if (!failure_ || key < failure_->first) failure_.emplace(key, std::move(error));
    changed_.notify_all();
  }

  // Waits for `ready` on the record; false when the stage must stop instead.
  template <typename Ready>
  bool wait_for(std::uint64_t record, int stage, Ready ready) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return ready() || past_end(record) || stopped_before({record, stage});
    });
    return ready() && !stopped_before({record, stage});
  }

  void advance(std::uint64_t& counter) {
    std::lock_guard lock(mutex_);
    ++counter;
    changed_.notify_all();
  }

  void finish_reading(std::uint64_t records) {
    std::lock_guard lock(mutex_);
    end_ = records;
    changed_.notify_all();
  }

  // Reads the next record into `slot` and checks its length against the header and the file.
  CryptoResult<void> read_record(Slot& slot) {
    std::array<std::uint8_t, kRecordPrefixSize> prefix{};
    std::size_t got = TAVRIX_TRY(read_up_to(package_fd_, prefix));
    // The file ending where a record is due means records were cut off.
    if (got < 4) return std::unexpected(ModelCryptoError::aead());
    std::uint32_t length = get_u32(prefix.data());
    if (length == 0 || length > std::uint64_t{head_.header.chunk_size} + kRecordSlack) {
      return std::unexpected(ModelCryptoError::invalid_header("Corrupted chunk size"));
    }
    position_ += got;
    // The declared length must fit in what the file still holds before anything is allocated.
    std::uint64_t left = file_size_ > position_ ? file_size_ - position_ : 0;
    if (got < prefix.size() || length > left) {
      return std::unexpected(ModelCryptoError::io("failed to fill whole buffer"));
    }
    slot.flag = prefix[4];
    TAVRIX_TRY(reserve(slot.sealed, length));
    slot.sealed_length = length;
    TAVRIX_TRY(read_exactly(package_fd_, std::span(slot.sealed).first(length)));
    position_ += length;
    return {};
  }

  void read_stage() {
    for (std::uint64_t record = 0;; ++record) {
      if (!wait_for(record, kRead, [&] { return record < consumed() + kSlotCount; })) return;
      Slot& slot = slots_[record % kSlotCount];
      if (auto read = read_record(slot); !read) {
        fail({record, kRead}, std::move(read).error());
        finish_reading(record);
        return;
      }
      advance(read_count_);
      if (slot.flag == 1) {
        std::array<std::uint8_t, 1> probe{};
        auto got = read_up_to(package_fd_, probe);
        if (!got) {
          fail({record, kProbe}, std::move(got).error());
        } else if (*got != 0) {
          fail({record, kProbe}, ModelCryptoError::aead());
        }
        finish_reading(record + 1);
        return;
      }
    }
  }

  // Opens records first, first + stride, first + 2 * stride, ...
  void decrypt_stage(std::uint64_t first, std::uint64_t stride) {
    const std::string& digest_text = head_.header.plaintext_sha256;
    for (std::uint64_t record = first;; record += stride) {
      if (!wait_for(record, kDecrypt, [&] { return record < read_count_; })) return;
      Slot& slot = slots_[record % kSlotCount];
      auto index = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(record, std::numeric_limits<std::uint32_t>::max()));
      bool opened = false;
      if (slot.sealed_length >= base::kAeadTagSize) {
        std::size_t plain_length = slot.sealed_length - base::kAeadTagSize;
        if (auto reserved = reserve(slot.plain, plain_length); !reserved) {
          fail({record, kDecrypt}, std::move(reserved).error());
          return;
        }
        ChunkNonce nonce = chunk_nonce(head_.nonce_prefix, index);
        base::Bytes aad = build_chunk_aad(index, slot.flag, digest_text);
        opened = base::aead_open_into(key_, nonce, std::span(slot.sealed).first(slot.sealed_length),
                                      aad, std::span(slot.plain).first(plain_length))
                     .has_value();
        slot.plain_length = plain_length;
      }
      if (!opened) {
        fail({record, kDecrypt}, ModelCryptoError::aead());
        return;
      }
      mark_decrypted(slot);
    }
  }

  // Records the slot as opened and hands every record that is now opened in unbroken file order
  // on to hashing and writing.
  void mark_decrypted(Slot& slot) {
    std::lock_guard lock(mutex_);
    slot.decrypted = true;
    while (decrypted_count_ < read_count_) {
      Slot& next = slots_[decrypted_count_ % kSlotCount];
      if (!next.decrypted) break;
      next.decrypted = false;
      ++decrypted_count_;
    }
    changed_.notify_all();
  }

  void hash_stage() {
    base::Sha256 hasher;
    for (std::uint64_t record = 0;; ++record) {
      if (!wait_for(record, kConsume, [&] { return record < decrypted_count_; })) break;
      const Slot& slot = slots_[record % kSlotCount];
      hasher.update(std::span(slot.plain).first(slot.plain_length));
      total_ += slot.plain_length;
      advance(hashed_count_);
    }
    digest_ = hasher.finish();
  }

  void write_stage() {
    for (std::uint64_t record = 0;; ++record) {
      if (!wait_for(record, kConsume, [&] { return record < decrypted_count_; })) return;
      const Slot& slot = slots_[record % kSlotCount];
      if (auto written =
              base::write_all(output_fd_, std::span(slot.plain).first(slot.plain_length));
          !written) {
        fail({record, kConsume}, ModelCryptoError::io(written.error()));
        return;
      }
      advance(written_count_);
    }
  }

  const int package_fd_;
  const std::uint64_t file_size_;
  std::uint64_t position_;  // reader thread only
  const EncryptedPackageHead& head_;
  const base::ByteView key_;
  const int output_fd_;

  // mutex_ guards the counters, end_, failure_ and the slots' decrypted flags. A slot belongs to
  // the stage whose turn it is: the reader until read_count_ passes it, then the decryptor of its
  // record until decrypted_count_ passes it, then the hasher and the writer together (both only
  // read it) until both have passed it.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t read_count_ = 0;
  std::uint64_t decrypted_count_ = 0;
  std::uint64_t hashed_count_ = 0;
  std::uint64_t written_count_ = 0;
  std::optional<std::uint64_t> end_;  // number of records the reader delivered, once it stopped
  std::optional<std::pair<FailureKey, ModelCryptoError>> failure_;

  std::vector<Slot> slots_;
  std::uint64_t total_ = 0;      // hashing thread, read after the join
  base::Sha256Digest digest_{};  // hashing thread, read after the join
};

}  // namespace

CryptoResult<void> stream_records(int package_fd, const EncryptedPackageHead& head,
                                  base::ByteView key, int output_fd) {
  struct stat st {};
  if (::fstat(package_fd, &st) != 0) {
    return std::unexpected(ModelCryptoError::io(base::Error::from_errno("stat package", errno)));
  }
  RecordPipeline pipeline(package_fd, static_cast<std::uint64_t>(st.st_size), head, key, output_fd);
  return pipeline.run();
}

}  // namespace tavrix::brain::detail
