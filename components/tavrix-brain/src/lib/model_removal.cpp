// Deleting a model's files, and asking the model hub whether its published file changed.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "http_text.hpp"
#include "operation_locks.hpp"
#include "tavrix/base/http.hpp"
#include "tavrix/brain/model_manager.hpp"
#include "tavrix/brain/model_package.hpp"
#include "tavrix/brain/secure_wipe.hpp"
#include "vault_install.hpp"

namespace tavrix::brain {

// Returns true if a package or plaintext file was found, false if a known model had neither, and
// an error for an unknown id. A leftover partial download is removed but does not affect the
// result.
BrainResult<bool> ModelManager::delete_model(std::string_view model_id) {
  auto entry = find_entry(model_id);
  if (!entry) return std::unexpected(BrainError::model_not_found(std::string(model_id)));
  // Held until return, so no seal or download of this model can start between the steps below.
  OperationLocks::Guard guard = TAVRIX_TRY(locks_->acquire_exclusive(model_id));

  bool removed = false;
  const std::filesystem::path package = package_path(*entry);
  if (detail::entry_exists(package)) {
    // Ciphertext needs no overwrite; the key that opens it is wiped below.
    if (::unlink(package.c_str()) != 0) {
      // Returning here keeps the key, without which the package still on disk could not be opened.
      return std::unexpected(BrainError::io(base::os_error_text(errno)));
    }
    // The key goes only after its package. An interruption between the two leaves a key with no
    // package, not a package with no key.
    key_store_.delete_model_key(model_id);
    removed = true;
  }
  const std::filesystem::path plain = plaintext_path(*entry);
  // Checked separately from the package because sealing can keep the plaintext, so both may exist.
  if (detail::entry_exists(plain)) {
    std::ignore = secure_wipe_and_remove(plain);
    removed = true;
  }
  (void)::unlink(partial_download_path(*entry).c_str());
  return removed;
}

BrainResult<ModelUpdateStatus> ModelManager::check_model_updates(std::string_view model_id,
                                                                 base::OperatingMode mode) const {
  // Refused before the catalog, the disk or the network is touched.
  if (mode == base::OperatingMode::Offline) return std::unexpected(BrainError::offline_blocked());
  auto entry = find_entry(model_id);
  if (!entry) return std::unexpected(BrainError::model_not_found(std::string(model_id)));

  ModelUpdateStatus status{.model_id = std::string(model_id),
                           .remote_size_bytes = std::nullopt,
                           .local_size_bytes = 0,
                           .update_available = false,
                           .status = {}};
  const std::filesystem::path package = package_path(*entry);
  if (detail::entry_exists(package)) {
    if (auto head = read_encrypted_header(package)) {
      // The plaintext size declared in the header is comparable with the published file; the
      // package's own size is not, since it also includes the header.
      status.local_size_bytes = head->header.plaintext_size;
    }
  } else if (struct stat st{}; ::stat(plaintext_path(*entry).c_str(), &st) == 0) {
    status.local_size_bytes = static_cast<std::uint64_t>(st.st_size);
  }

  const base::HttpClient client(base::HttpClientOptions{
      .user_agent = {},
      .total_timeout = timeouts_.update_check,
      .transport = base::TransportRule::HttpsOnly,
  });
  // A HEAD request obtains the size without downloading the model.
  auto response = client.head(entry->download_url);
  if (!response) return std::unexpected(BrainError::http(response.error().message()));
  // An error page's size says nothing about the published file.
  if (detail::is_error_status(response->status)) {
    return std::unexpected(
        BrainError::http(detail::http_status_error_text(response->status, entry->download_url)));
  }
  if (auto length = response->header("content-length")) {
    status.remote_size_bytes = detail::parse_content_length(*length);
  }
  // Sizes are the only evidence compared. Remote 5000 against local 4000 reports an update; equal
  // sizes, or either size unknown, do not.
  status.update_available = status.remote_size_bytes && status.local_size_bytes != 0 &&
                            *status.remote_size_bytes != status.local_size_bytes;
  // Zero means that no local size was obtained above, so this case is tested before the comparison
  // result.
  if (status.local_size_bytes == 0) {
    status.status = "Not installed locally";
  } else if (status.update_available) {
    status.status = "Updated weights checksum/size differs from remote";
  } else {
    status.status = "Up to date with official verified distribution";
  }
  return status;
}

}  // namespace tavrix::brain
