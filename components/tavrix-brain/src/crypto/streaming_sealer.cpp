#include "streaming_sealer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "package_follower.hpp"
#include "package_format.hpp"
#include "package_io.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/base/files.hpp"
#include "writeback.hpp"

namespace tavrix::brain::detail {
namespace {

constexpr std::size_t kSlots = 8;

struct Slot {
  base::Bytes plain = base::Bytes(kPackageChunkSize);
  std::size_t plain_length = 0;
  base::Bytes record = base::Bytes(kRecordPrefixSize + kPackageChunkSize + base::kAeadTagSize);
  std::size_t record_length = 0;
};

ModelCryptoError errno_error(int code) {
  return ModelCryptoError::io(base::Error::from_errno(code));
}

}  // namespace

// The workers and the state they share: a reader, a hasher, an encryptor, a writer, a thread
// that starts the write-back and one that reads the package back. Each stage waits on a
// condition variable of its own, woken only by the stages it follows (and by stop and failure),
// so one record's progress does not wake every thread. mutex_ guards every member below it that
// is not const and not marked otherwise. A slot belongs to the reader until read_ passes it; then
// the hasher and the encryptor read its plaintext side by side, the encryptor owning its record
// until encrypted_ passes it; the writer reads the record until written_ passes it and the
// read-back check reads the plaintext until checked_ passes it: each record read back is compared
// with the plaintext it was sealed from, so the package holds exactly the bytes that were hashed,
// and their digest is checked once. The reader takes a slot again once both the hasher and the
// check are past it.
class StreamingSealer::Pipeline {
 public:
  Pipeline(Params params, base::UniqueFd source, base::UniqueFd package, base::UniqueFd follower,
           EncryptedPackageHead head, std::uint64_t data_offset, std::uint64_t available)
      : params_(std::move(params)),
        source_fd_(std::move(source)),
        package_fd_(std::move(package)),
        follower_fd_(std::move(follower)),
        head_(std::move(head)),
        written_offset_(data_offset),
        available_(available),
        slots_(kSlots) {}

  CryptoResult<void> run() {
    try {
      threads_.emplace_back([this] { read(); });
      threads_.emplace_back([this] { hash(); });
      threads_.emplace_back([this] {
        encrypt();
        exited(encryptor_exited_);
      });
      threads_.emplace_back([this] { write(); });
      threads_.emplace_back([this] {
        start_writeback();
        exited(flusher_exited_);
      });
      threads_.emplace_back([this] {
        verify();
        exited(verifier_exited_);
      });
    } catch (const std::system_error& e) {
      stop();
      return std::unexpected(
          ModelCryptoError::io(std::string("cannot start a thread: ") + e.what()));
    }
    return {};
  }

  ~Pipeline() {
    stop();
    package_fd_.reset();
    if (!completed_) ::unlink(params_.package.c_str());
  }

  void source_grew(std::uint64_t available) {
    bool new_block = false;
    {
      std::lock_guard lock(mutex_);
      new_block = available / kPackageChunkSize != available_ / kPackageChunkSize;
      available_ = available;
    }
    if (new_block) reader_wait_.notify_one();
  }

  void source_complete(std::uint64_t size) {
    {
      std::lock_guard lock(mutex_);
      available_ = size;
      source_size_ = size;
    }
    reader_wait_.notify_one();
  }

  [[nodiscard]] std::uint64_t expected_size() const { return params_.expected_size; }

  CryptoResult<SourceDigest> source_digest() {
    std::unique_lock lock(mutex_);
    caller_wait_.wait(lock, [&] { return digest_.has_value() || source_failure_.has_value(); });
    if (source_failure_) return std::unexpected(*source_failure_);
    return *digest_;
  }

  CryptoResult<EncryptedModelHeader> complete() {
    {
      std::unique_lock lock(mutex_);
      caller_wait_.wait(lock, [&] {
        return (verified_ && flusher_exited_) || failure_.has_value() || mismatched_;
      });
      if (failure_) return std::unexpected(*failure_);
      if (mismatched_) {
        return std::unexpected(
            ModelCryptoError::io("the model file did not have its expected size"));
      }
    }
    // Stable before anything relies on it: the caller removes the plaintext next.
    if (auto synced = base::fsync_fd(package_fd_.get()); !synced) {
      return std::unexpected(ModelCryptoError::io(synced.error()));
    }
    if (::close(package_fd_.release()) != 0) return std::unexpected(errno_error(errno));
    completed_ = true;
    return head_.header;
  }

 private:
  void wake_all() {
    for (auto* wait : {&reader_wait_, &hasher_wait_, &encryptor_wait_, &writer_wait_,
                       &flusher_wait_, &verifier_wait_, &caller_wait_}) {
      wait->notify_all();
    }
  }

  void fail(ModelCryptoError error) {
    {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::move(error);
    }
    wake_all();
  }

  // Ends every worker and waits for them.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

  void exited(bool& flag) {
    {
      std::lock_guard lock(mutex_);
      flag = true;
    }
    // The reader may be waiting for the slots of a package side that stopped; the caller for
    // the write-back to end.
    reader_wait_.notify_one();
    caller_wait_.notify_all();
  }

  // Whether encryption, writing and reading back have no more work: stopping, failed, or no
  // package can come of the source.
  [[nodiscard]] bool stopped() const { return stopping_ || failure_.has_value() || mismatched_; }

  // The source's blocks, in order: reads each one into its slot as soon as it is whole (or the
  // source has ended) and hands it to the hasher and the encryptor.
  void read() {
    for (std::uint64_t block = 0;; ++block) {
      const std::uint64_t start = block * kPackageChunkSize;
      std::size_t length = 0;
      bool longer = false;
      {
        std::unique_lock lock(mutex_);
        reader_wait_.wait(lock, [&] {
          // Once no package can come of the source, only the hasher still needs the slots.
          const bool package_done =
              (failure_ || mismatched_) && encryptor_exited_ && verifier_exited_;
          const bool slot_free =
              block < hashed_ + kSlots && (block < checked_ + kSlots || package_done);
          const bool data = available_ >= start + kPackageChunkSize || source_size_.has_value();
          return stopping_ || (slot_free && data);
        });
        if (stopping_) return;
        const std::uint64_t end = source_size_ ? *source_size_ : start + kPackageChunkSize;
        // Past the end: only an empty source has a (single, empty) block at its end.
        if (start > end || (start == end && start != 0)) {
          read_end_ = true;
          break;
        }
        length = static_cast<std::size_t>(std::min<std::uint64_t>(kPackageChunkSize, end - start));
        if (start + length > params_.expected_size && !mismatched_) {
          mismatched_ = true;  // longer than expected
          longer = true;
        }
      }
      if (longer) wake_all();
      Slot& slot = slots_[block % kSlots];
      auto read = read_exactly_at(slot.plain, start, length);
      if (!read) {
        {
          std::lock_guard lock(mutex_);
          source_failure_ = read.error();
        }
        fail(std::move(read).error());
        return;
      }
      slot.plain_length = length;
      {
        std::lock_guard lock(mutex_);
        ++read_;
      }
      hasher_wait_.notify_one();
      encryptor_wait_.notify_one();
    }
    hasher_wait_.notify_one();
  }

  // Hashes every block the reader reads, in order; once the reader has passed the end, the
  // digest of the whole source is known.
  void hash() {
    base::Sha256 hasher;
    std::uint64_t total = 0;
    for (std::uint64_t block = 0;; ++block) {
      {
        std::unique_lock lock(mutex_);
        hasher_wait_.wait(
            lock, [&] { return stopping_ || source_failure_ || block < read_ || read_end_; });
        if (stopping_ || source_failure_) return;
        if (block >= read_) break;  // the reader ended at this block
      }
      const Slot& slot = slots_[block % kSlots];
      hasher.update(std::span(slot.plain).first(slot.plain_length));
      total += slot.plain_length;
      {
        std::lock_guard lock(mutex_);
        ++hashed_;
      }
      reader_wait_.notify_one();
    }
    {
      std::lock_guard lock(mutex_);
      digest_ = SourceDigest{.sha256 = base::hex_encode(hasher.finish()), .size = total};
      if (total != params_.expected_size) mismatched_ = true;  // shorter than expected
    }
    wake_all();
  }

  CryptoResult<void> read_exactly_at(base::Bytes& buffer, std::uint64_t offset,
                                     std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(source_fd_.get(), buffer.data() + done, length - done,
                                static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno_error(errno));
      if (n == 0) {
        return std::unexpected(
            ModelCryptoError::io("model file changed while it was being sealed"));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  void encrypt() {
    const std::string& digest = head_.header.plaintext_sha256;
    for (std::uint64_t block = 0;; ++block) {
      {
        std::unique_lock lock(mutex_);
        encryptor_wait_.wait(lock, [&] { return stopped() || block < read_; });
        if (stopped()) return;
      }
      if (block > std::numeric_limits<std::uint32_t>::max()) {
        return fail(ModelCryptoError::invalid_header("Model exceeds max chunks"));
      }
      const auto index = static_cast<std::uint32_t>(block);
      Slot& slot = slots_[block % kSlots];
      const std::size_t length = slot.plain_length;
      const bool final = block * kPackageChunkSize + length == params_.expected_size;
      const std::size_t sealed_length = length + base::kAeadTagSize;
      put_u32(slot.record.data(), static_cast<std::uint32_t>(sealed_length));
      slot.record[4] = final ? 1 : 0;
      const base::Bytes aad = build_chunk_aad(index, slot.record[4], digest);
      if (!base::aead_seal_into(params_.key, chunk_nonce(head_.nonce_prefix, index),
                                std::span(slot.plain).first(length), aad,
                                std::span(slot.record).subspan(kRecordPrefixSize, sealed_length))) {
        return fail(ModelCryptoError::aead());
      }
      slot.record_length = kRecordPrefixSize + sealed_length;
      {
        std::lock_guard lock(mutex_);
        ++encrypted_;
      }
      writer_wait_.notify_one();
      if (final) return;
    }
  }

  void write() {
    std::uint64_t flushed_step = written_offset_ / kWritebackStep;
    for (std::uint64_t block = 0;; ++block) {
      {
        std::unique_lock lock(mutex_);
        writer_wait_.wait(lock, [&] { return stopped() || block < encrypted_; });
        if (stopped()) return;
      }
      const Slot& slot = slots_[block % kSlots];
      if (auto w =
              base::write_all(package_fd_.get(), std::span(slot.record).first(slot.record_length));
          !w) {
        return fail(ModelCryptoError::io(w.error()));
      }
      const bool final = slot.record[4] == 1;
      bool step = false;
      {
        std::lock_guard lock(mutex_);
        written_offset_ += slot.record_length;
        ++written_;
        writer_done_ = final;
        step = final || written_offset_ / kWritebackStep != flushed_step;
        flushed_step = written_offset_ / kWritebackStep;
      }
      verifier_wait_.notify_one();
      if (step) flusher_wait_.notify_one();
      if (final) return;
    }
  }

  // Has the disk start writing what the writer has written, step by step, so that the final
  // flush finds little left to do. Runs apart from the writer: starting write-back can wait for
  // the device, and the records must keep flowing meanwhile.
  void start_writeback() {
    std::uint64_t flushed = 0;
    std::uint64_t durable = 0;
    for (;;) {
      std::uint64_t written = 0;
      bool done = false;
      {
        std::unique_lock lock(mutex_);
        flusher_wait_.wait(lock, [&] {
          return stopped() || writer_done_ || written_offset_ >= flushed + kWritebackStep;
        });
        if (stopped()) return;
        written = written_offset_;
        done = writer_done_;
      }
      // No effect where unsupported: the final flush then does all the work.
      (void)::sync_file_range(package_fd_.get(), static_cast<off_t>(flushed),
                              static_cast<off_t>(written - flushed), SYNC_FILE_RANGE_WRITE);
      flushed = written;
      if (done) return;
      if (written >= durable + kDurableStep) {
        // Failures show again at the final flush, which reports them.
        (void)::fdatasync(package_fd_.get());
        durable = written;
      }
    }
  }

  // The record of `block` opened from the package must be the plaintext sealed into it.
  CryptoResult<void> check_record(std::uint64_t block, base::ByteView plain) {
    const Slot& slot = slots_[block % kSlots];
    if (plain.size() != slot.plain_length ||
        !std::equal(plain.begin(), plain.end(), slot.plain.begin())) {
      return std::unexpected(ModelCryptoError::integrity_mismatch(
          params_.expected_sha256, "a package whose record " + std::to_string(block) +
                                       " differs from the plaintext sealed into it"));
    }
    {
      std::lock_guard lock(mutex_);
      ++checked_;
    }
    reader_wait_.notify_one();
    return {};
  }

  void verify() {
    PackageFollower follower(
        follower_fd_.get(), head_, params_.key,
        [this](std::uint64_t block, base::ByteView plain) { return check_record(block, plain); });
    std::uint64_t seen = 0;
    for (;;) {
      std::uint64_t written = 0;
      bool done = false;
      {
        std::unique_lock lock(mutex_);
        verifier_wait_.wait(lock,
                            [&] { return stopped() || written_offset_ > seen || writer_done_; });
        if (stopped()) return;
        written = written_offset_;
        done = writer_done_;
      }
      auto checked = done ? follower.finish(written) : follower.advance(written);
      if (!checked) return fail(std::move(checked).error());
      seen = written;
      if (done) break;
    }
    {
      // The records hold the hashed bytes; those must be the expected ones.
      std::unique_lock lock(mutex_);
      verifier_wait_.wait(lock, [&] { return stopped() || digest_.has_value(); });
      if (stopped()) return;
      if (!digest_text_equal(digest_->sha256, params_.expected_sha256)) {
        failure_ = ModelCryptoError::integrity_mismatch(params_.expected_sha256, digest_->sha256);
      } else {
        verified_ = true;
      }
    }
    wake_all();
  }

  const Params params_;
  const base::UniqueFd source_fd_;
  base::UniqueFd package_fd_;  // the writer's until complete()
  const base::UniqueFd follower_fd_;
  const EncryptedPackageHead head_;
  std::vector<std::thread> threads_;
  bool completed_ = false;  // caller's thread only

  std::mutex mutex_;
  std::condition_variable reader_wait_;
  std::condition_variable hasher_wait_;
  std::condition_variable encryptor_wait_;
  std::condition_variable writer_wait_;
  std::condition_variable flusher_wait_;
  std::condition_variable verifier_wait_;
  std::condition_variable caller_wait_;
  std::uint64_t written_offset_;
  std::uint64_t available_;
  std::optional<std::uint64_t> source_size_;
  std::uint64_t read_ = 0;
  bool read_end_ = false;  // the reader has passed the source's last block
  std::uint64_t hashed_ = 0;
  std::uint64_t encrypted_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t checked_ = 0;
  bool writer_done_ = false;
  bool verified_ = false;
  bool mismatched_ = false;  // the source is not of the expected size: no package can be made
  bool stopping_ = false;
  bool encryptor_exited_ = false;
  bool flusher_exited_ = false;
  bool verifier_exited_ = false;
  std::optional<SourceDigest> digest_;
  std::optional<ModelCryptoError> source_failure_;
  std::optional<ModelCryptoError> failure_;
  std::vector<Slot> slots_;
};

CryptoResult<std::unique_ptr<StreamingSealer>> StreamingSealer::start(Params params,
                                                                      std::uint64_t available) {
  if (params.key.size() != kModelKeySize) return std::unexpected(ModelCryptoError::aead());
  EncryptedModelHeader header{
      .model_id = params.model_id,
      .version = params.version,
      .plaintext_size = params.expected_size,
      .plaintext_sha256 = params.expected_sha256,
      .chunk_size = kPackageChunkSize,
      .created_at = base::format_rfc3339(params.env.now(), base::UtcSuffix::PlusZero),
  };
  const std::string header_text = encode_header(header);
  if (header_text.size() > kMaxPackageHeaderLength) {
    return std::unexpected(ModelCryptoError::invalid_header("Invalid header length"));
  }
  EncryptedPackageHead head{.header = std::move(header), .nonce_prefix = {}, .data_offset = 0};
  if (auto drawn = params.env.fill_random(head.nonce_prefix); !drawn) {
    return std::unexpected(ModelCryptoError::io("random source: " + drawn.error().message()));
  }
  head.data_offset = kPackagePreambleSize + header_text.size();

  base::UniqueFd source = TAVRIX_TRY(open_for_reading(params.source));
  auto created = base::create_exclusive(params.package, 0600);
  if (!created) return std::unexpected(ModelCryptoError::io(created.error()));
  base::UniqueFd package = std::move(*created);
  auto remove_package = [&](ModelCryptoError error) {
    package.reset();
    ::unlink(params.package.c_str());
    return std::unexpected(std::move(error));
  };
  base::Bytes preamble(kPackagePreambleSize);
  std::copy(kPackageMagic.begin(), kPackageMagic.end(), preamble.begin());
  put_u16(preamble.data() + 8, kPackageVersion);
  put_u32(preamble.data() + 10, static_cast<std::uint32_t>(header_text.size()));
  std::copy(head.nonce_prefix.begin(), head.nonce_prefix.end(), preamble.begin() + 14);
  preamble.insert(preamble.end(), header_text.begin(), header_text.end());
  if (auto w = base::write_all(package.get(), preamble); !w) {
    return remove_package(ModelCryptoError::io(w.error()));
  }
  auto follower = open_for_reading(params.package);
  if (!follower) return remove_package(std::move(follower).error());

  const std::uint64_t data_offset = head.data_offset;
  auto pipeline =
      std::make_unique<Pipeline>(std::move(params), std::move(source), std::move(package),
                                 std::move(*follower), std::move(head), data_offset, available);
  TAVRIX_TRY(pipeline->run());
  return std::unique_ptr<StreamingSealer>(new StreamingSealer(std::move(pipeline)));
}

StreamingSealer::StreamingSealer(std::unique_ptr<Pipeline> pipeline)
    : pipeline_(std::move(pipeline)) {}

StreamingSealer::~StreamingSealer() = default;

void StreamingSealer::source_grew(std::uint64_t available) {
  pipeline_->source_grew(available);
}

void StreamingSealer::source_complete(std::uint64_t size) {
  pipeline_->source_complete(size);
}

std::uint64_t StreamingSealer::expected_size() const {
  return pipeline_->expected_size();
}

CryptoResult<StreamingSealer::SourceDigest> StreamingSealer::source_digest() {
  return pipeline_->source_digest();
}

CryptoResult<EncryptedModelHeader> StreamingSealer::complete() {
  return pipeline_->complete();
}

}  // namespace tavrix::brain::detail
