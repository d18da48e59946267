#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>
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

ModelCryptoError io_error(const std::filesystem::path& path, std::string_view what, int code) {
  return ModelCryptoError::io(
      base::Error::from_errno(std::string(what) + " " + path.string(), code));
}

// The digest pass reads blocks of this size, a few ahead of the hashing.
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

// Encrypts the input's chunks into `out`, whose first `offset` bytes hold the head. The reader
// thread reads each chunk into a record buffer behind its length and flag, cipher threads seal it
// there in place, and this thread writes the records in order while another starts their
// write-back. Returns the bytes sealed.
CryptoResult<std::uint64_t> write_records(int in, int out, std::uint64_t offset,
                                          std::uint64_t plaintext_size, const std::string& digest,
                                          const NoncePrefix& prefix, base::ByteView key) {
  std::uint64_t done = 0;  // the reader thread's until the ring has run
  detail::RecordRing::Stages stages{
      .read = [&](std::uint64_t record,
                  detail::RecordSlot& slot) -> CryptoResult<detail::RecordRing::ReadOutcome> {
        if (record > std::numeric_limits<std::uint32_t>::max()) {
          return std::unexpected(ModelCryptoError::invalid_header("Model exceeds max chunks"));
        }
        TAVRIX_TRY(ensure_buffer(slot.buffer, kRecordBufferSize));
        const std::size_t length = TAVRIX_TRY(detail::read_up_to(
            in, std::span(slot.buffer).subspan(detail::kRecordPrefixSize, kPackageChunkSize)));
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
      // Afterwards slot.length is the whole record's.
      .transform = [&](std::uint64_t record, detail::RecordSlot& slot) -> CryptoResult<void> {
        const auto index = static_cast<std::uint32_t>(record);
        const std::size_t sealed_length = slot.length + base::kAeadTagSize;
        detail::put_u32(slot.buffer.data(), static_cast<std::uint32_t>(sealed_length));
        slot.buffer[4] = slot.flag;
        const base::Bytes aad = build_chunk_aad(index, slot.flag, digest);
        const auto sealed_bytes =
            std::span(slot.buffer).subspan(detail::kRecordPrefixSize, sealed_length);
        if (!base::aead_seal_into(key, detail::chunk_nonce(prefix, index),
                                  sealed_bytes.first(slot.length), aad, sealed_bytes)) {
          return std::unexpected(ModelCryptoError::aead());
        }
        slot.length = detail::kRecordPrefixSize + sealed_length;
        return {};
      },
      .consumers = {},
  };
  detail::WritebackStarter writeback(out, offset);
  stages.consumers.emplace_back([&](std::uint64_t,
                                    const detail::RecordSlot& slot) -> CryptoResult<void> {
    if (auto written = base::write_all(out, std::span(slot.buffer).first(slot.length)); !written) {
      return std::unexpected(ModelCryptoError::io(written.error()));
    }
    offset += slot.length;
    writeback.written_up_to(offset);
    return {};
  });
  (void)::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  const unsigned workers = detail::cipher_threads_for(plaintext_size, kPackageChunkSize);
  detail::RecordRing ring(detail::ring_slots(workers), workers);
  TAVRIX_TRY(ring.run(stages));
  return done;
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
  std::string digest = TAVRIX_TRY(compute_sha256_file(input));
  struct stat st {};
  if (::stat(input.c_str(), &st) != 0) return std::unexpected(io_error(input, "stat", errno));

  EncryptedModelHeader header{
      .model_id = std::string(model_id),
      .version = std::string(version),
      .plaintext_size = static_cast<std::uint64_t>(st.st_size),
      .plaintext_sha256 = digest,
      .chunk_size = kPackageChunkSize,
      .created_at = base::format_rfc3339(env.now(), base::UtcSuffix::PlusZero),
  };
  const std::string header_text = detail::encode_header(header);
  // A header the reader would refuse is never written.
  if (header_text.size() > kMaxPackageHeaderLength) {
    return std::unexpected(ModelCryptoError::invalid_header("Invalid header length"));
  }
  NoncePrefix prefix{};
  if (auto drawn = env.fill_random(prefix); !drawn) {
    return std::unexpected(ModelCryptoError::io("random source: " + drawn.error().message()));
  }

  const std::filesystem::path temp = temporary_path(output);
  int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return std::unexpected(io_error(temp, "create", errno));
  base::UniqueFd out(raw);
  base::ScopeGuard remove_temp([&] { ::unlink(temp.c_str()); });
  (void)::fchmod(out.get(), 0600);  // a leftover temporary file keeps its old mode otherwise

  base::Bytes preamble(kPackagePreambleSize);
  std::copy(kPackageMagic.begin(), kPackageMagic.end(), preamble.begin());
  detail::put_u16(preamble.data() + 8, kPackageVersion);
  detail::put_u32(preamble.data() + 10, static_cast<std::uint32_t>(header_text.size()));
  std::copy(prefix.begin(), prefix.end(), preamble.begin() + 14);
  if (auto w = base::write_all(out.get(), preamble); !w) {
    return std::unexpected(ModelCryptoError::io(w.error()));
  }
  if (auto w = base::write_all(out.get(), base::as_bytes(header_text)); !w) {
    return std::unexpected(ModelCryptoError::io(w.error()));
  }

  base::UniqueFd in = TAVRIX_TRY(detail::open_for_reading(input));
  std::uint64_t sealed =
      TAVRIX_TRY(write_records(in.get(), out.get(), kPackagePreambleSize + header_text.size(),
                               header.plaintext_size, digest, prefix, key));
  if (sealed != header.plaintext_size) {
    return std::unexpected(ModelCryptoError::io("model file changed while it was being sealed"));
  }

  // The package must be on stable storage before it replaces anything: callers wipe the
  // plaintext right after.
  if (auto synced = base::fsync_fd(out.get()); !synced) {
    return std::unexpected(ModelCryptoError::io(synced.error()));
  }
  if (::close(out.release()) != 0) return std::unexpected(io_error(temp, "close", errno));
  if (::rename(temp.c_str(), output.c_str()) != 0) {
    return std::unexpected(io_error(output, "rename onto", errno));
  }
  remove_temp.dismiss();
  // Best effort: the package is in place either way.
  std::ignore = base::fsync_dir(output.has_parent_path() ? output.parent_path() : ".");
  return header;
}

CryptoResult<std::string> compute_sha256_file(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(io_error(path, "open", errno));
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
