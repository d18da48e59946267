#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tavrix/base/crypto.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/brain/model_crypto_error.hpp"

namespace tavrix::brain {

// A wrapped model key written beside the model's key file under a temporary name, waiting to
// replace it. Committing renames it into place; dropping it uncommitted wipes it. Move-only.
class StagedModelKey {
 public:
  StagedModelKey(std::filesystem::path temp_path, std::filesystem::path final_path,
                 std::string backend)
      : temp_path_(std::move(temp_path)),
        final_path_(std::move(final_path)),
        backend_(std::move(backend)) {}
  StagedModelKey(StagedModelKey&& other) noexcept;
  StagedModelKey& operator=(StagedModelKey&&) = delete;
  StagedModelKey(const StagedModelKey&) = delete;
  StagedModelKey& operator=(const StagedModelKey&) = delete;
  ~StagedModelKey();

  [[nodiscard]] const std::filesystem::path& temp_path() const { return temp_path_; }
  // The label of the master key the model key is wrapped under.
  [[nodiscard]] const std::string& backend() const { return backend_; }

  // Renames the staged file over the model's key file and flushes the folder. Fails with Io
  // (the staged file is then wiped when this object goes).
  CryptoResult<void> commit();

 private:
  std::filesystem::path temp_path_;  // empty once committed or moved from
  std::filesystem::path final_path_;
  std::string backend_;
};

// The device master key and where it came from.
struct MasterKey {
  base::SecretBytes key;  // 32 bytes, zeroed when dropped
  std::string backend;    // "restricted_local_keystore"
};

// Keeps every model key wrapped under one device master key. This build has no system keychain:
// the master key lives in "master.key" (32 raw bytes, mode 0600) in the keys folder, and each
// model key in "<sanitised id>.key.enc": a 12-byte nonce and the ChaCha20-Poly1305 seal of the
// 32-byte key under the master key, with the model id as associated data (60 bytes, mode 0600).
//
// Nothing is cached: every call reads the master key afresh and zeroes its copies before it
// returns. The keys folder is created by the owner (the model manager), never by the store.
// Thread-safe: the first creation of the master key is serialised inside the process and made
// exclusive on disk, so concurrent first users all end up with the one key that was stored.
class PlatformKeyStore {
 public:
  // The backend label of the key-file route, reported with every key it gives.
  static constexpr std::string_view kLocalKeystoreLabel = "restricted_local_keystore";

  explicit PlatformKeyStore(std::filesystem::path keys_dir) : keys_dir_(std::move(keys_dir)) {}

  [[nodiscard]] const std::filesystem::path& keys_dir() const { return keys_dir_; }
  // The label this store is configured for (the key-file route's).
  [[nodiscard]] std::string_view configured_label() const { return kLocalKeystoreLabel; }

  // Reads "master.key"; when it is missing, creates a new random key and stores it. One of
  // another length is replaced the same way while no wrapped model key exists in the folder;
  // otherwise it is left untouched and the call fails with Keystore (a new master key would make
  // every wrapped key unreadable). Fails with Io (an unreadable key file is not replaced).
  [[nodiscard]] CryptoResult<MasterKey> get_or_create_master_key() const;

  // Wraps the 32-byte `model_key` under the master key and stores it for `model_id`, replacing
  // an earlier key file atomically. Returns the master key's backend label. Errors: the master
  // key's, Aead, Io.
  [[nodiscard]] CryptoResult<std::string> wrap_and_store_model_key(std::string_view model_id,
                                                                   base::ByteView model_key) const;

  // Wraps the 32-byte `model_key` under the master key into a flushed 0600 file beside the
  // model's key file ("<key file>.<random hex>.tmp"), leaving the current key file alone.
  // Errors as wrap_and_store_model_key.
  [[nodiscard]] CryptoResult<StagedModelKey> stage_model_key(std::string_view model_id,
                                                             base::ByteView model_key) const;

  // Unwraps the model key of `model_id`. Errors: Keystore "No sealed encryption key found for
  // model {id}", Io, Keystore "Corrupted wrapped key file" (43 bytes or fewer), the master key's,
  // Aead (wrong master key, or a key file written for another id), Keystore "Invalid unwrapped
  // DEK length". The caller owns the returned key.
  [[nodiscard]] CryptoResult<base::SecretBytes> load_model_key(std::string_view model_id) const;

  // Wipes and removes the model's key file when there is one; never fails.
  void delete_model_key(std::string_view model_id) const;

  // keys folder / "<sanitised id>.key.enc".
  [[nodiscard]] std::filesystem::path model_key_path(std::string_view model_id) const;

 private:
  std::filesystem::path keys_dir_;
};

// The file-name stem of a model's key: ASCII letters, digits and '-' kept, every other character
// (a non-ASCII character counting once) replaced by '_'.
std::string sanitize_key_file_stem(std::string_view model_id);

}  // namespace tavrix::brain
