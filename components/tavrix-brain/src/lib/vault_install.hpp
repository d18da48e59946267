#pragma once

// Pieces shared by sealing, integrity checks and the download job.

#include <filesystem>
#include <string>
#include <string_view>

#include "tavrix/base/crypto.hpp"
#include "tavrix/brain/key_store.hpp"
#include "tavrix/brain/model_package.hpp"

namespace tavrix::brain::detail {

// Whether the file system reports anything at `path` (any kind; a link is not followed).
bool entry_exists(const std::filesystem::path& path);

// A fresh random 32-byte model key.
CryptoResult<base::SecretBytes> new_model_key();

struct SealedInstall {
  EncryptedModelHeader header;
  std::string key_backend;  // the label of the master key the model key is wrapped under
};

// A new name beside `package` for a package being written: "<package>.<random hex>.tmp".
CryptoResult<std::filesystem::path> staged_package_path(const std::filesystem::path& package);

// Puts a verified package and its key in place: renames `staged` over `package`, then the staged
// key over the model's key file, flushing the folders.
CryptoResult<void> commit_staged(const std::filesystem::path& staged,
                                 const std::filesystem::path& package, StagedModelKey& key);

// Seals the plaintext at `source` into `package` under `key`, keeping an earlier package and its
// key usable until the new pair is proven: the wrapped key and the package are written under
// temporary names beside their final ones, the package is read back in full (verify-only), and
// only then are both renamed into place. On failure the temporary files are removed and nothing
// else changes. Blocking.
CryptoResult<SealedInstall> install_sealed_package(const PlatformKeyStore& key_store,
                                                   const std::filesystem::path& source,
                                                   const std::filesystem::path& package,
                                                   std::string_view model_id,
                                                   std::string_view version, base::ByteView key);

}  // namespace tavrix::brain::detail
