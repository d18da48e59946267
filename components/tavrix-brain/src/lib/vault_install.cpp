/*
 * Installs a model package and its key as a pair. Both are first staged under temporary names, the
 * package is decrypted once as a proof, and commit_staged then renames the package and commits the
 * key, in that order. A scope guard owns the temporary package until the commit takes over.
 */
#include "vault_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "tavrix/base/encoding.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/base/scope_guard.hpp"

namespace tavrix::brain::detail {

bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  // A failing lstat of whatever kind, a folder that may not be searched included, reads as no
  // entry.
  return ::lstat(path.c_str(), &st) == 0;
}

CryptoResult<base::SecretBytes> new_model_key() {
  base::SecretBytes key(kModelKeySize);
  if (auto drawn = base::random_bytes(key.span()); !drawn) {
    return std::unexpected(ModelCryptoError::io("random source: " + drawn.error().message()));
  }
  return key;
}

CryptoResult<std::filesystem::path> staged_package_path(const std::filesystem::path& package) {
  // Eight bytes become 16 hex digits, so two installs of one package do not share a temporary
  // name.
  auto suffix = base::random_bytes(8);
  if (!suffix) return std::unexpected(ModelCryptoError::io(suffix.error()));
  std::filesystem::path staged = package;
  staged += ".";
  staged += base::hex_encode(*suffix);
  staged += ".tmp";
  return staged;
}

CryptoResult<void> commit_staged(const std::filesystem::path& staged,
                                 const std::filesystem::path& package, StagedModelKey& key) {
  if (::rename(staged.c_str(), package.c_str()) != 0) {
    // Kept before the unlink, which may overwrite errno.
    const int code = errno;
    ::unlink(staged.c_str());
    return std::unexpected(ModelCryptoError::io(base::Error::from_errno(code)));
  }
  std::ignore = base::fsync_dir(package.parent_path());
  return key.commit();
}

CryptoResult<SealedInstall> install_sealed_package(const PlatformKeyStore& key_store,
                                                   const std::filesystem::path& source,
                                                   const std::filesystem::path& package,
                                                   std::string_view model_id,
                                                   std::string_view version, base::ByteView key) {
  StagedModelKey staged_key = TAVRIX_TRY(key_store.stage_model_key(model_id, key));
  const std::filesystem::path staged = TAVRIX_TRY(staged_package_path(package));
  // Set up before encryption starts, so a failed encryption or read-back also removes a
  // half-written file.
  base::ScopeGuard remove_staged([&] { ::unlink(staged.c_str()); });
  EncryptedModelHeader header =
      TAVRIX_TRY(encrypt_model_file(source, staged, model_id, version, key));
  TAVRIX_TRY(decrypt_package_stream(staged, key));
  // From here commit_staged removes the file itself if its rename fails, and after a successful
  // rename the temporary name is gone.
  remove_staged.dismiss();
  TAVRIX_TRY(commit_staged(staged, package, staged_key));
  return SealedInstall{.header = std::move(header), .key_backend = staged_key.backend()};
}

}  // namespace tavrix::brain::detail
