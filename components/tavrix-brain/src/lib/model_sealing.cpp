/*
 * Turns a plaintext model into an encrypted package and checks installed models against their
 * digests. Sealing runs under the model's exclusive lock: it checks the plaintext against the
 * catalog digest, installs a package under a new key, and only then removes the plaintext if
 * asked. Verification takes no lock and reads whichever form is installed, preferring the package.
 * Both use verify_package, which takes the digest and size from a header proved by a full read.
 */
#include <sys/stat.h>

#include <cerrno>
#include <tuple>

#include "crypto/package_format.hpp"
#include "operation_locks.hpp"
#include "tavrix/brain/model_manager.hpp"
#include "tavrix/brain/model_package.hpp"
#include "tavrix/brain/secure_wipe.hpp"
#include "vault_install.hpp"

namespace tavrix::brain {
namespace {

constexpr std::string_view kUnsealedLabel = "unsealed_plaintext";

BrainError crypto_error(ModelCryptoError error) {
  return BrainError::crypto(std::move(error));
}

// The header of a package after a full authenticated read with the model's stored key.
BrainResult<EncryptedModelHeader> verify_package(const PlatformKeyStore& key_store,
                                                 std::string_view model_id,
                                                 const std::filesystem::path& package) {
  // A key that cannot be loaded ends the check before the package is read.
  base::SecretBytes key = TAVRIX_TRY_MAP(key_store.load_model_key(model_id), crypto_error);
  return TAVRIX_TRY_MAP(decrypt_package_stream(package, key.view()), crypto_error);
}

bool plaintext_present(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload reports a failed lookup as absent instead of throwing. Links are
  // followed, so a dangling link is absent too.
  return std::filesystem::exists(path, ec);
}

}  // namespace

// Plaintext decides the path taken: if it is present, a new package is made even when one already
// exists; if only a package exists, that package is verified, so repeating a finished seal is
// harmless.
BrainResult<SealReport> ModelManager::seal_model_encrypted(std::string_view model_id,
                                                           RemovePlaintext remove) {
  auto entry = find_entry(model_id);
  if (!entry) return std::unexpected(BrainError::model_not_found(std::string(model_id)));
  const std::filesystem::path plain = plaintext_path(*entry);
  const std::filesystem::path package = package_path(*entry);
  // Taken before looking at the files, so a download or deletion through this manager cannot
  // change what the checks below find.
  OperationLocks::Guard guard = TAVRIX_TRY(locks_->acquire_exclusive(model_id));

  const bool has_plain = plaintext_present(plain);
  if (!has_plain && !detail::entry_exists(package)) {
    return std::unexpected(BrainError::model_not_installed(std::string(model_id)));
  }
  // authenticated can be set up front because every failure below returns an error instead of this
  // report.
  SealReport report{.model_id = std::string(model_id),
                    .package_path = package.string(),
                    .authenticated = true,
                    .plaintext_size = 0,
                    .declared_sha256 = {},
                    .key_backend = std::string(key_store_.configured_label())};
  if (!has_plain) {
    // Sealed already: prove the package and report what it declares.
    EncryptedModelHeader header = TAVRIX_TRY(verify_package(key_store_, model_id, package));
    report.plaintext_size = header.plaintext_size;
    report.declared_sha256 = std::move(header.plaintext_sha256);
    return report;
  }

  // Checked before any key or package is made, so a mismatch leaves the plaintext and any earlier
  // package as they were. An entry without a published digest skips this check.
  if (entry->expected_sha256) {
    std::string actual = TAVRIX_TRY_MAP(compute_sha256_file(plain), crypto_error);
    if (!detail::digest_text_equal(actual, *entry->expected_sha256)) {
      return std::unexpected(crypto_error(
          ModelCryptoError::integrity_mismatch(*entry->expected_sha256, std::move(actual))));
    }
  }
  // Each seal gets its own key, so a key is not reused across models or across repeated seals.
  base::SecretBytes key = TAVRIX_TRY_MAP(detail::new_model_key(), crypto_error);
  detail::SealedInstall installed =
      TAVRIX_TRY_MAP(detail::install_sealed_package(key_store_, plain, package, model_id,
                                                    entry->version, key.view()),
                     crypto_error);
  // The key is no longer needed once the package is installed, and wiping a large file can take
  // long, so it is cleared first.
  key.clear();
  // Reached only after a successful install; any earlier failure keeps the plaintext, which may be
  // the only copy.
  if (remove == RemovePlaintext::Yes) std::ignore = secure_wipe_and_remove(plain);

  report.plaintext_size = installed.header.plaintext_size;
  report.declared_sha256 = std::move(installed.header.plaintext_sha256);
  // Replaces the configured label with the backend that the installation reported for this key.
  report.key_backend = std::move(installed.key_backend);
  return report;
}

BrainResult<IntegrityReport> ModelManager::verify_model_integrity(std::string_view model_id) const {
  auto entry = find_entry(model_id);
  if (!entry) return std::unexpected(BrainError::model_not_found(std::string(model_id)));
  IntegrityReport report{.model_id = std::string(model_id),
                         .encrypted_vault = false,
                         .actual_sha256 = {},
                         .expected_sha256 = entry->expected_sha256,
                         .matches = false,
                         .size_bytes = 0,
                         .key_backend = std::string(kUnsealedLabel)};

  const std::filesystem::path package = package_path(*entry);
  if (detail::entry_exists(package)) {
    // The package digest is the one its header declares, accepted only after the whole package has
    // been decrypted and authenticated. A package that fails returns an error, not a report with
    // matches set to false.
    EncryptedModelHeader header = TAVRIX_TRY(verify_package(key_store_, model_id, package));
    report.encrypted_vault = true;
    report.actual_sha256 = std::move(header.plaintext_sha256);
    report.size_bytes = header.plaintext_size;
    report.key_backend = key_store_.configured_label();
  } else {
    const std::filesystem::path plain = plaintext_path(*entry);
    if (!plaintext_present(plain)) {
      return std::unexpected(BrainError::model_not_installed(std::string(model_id)));
    }
    struct stat st {};
    if (::stat(plain.c_str(), &st) != 0) {
      return std::unexpected(BrainError::io(base::os_error_text(errno)));
    }
    report.size_bytes = static_cast<std::uint64_t>(st.st_size);
    // Plaintext carries no declared digest, so the whole file is hashed.
    report.actual_sha256 = TAVRIX_TRY_MAP(compute_sha256_file(plain), crypto_error);
  }
  // With no published digest there is nothing to contradict, so matches is true; otherwise the two
  // digests must be equal.
  report.matches = !report.expected_sha256 ||
                   detail::digest_text_equal(report.actual_sha256, *report.expected_sha256);
  return report;
}

}  // namespace tavrix::brain
