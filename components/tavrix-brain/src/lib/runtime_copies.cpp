/*
 * Turns an installed model into a file a runtime can open. A sealed package is decrypted into a
 * uniquely named copy that travels with a lease; without a package, a plaintext file is handed
 * back with no lease, so nothing here wipes it. The lease's wiped flag says whether a copy is
 * still its to erase, and moving a lease passes that duty on.
 */
#include <sys/stat.h>

#include <tuple>
#include <utility>

#include "tavrix/base/encoding.hpp"
#include "tavrix/brain/model_manager.hpp"
#include "tavrix/brain/model_package.hpp"
#include "tavrix/brain/runtime_lease.hpp"
#include "tavrix/brain/secure_wipe.hpp"
#include "vault_install.hpp"

namespace tavrix::brain {

// The source is marked wiped, so its later cleanup returns at once and leaves the file to the new
// lease.
DecryptedRuntimeLease::DecryptedRuntimeLease(DecryptedRuntimeLease&& other) noexcept
    : path_(std::move(other.path_)), wiped_(std::exchange(other.wiped_, true)) {}

DecryptedRuntimeLease& DecryptedRuntimeLease::operator=(DecryptedRuntimeLease&& other) noexcept {
  if (this != &other) {
    // The copy held so far goes first: once the path is overwritten, nothing here names that file.
    cleanup();
    path_ = std::move(other.path_);
    wiped_ = std::exchange(other.wiped_, true);
  }
  return *this;
}

void DecryptedRuntimeLease::cleanup() {
  if (wiped_) return;
  // Set before the attempt, so a second call does nothing even when the wipe failed.
  wiped_ = true;
  if (detail::entry_exists(path_)) std::ignore = secure_wipe_and_remove(path_);
}

BrainResult<RuntimeModel> ModelManager::prepare_runtime_model(std::string_view model_id) const {
  auto entry = find_entry(model_id);
  if (!entry) return std::unexpected(BrainError::model_not_found(std::string(model_id)));

  const std::filesystem::path package = package_path(*entry);
  if (!detail::entry_exists(package)) {
    std::filesystem::path plain = plaintext_path(*entry);
    std::error_code ec;
    if (std::filesystem::exists(plain, ec)) return RuntimeModel{std::move(plain), std::nullopt};
    return std::unexpected(BrainError::model_not_installed(std::string(model_id)));
  }

  auto key = key_store_.load_model_key(model_id);
  if (!key) return std::unexpected(BrainError::crypto(std::move(key).error()));
  std::filesystem::path copy =
      runtime_dir_ / (std::string(model_id) + "-" + base::new_uuid_v4() + ".runtime");
  // The lease owns the copy from the start: a failed decryption leaves nothing behind.
  DecryptedRuntimeLease lease(copy);
  auto decrypted = decrypt_to_runtime_file(package, copy, key->view());
  // Cleared before the result is looked at, so success and failure both drop the key.
  key->clear();
  if (!decrypted) return std::unexpected(BrainError::crypto(std::move(decrypted).error()));
  return RuntimeModel{std::move(copy), std::move(lease)};
}

}  // namespace tavrix::brain
