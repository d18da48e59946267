#include <sys/stat.h>

#include <tuple>

#include "package_io.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/brain/model_package.hpp"
#include "tavrix/brain/secure_wipe.hpp"

namespace tavrix::brain {

CryptoResult<EncryptedPackageHead> read_encrypted_header(const std::filesystem::path& package) {
  base::UniqueFd fd = TAVRIX_TRY(detail::open_for_reading(package));
  return detail::read_head(fd.get());
}

CryptoResult<EncryptedModelHeader> decrypt_package_stream(
    const std::filesystem::path& package, base::ByteView key,
    const std::optional<std::filesystem::path>& output) {
  // One descriptor serves the header and the records, so both come from the same file.
  base::UniqueFd in = TAVRIX_TRY(detail::open_for_reading(package));
  EncryptedPackageHead head = TAVRIX_TRY(detail::read_head(in.get()));
  if (key.size() != kModelKeySize) return std::unexpected(ModelCryptoError::aead());

  if (!output) {
    TAVRIX_TRY(detail::stream_records(in.get(), head, key, -1));
    return std::move(head.header);
  }

  // Created 0600 and exclusively: never through a link, never over someone else's file.
  auto created = base::create_exclusive(*output, 0600);
  if (!created) return std::unexpected(ModelCryptoError::io(created.error()));
  base::UniqueFd out = std::move(*created);
  auto streamed = detail::stream_records(in.get(), head, key, out.get());
  out.reset();
  if (!streamed) {
    // No partial or unauthenticated plaintext may stay behind.
    std::ignore = secure_wipe_and_remove(*output);
    return std::unexpected(std::move(streamed).error());
  }
  return std::move(head.header);
}

CryptoResult<EncryptedModelHeader> decrypt_to_runtime_file(const std::filesystem::path& package,
                                                           const std::filesystem::path& output,
                                                           base::ByteView key) {
  if (output.has_parent_path()) {
    const std::filesystem::path parent = output.parent_path();
    auto made = base::create_dirs(parent, 0700);
    if (!made) return std::unexpected(ModelCryptoError::io(made.error()));
    (void)::chmod(parent.c_str(), 0700);
  }
  return decrypt_package_stream(package, key, output);
}

}  // namespace tavrix::brain
