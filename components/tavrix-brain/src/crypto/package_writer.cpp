#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <tuple>

#include "package_format.hpp"
#include "package_io.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/base/scope_guard.hpp"
#include "tavrix/base/time.hpp"
#include "tavrix/brain/model_package.hpp"

namespace tavrix::brain {
namespace {

ModelCryptoError io_error(const std::filesystem::path& path, std::string_view what, int code) {
  return ModelCryptoError::io(
      base::Error::from_errno(std::string(what) + " " + path.string(), code));
}

std::filesystem::path temporary_path(const std::filesystem::path& output) {
  std::filesystem::path temp = output;
  temp.replace_extension("tvm.tmp");
  return temp;
}

// Encrypts the input's chunks into `out` after the header. Returns the bytes sealed.
CryptoResult<std::uint64_t> write_records(int in, int out, std::uint64_t plaintext_size,
                                          const std::string& digest, const NoncePrefix& prefix,
                                          base::ByteView key) {
  base::Bytes plain(kPackageChunkSize);
  base::Bytes record(detail::kRecordPrefixSize + kPackageChunkSize + base::kAeadTagSize);
  std::uint64_t done = 0;
  for (std::uint32_t index = 0;; ++index) {
    std::size_t length = TAVRIX_TRY(detail::read_up_to(in, plain));
    // Only an empty model has an empty chunk; anything else means the file shrank.
    if (length == 0 && !(index == 0 && plaintext_size == 0)) break;
    const bool final = done + length >= plaintext_size;
    const std::size_t sealed_length = length + base::kAeadTagSize;
    detail::put_u32(record.data(), static_cast<std::uint32_t>(sealed_length));
    record[4] = final ? 1 : 0;
    base::Bytes aad = build_chunk_aad(index, record[4], digest);
    auto sealed = base::aead_seal_into(
        key, detail::chunk_nonce(prefix, index), std::span(plain).first(length), aad,
        std::span(record).subspan(detail::kRecordPrefixSize, sealed_length));
    if (!sealed) return std::unexpected(ModelCryptoError::aead());
    auto written =
        base::write_all(out, std::span(record).first(detail::kRecordPrefixSize + sealed_length));
    if (!written) return std::unexpected(ModelCryptoError::io(written.error()));
    done += length;
    if (final) break;
    if (index == std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(ModelCryptoError::invalid_header("Model exceeds max chunks"));
    }
  }
  base::secure_zero(plain);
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
      TAVRIX_TRY(write_records(in.get(), out.get(), header.plaintext_size, digest, prefix, key));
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
  auto digest = base::sha256_file(path);
  if (!digest) return std::unexpected(ModelCryptoError::io(digest.error()));
  return base::hex_encode(*digest);
}

}  // namespace tavrix::brain
