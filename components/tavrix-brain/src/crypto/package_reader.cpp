#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <tuple>
#include <utility>

#include "package_io.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/brain/model_package.hpp"
#include "tavrix/brain/secure_wipe.hpp"

namespace tavrix::brain {

CryptoResult<EncryptedPackageHead> read_encrypted_header(const std::filesystem::path& package) {
  base::UniqueFd fd = TAVRIX_TRY(detail::open_for_reading(package));
  return detail::read_head(fd.get());
}

namespace {

// Opens the package and reads its head; refuses a declared chunk size larger than any writer
// makes, before a record is read, so record buffers stay small.
CryptoResult<std::pair<base::UniqueFd, EncryptedPackageHead>> open_package(
    const std::filesystem::path& package, base::ByteView key) {
  // One descriptor serves the header and the records, so both come from the same file.
  base::UniqueFd in = TAVRIX_TRY(detail::open_for_reading(package));
  EncryptedPackageHead head = TAVRIX_TRY(detail::read_head(in.get()));
  if (head.header.chunk_size > kPackageChunkSize) {
    return std::unexpected(ModelCryptoError::invalid_header("Corrupted chunk size"));
  }
  if (key.size() != kModelKeySize) return std::unexpected(ModelCryptoError::aead());
  return std::pair{std::move(in), std::move(head)};
}

// Decrypts into `out`, a file just created at `output`; wipes and removes it on any failure, so
// no partial or unauthenticated plaintext stays behind.
CryptoResult<EncryptedModelHeader> decrypt_into(int in, EncryptedPackageHead head,
                                                base::ByteView key, base::UniqueFd out,
                                                const std::filesystem::path& output) {
  auto streamed = detail::stream_records(in, head, key, out.get());
  out.reset();
  if (!streamed) {
    std::ignore = secure_wipe_and_remove(output);
    return std::unexpected(std::move(streamed).error());
  }
  return std::move(head.header);
}

}  // namespace

CryptoResult<EncryptedModelHeader> decrypt_package_stream(
    const std::filesystem::path& package, base::ByteView key,
    const std::optional<std::filesystem::path>& output) {
  auto [in, head] = TAVRIX_TRY(open_package(package, key));
  if (!output) {
    TAVRIX_TRY(detail::stream_records(in.get(), head, key, -1));
    return std::move(head.header);
  }
  // Created 0600 and exclusively: never through a link, never over someone else's file.
  auto created = base::create_exclusive(*output, 0600);
  if (!created) return std::unexpected(ModelCryptoError::io(created.error()));
  return decrypt_into(in.get(), std::move(head), key, std::move(*created), *output);
}

CryptoResult<EncryptedModelHeader> decrypt_to_runtime_file(const std::filesystem::path& package,
                                                           const std::filesystem::path& output,
                                                           base::ByteView key) {
  const std::filesystem::path parent =
      output.has_parent_path() ? output.parent_path() : std::filesystem::path(".");
  auto made = base::create_dirs(parent, 0700);
  if (!made) return std::unexpected(ModelCryptoError::io(made.error()));
  // The folder itself, never a link's target, is restricted and holds the new file.
  int raw_dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw_dir < 0) {
    const int code = errno;
    return std::unexpected(ModelCryptoError::io(base::Error::from_errno(code)));
  }
  base::UniqueFd dir(raw_dir);
  (void)::fchmod(dir.get(), 0700);

  auto [in, head] = TAVRIX_TRY(open_package(package, key));
  const std::string leaf = output.filename().string();
  int raw_out = ::openat(dir.get(), leaf.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (raw_out < 0) {
    return std::unexpected(ModelCryptoError::io(base::Error::from_errno(errno)));
  }
  return decrypt_into(in.get(), std::move(head), key, base::UniqueFd(raw_out), output);
}

}  // namespace tavrix::brain
