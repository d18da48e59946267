#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <string>
#include <tuple>

#include "package_format.hpp"
#include "package_io.hpp"
#include "record_ring.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/base/scope_guard.hpp"
#include "tavrix/base/time.hpp"
#include "tavrix/brain/model_package.hpp"
#include "writeback.hpp"

namespace tavrix::brain {
namespace {

ModelCryptoError io_error(int code) {
  return ModelCryptoError::io(base::Error::from_errno(code));
}

// Characters of a digest in the header: 64 lowercase hexadecimal.
constexpr std::size_t kDigestTextSize = 64;

// compute_sha256_file reads blocks of this size, a few ahead of the hashing.
constexpr std::size_t kHashBlockSize = kPackageChunkSize;
constexpr std::size_t kHashSlots = 4;

std::filesystem::path temporary_path(const std::filesystem::path& output) {
  std::filesystem::path temp = output;
  temp.replace_extension("tvm.tmp");
  return temp;
}

constexpr std::size_t kRecordBufferSize =
    detail::kRecordPrefixSize + kPackageChunkSize + base::kAeadTagSize;

CryptoResult<void> ensure_buffer(base::Bytes& buffer, std::size_t size) {
  if (buffer.size() >= size) return {};
  try {
    buffer.resize(size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ModelCryptoError::io("cannot allocate a chunk buffer"));
  }
  return {};
}

// Where record `index` of a model of `plaintext_size` bytes lies in the package, and how much
// plaintext it holds: every record but the last holds a whole chunk.
struct RecordPlace {
  std::uint64_t offset;  // of its prefix
  std::size_t plain_length;
};

std::uint64_t record_count(std::uint64_t plaintext_size) {
  return std::max<std::uint64_t>(1, (plaintext_size + kPackageChunkSize - 1) / kPackageChunkSize);
}

RecordPlace record_place(std::uint64_t data_offset, std::uint64_t plaintext_size,
                         std::uint64_t index) {
  const std::uint64_t start = index * kPackageChunkSize;
  return {.offset = data_offset + index * kRecordBufferSize,
          .plain_length = static_cast<std::size_t>(
              std::min<std::uint64_t>(kPackageChunkSize, plaintext_size - start))};
}

// What the first pass learnt of the input.
struct SealedRecords {
  std::uint64_t plaintext_bytes = 0;
  std::string digest;
};

// The first pass: reads the input once, in chunks. Each chunk is hashed on this thread while
// cipher threads encrypt it beside it into the record's own buffer, and a writer thread writes
// the records in order (another starts their write-back), each with its tag left zero: a tag
// binds the digest of the whole plaintext, which is only known at the end. Returns the bytes
// read and their digest.
CryptoResult<SealedRecords> seal_records(int in, int out, std::uint64_t offset,
                                         std::uint64_t plaintext_size, const NoncePrefix& prefix,
                                         base::ByteView key) {
  std::uint64_t done = 0;  // the reader thread's until the ring has run
  base::Sha256 hasher;
  detail::RecordRing::Stages stages{
      .read = [&](std::uint64_t record,
                  detail::RecordSlot& slot) -> CryptoResult<detail::RecordRing::ReadOutcome> {
        if (record > std::numeric_limits<std::uint32_t>::max()) {
          return std::unexpected(ModelCryptoError::invalid_header("Model exceeds max chunks"));
        }
        TAVRIX_TRY(ensure_buffer(slot.buffer, kPackageChunkSize));
        const std::size_t length =
            TAVRIX_TRY(detail::read_up_to(in, std::span(slot.buffer).first(kPackageChunkSize)));
        // Only an empty model has an empty chunk; anything else means the file shrank.
        if (length == 0 && !(record == 0 && plaintext_size == 0)) {
          return detail::RecordRing::ReadOutcome::None;
        }
        const bool final = done + length >= plaintext_size;
        done += length;
        slot.length = length;
        slot.flag = final ? 1 : 0;
        return final ? detail::RecordRing::ReadOutcome::Last
                     : detail::RecordRing::ReadOutcome::More;
      },
      .after_last = {},
      // The plaintext stays in the buffer for the hashing; the record goes to slot.output.
      .transform = [&](std::uint64_t record, detail::RecordSlot& slot) -> CryptoResult<void> {
        TAVRIX_TRY(ensure_buffer(slot.output, kRecordBufferSize));
        const auto index = static_cast<std::uint32_t>(record);
        const std::size_t sealed_length = slot.length + base::kAeadTagSize;
        detail::put_u32(slot.output.data(), static_cast<std::uint32_t>(sealed_length));
        slot.output[4] = slot.flag;
        const auto sealed_bytes =
            std::span(slot.output).subspan(detail::kRecordPrefixSize, sealed_length);
        if (!base::chacha20_xor(key, detail::chunk_nonce(prefix, index), 1,
                                std::span(slot.buffer).first(slot.length), sealed_bytes)) {
          return std::unexpected(ModelCryptoError::aead());
        }
        std::ranges::fill(sealed_bytes.subspan(slot.length), std::uint8_t{0});
        return {};
      },
      .consumers = {},
  };
  stages.consumers.emplace_back(
      [&](std::uint64_t, const detail::RecordSlot& slot) -> CryptoResult<void> {
        hasher.update(std::span(slot.buffer).first(slot.length));
        return {};
      });
  detail::WritebackStarter writeback(out, offset);
  stages.consumers.emplace_back([&](std::uint64_t,
                                    const detail::RecordSlot& slot) -> CryptoResult<void> {
    const std::size_t record_length = detail::kRecordPrefixSize + slot.length + base::kAeadTagSize;
    if (auto written = base::write_all(out, std::span(slot.output).first(record_length));
        !written) {
      return std::unexpected(ModelCryptoError::io(written.error()));
    }
    offset += record_length;
    writeback.written_up_to(offset);
    return {};
  });
  (void)::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  const unsigned workers = detail::cipher_threads_for(plaintext_size, kPackageChunkSize);
  detail::RecordRing ring(detail::ring_slots(workers), workers);
  TAVRIX_TRY(ring.run(stages));
  return SealedRecords{.plaintext_bytes = done, .digest = base::hex_encode(hasher.finish())};
}

// The second pass, once the digest is known: reads each record's ciphertext back from `out`
// (the page cache still holds it), computes its tag on the cipher threads and writes the tag in
// place, in order.
CryptoResult<void> tag_records(int out, std::uint64_t data_offset, std::uint64_t plaintext_size,
                               const std::string& digest, const NoncePrefix& prefix,
                               base::ByteView key) {
  const std::uint64_t records = record_count(plaintext_size);
  detail::RecordRing::Stages stages{
      .read = [&](std::uint64_t record,
                  detail::RecordSlot& slot) -> CryptoResult<detail::RecordRing::ReadOutcome> {
        const RecordPlace place = record_place(data_offset, plaintext_size, record);
        TAVRIX_TRY(ensure_buffer(slot.buffer, kPackageChunkSize + base::kAeadTagSize));
        TAVRIX_TRY(detail::read_at(out, place.offset + detail::kRecordPrefixSize,
                                   std::span(slot.buffer).first(place.plain_length)));
        slot.length = place.plain_length;
        slot.flag = record + 1 == records ? 1 : 0;
        return slot.flag == 1 ? detail::RecordRing::ReadOutcome::Last
                              : detail::RecordRing::ReadOutcome::More;
      },
      .after_last = {},
      // Puts the tag right after the ciphertext in the buffer.
      .transform = [&](std::uint64_t record, detail::RecordSlot& slot) -> CryptoResult<void> {
        const auto index = static_cast<std::uint32_t>(record);
        auto tag = base::aead_tag(key, detail::chunk_nonce(prefix, index),
                                  std::span(slot.buffer).first(slot.length),
                                  build_chunk_aad(index, slot.flag, digest));
        if (!tag) return std::unexpected(ModelCryptoError::aead());
        std::ranges::copy(*tag, slot.buffer.begin() + static_cast<std::ptrdiff_t>(slot.length));
        return {};
      },
      .consumers = {},
  };
  stages.consumers.emplace_back(
      [&](std::uint64_t record, const detail::RecordSlot& slot) -> CryptoResult<void> {
        const RecordPlace place = record_place(data_offset, plaintext_size, record);
        return detail::write_at(out, place.offset + detail::kRecordPrefixSize + place.plain_length,
                                std::span(slot.buffer).subspan(slot.length, base::kAeadTagSize));
      });
  const unsigned workers = detail::cipher_threads_for(plaintext_size, kPackageChunkSize);
  detail::RecordRing ring(detail::ring_slots(workers), workers);
  return ring.run(stages);
}

}  // namespace

CryptoResult<EncryptedModelHeader> encrypt_model_file(const std::filesystem::path& input,
                                                      const std::filesystem::path& output,
                                                      std::string_view model_id,
                                                      std::string_view version, base::ByteView key,
                                                      const PackageWriterEnv& env) {
  if (key.size() != kModelKeySize) return std::unexpected(ModelCryptoError::aead());
  if (output.has_parent_path()) {
    auto made = base::create_dirs(output.parent_path(), 0777);
    if (!made) return std::unexpected(ModelCryptoError::io(made.error()));
  }
  // The input is read once: its digest is computed while its records are encrypted and
  // written; the tags and the header, which depend on the digest, are written last.
  int raw_in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw_in < 0) return std::unexpected(io_error(errno));
  base::UniqueFd in(raw_in);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(io_error(errno));

  EncryptedModelHeader header{
      .model_id = std::string(model_id),
      .version = std::string(version),
      .plaintext_size = static_cast<std::uint64_t>(st.st_size),
      .plaintext_sha256 = std::string(kDigestTextSize, '0'),
      .chunk_size = kPackageChunkSize,
      .created_at = base::format_rfc3339(env.now(), base::UtcSuffix::PlusZero),
  };
  // The header is written with a stand-in digest of the same length first.
  std::string header_text = detail::encode_header(header);
  // A header the reader would refuse is never written.
  if (header_text.size() > kMaxPackageHeaderLength) {
    return std::unexpected(ModelCryptoError::invalid_header("Invalid header length"));
  }
  NoncePrefix prefix{};
  if (auto drawn = env.fill_random(prefix); !drawn) {
    return std::unexpected(ModelCryptoError::io("random source: " + drawn.error().message()));
  }

  const std::filesystem::path temp = temporary_path(output);
  // Read as well as written: the tags are computed from the ciphertext written before.
  int raw = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return std::unexpected(io_error(errno));
  base::UniqueFd out(raw);
  base::ScopeGuard remove_temp([&] { ::unlink(temp.c_str()); });
  (void)::fchmod(out.get(), 0600);  // a leftover temporary file keeps its old mode otherwise

  base::Bytes head(kPackagePreambleSize);
  std::copy(kPackageMagic.begin(), kPackageMagic.end(), head.begin());
  detail::put_u16(head.data() + 8, kPackageVersion);
  detail::put_u32(head.data() + 10, static_cast<std::uint32_t>(header_text.size()));
  std::copy(prefix.begin(), prefix.end(), head.begin() + 14);
  head.insert(head.end(), header_text.begin(), header_text.end());
  if (auto w = base::write_all(out.get(), head); !w) {
    return std::unexpected(ModelCryptoError::io(w.error()));
  }

  const std::uint64_t data_offset = head.size();
  const SealedRecords sealed = TAVRIX_TRY(
      seal_records(in.get(), out.get(), data_offset, header.plaintext_size, prefix, key));
  if (sealed.plaintext_bytes != header.plaintext_size) {
    return std::unexpected(ModelCryptoError::io("model file changed while it was being sealed"));
  }
  header.plaintext_sha256 = sealed.digest;
  const std::string final_text = detail::encode_header(header);
  if (final_text.size() != header_text.size()) {
    return std::unexpected(ModelCryptoError::invalid_header("Invalid header length"));
  }
  TAVRIX_TRY(
      tag_records(out.get(), data_offset, header.plaintext_size, sealed.digest, prefix, key));
  TAVRIX_TRY(detail::write_at(out.get(), kPackagePreambleSize, base::as_bytes(final_text)));

  // The package must be on stable storage before it replaces anything: callers wipe the
  // plaintext right after.
  if (auto synced = base::fsync_fd(out.get()); !synced) {
    return std::unexpected(ModelCryptoError::io(synced.error()));
  }
  if (::close(out.release()) != 0) return std::unexpected(io_error(errno));
  if (::rename(temp.c_str(), output.c_str()) != 0) {
    return std::unexpected(io_error(errno));
  }
  remove_temp.dismiss();
  // Best effort: the package is in place either way.
  std::ignore = base::fsync_dir(output.has_parent_path() ? output.parent_path() : ".");
  return header;
}

CryptoResult<std::string> compute_sha256_file(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(io_error(errno));
  base::UniqueFd in(raw);
  (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // A reader thread keeps the next blocks ready, so this thread only hashes.
  base::Sha256 hasher;
  detail::RecordRing::Stages stages{
      .read = [&](std::uint64_t,
                  detail::RecordSlot& slot) -> CryptoResult<detail::RecordRing::ReadOutcome> {
        TAVRIX_TRY(ensure_buffer(slot.buffer, kHashBlockSize));
        slot.length = TAVRIX_TRY(detail::read_up_to(in.get(), slot.buffer));
        return slot.length < slot.buffer.size() ? detail::RecordRing::ReadOutcome::Last
                                                : detail::RecordRing::ReadOutcome::More;
      },
      .after_last = {},
      .transform = {},
      .consumers = {},
  };
  stages.consumers.emplace_back(
      [&](std::uint64_t, const detail::RecordSlot& slot) -> CryptoResult<void> {
        hasher.update(std::span(slot.buffer).first(slot.length));
        return {};
      });
  detail::RecordRing ring(kHashSlots, 1);
  TAVRIX_TRY(ring.run(stages));
  return base::hex_encode(hasher.finish());
}

}  // namespace tavrix::brain
