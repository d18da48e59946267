#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/base/json.hpp"
#include "tavrix/base/operating_mode.hpp"
#include "tavrix/brain/brain_error.hpp"
#include "tavrix/brain/download_coordinator.hpp"
#include "tavrix/brain/hardware_profile.hpp"
#include "tavrix/brain/key_store.hpp"
#include "tavrix/brain/model_catalog.hpp"
#include "tavrix/brain/runtime_lease.hpp"

namespace tavrix::brain {

// What sealing wrote (or found, for a model sealed already).
struct SealReport {
  std::string model_id;
  std::string package_path;
  bool authenticated = true;  // a report exists only after a full authenticated read
  std::uint64_t plaintext_size = 0;
  std::string declared_sha256;
  std::string key_backend;

  bool operator==(const SealReport&) const = default;
};

// How a model's content compares with the catalogue digest.
struct IntegrityReport {
  std::string model_id;
  bool encrypted_vault = false;
  std::string actual_sha256;
  std::optional<std::string> expected_sha256;
  bool matches = false;
  std::uint64_t size_bytes = 0;
  std::string key_backend;  // "unsealed_plaintext" for a plain file

  bool operator==(const IntegrityReport&) const = default;
};

// What the model hub reports against the local copy.
struct ModelUpdateStatus {
  std::string model_id;
  std::optional<std::uint64_t> remote_size_bytes;
  std::uint64_t local_size_bytes = 0;
  bool update_available = false;
  std::string status;

  bool operator==(const ModelUpdateStatus&) const = default;
};

// The JSON objects of the three reports, keys in declaration order.
base::OrderedJson serialize_seal_report(const SealReport& report);
base::OrderedJson serialize_integrity_report(const IntegrityReport& report);
base::OrderedJson serialize_model_update_status(const ModelUpdateStatus& status);

// The file the runtime is to load, and the lease that wipes it when it is a fresh decrypted copy
// (none for a plaintext model, which is used in place).
struct RuntimeModel {
  std::filesystem::path path;
  std::optional<DecryptedRuntimeLease> lease;
};

// Transfer progress of a download: bytes in the partial file, and the expected total.
using DownloadProgressCallback =
    std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

// Whether the caller's operating mode lets the download job reach the network.
enum class NetworkAccess { Blocked, Allowed };

enum class RemovePlaintext { No, Yes };
enum class WipePartial { No, Yes };

// Time limits of the model library's HTTP requests; tests shorten them.
struct ModelHttpTimeouts {
  std::chrono::milliseconds download_connect{30'000};
  // Longest wait for the next bytes of a download's response.
  std::chrono::milliseconds download_read{90'000};
  // One download request from its start until its body has been read.
  std::chrono::milliseconds download_total{3'600'000};
  std::chrono::milliseconds update_check{15'000};
};

struct ModelManagerOptions {
  // Where the catalogue comes from; empty means the built-in one with default settings.
  ModelCatalogSource catalog;
  ModelHttpTimeouts timeouts;
};

// The model library: the catalogue, the models folder with its vault, key and runtime folders,
// the key store, the download coordinator and the two selected model ids.
//
// Layout under models_dir: llm/ and whisper/ (plaintext weights and partial downloads), tts/,
// vault/ (packages "<id>-<version>.tvm"), vault/keys/ (the key store) and runtime/ (decrypted
// copies). A model's package, whenever anything exists at its path, is the model's file and its
// plaintext is not looked at.
//
// Thread-safe: every operation may run on any thread at the same time as the others. Seal,
// download and delete of one model exclude each other: a seal or delete while a download of the
// model runs fails with DownloadInProgress; otherwise the later one waits. Operations block on
// file and network I/O; run them on worker threads.
class ModelManager {
 public:
  // Derives the folders, creates the missing ones (failures ignored: later operations report
  // their own) and selects "dovra-tavrix-core" and "dovra-tavrix-ears-lite". Never fails. The
  // owner calls cleanup_stale_runtime_files() right after, before anything prepares a model.
  explicit ModelManager(std::filesystem::path models_dir, ModelManagerOptions options = {});
  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;
  ~ModelManager();

  [[nodiscard]] const std::filesystem::path& models_dir() const { return models_dir_; }
  [[nodiscard]] const std::filesystem::path& vault_dir() const { return vault_dir_; }
  [[nodiscard]] const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  [[nodiscard]] const PlatformKeyStore& key_store() const { return key_store_; }
  [[nodiscard]] DownloadCoordinator& downloads() { return downloads_; }
  [[nodiscard]] const DownloadCoordinator& downloads() const { return downloads_; }

  // The selected language and speech model ids (copies).
  [[nodiscard]] std::string active_llm_model() const;
  [[nodiscard]] std::string active_whisper_model() const;
  void set_active_llm_model(std::string id);
  void set_active_whisper_model(std::string id);
  // Counts the changes of the language-model selection (0 at construction).
  [[nodiscard]] std::uint64_t llm_selection_serial() const;
  // Replaces the language-model selection only when nothing changed it since
  // llm_selection_serial() answered `seen`; answers the new serial, or nothing (and changes
  // nothing) when another change came first.
  std::optional<std::uint64_t> set_active_llm_model_if_unchanged(std::string id,
                                                                 std::uint64_t seen);

  // A new copy of the catalogue, rows in their fixed order.
  [[nodiscard]] std::vector<ModelCatalogEntry> catalog_definitions() const;
  // The row with exactly this id.
  [[nodiscard]] std::optional<ModelCatalogEntry> find_entry(std::string_view model_id) const;

  // models_dir/llm/<filename> or models_dir/whisper/<filename> by kind; need not exist.
  [[nodiscard]] std::filesystem::path plaintext_path(const ModelCatalogEntry& entry) const;
  // vault_dir/<package_filename>.
  [[nodiscard]] std::filesystem::path package_path(const ModelCatalogEntry& entry) const;
  // The package path when anything is there (any kind, any size), else the plaintext path.
  [[nodiscard]] std::filesystem::path model_path(const ModelCatalogEntry& entry) const;
  // The plaintext path with its last extension replaced by "download.tmp".
  [[nodiscard]] std::filesystem::path partial_download_path(const ModelCatalogEntry& entry) const;

  // Wipes every regular file in the runtime folder (copies left by an earlier run) and removes
  // the leftovers of interrupted writers: temporary packages in the vault folder and temporary
  // key files in the keys folder. Links are never followed, a runtime folder that is a link is
  // left alone, and every failure is ignored.
  void cleanup_stale_runtime_files() const;

  // The file a runtime is to load: a package is decrypted into a fresh 0600 copy
  // runtime_dir/<id>-<uuid>.runtime owned by the returned lease; a model with only plaintext
  // weights gives that file and no lease. Errors: ModelNotFound, ModelNotInstalled, Crypto (key
  // or decryption; no copy is left behind).
  [[nodiscard]] BrainResult<RuntimeModel> prepare_runtime_model(std::string_view model_id) const;

  // Seals the model's plaintext into its package under a new model key (both written under
  // temporary names, the package verified, then both renamed into place: on failure an earlier
  // package and key stay usable). A model whose plaintext is gone but whose package exists is
  // verified instead and nothing is written. With RemovePlaintext::Yes the plaintext is wiped
  // after success. Errors: ModelNotFound, ModelNotInstalled, Crypto (digest differs from the
  // catalogue's: nothing written), DownloadInProgress.
  [[nodiscard]] BrainResult<SealReport> seal_model_encrypted(std::string_view model_id,
                                                             RemovePlaintext remove);

  // Compares the model's content with the catalogue digest, through the package when there is
  // one (a full authenticated read), else by hashing the plaintext. Never modifies a file.
  // Errors: ModelNotFound, ModelNotInstalled, Crypto (a package that fails its checks), Io.
  [[nodiscard]] BrainResult<IntegrityReport> verify_model_integrity(
      std::string_view model_id) const;

  // The catalogue rows with this device's facts filled in: presence and size of the package or
  // plaintext, storage text, the selected flags, memory fit and recommendation. Never fails.
  [[nodiscard]] std::vector<ModelCatalogEntry> list_model_catalog(
      const HardwareProfile& hardware) const;

  // Downloads the model into the partial file (resuming it with a Range request), checks its
  // digest, and seals it into the vault under a new key; returns the package path. An installed
  // model (package present, key loadable) returns at once. Progress goes to `progress` (at most
  // every 120 ms while streaming) and each step to the download coordinator. Errors:
  // OfflineBlocked, ModelNotFound, Io, DownloadInProgress, Http, DownloadPaused,
  // DownloadCancelled, Crypto.
  [[nodiscard]] BrainResult<std::filesystem::path> run_model_download(
      std::string_view model_id, NetworkAccess network, const DownloadProgressCallback& progress);

  // run_model_download with the network allowed unless `mode` is offline.
  [[nodiscard]] BrainResult<std::filesystem::path> download_model(
      std::string_view model_id, base::OperatingMode mode,
      const DownloadProgressCallback& progress);

  // Asks the model's running download to pause (it keeps its partial file) and marks its status.
  void pause_download(std::string_view model_id);
  // Asks the model's running download to stop and marks its status; with WipePartial::Yes also
  // removes a catalogue model's partial file. Never fails.
  void cancel_download(std::string_view model_id, WipePartial wipe);

  // Removes the package (plain removal) with its wrapped key, wipes the plaintext and removes a
  // partial download. Returns whether a package or plaintext was there. Errors: ModelNotFound,
  // Io (the package could not be removed: nothing else is touched), DownloadInProgress.
  [[nodiscard]] BrainResult<bool> delete_model(std::string_view model_id);

  // Asks the model hub (one HEAD request, `mode` must not be offline) for the size of the
  // published file and compares it with the local copy's. Errors: OfflineBlocked, ModelNotFound,
  // Http (transport failure, time-out, or a final status of 400 to 599).
  [[nodiscard]] BrainResult<ModelUpdateStatus> check_model_updates(std::string_view model_id,
                                                                   base::OperatingMode mode) const;

 private:
  class OperationLocks;
  class DownloadJobRun;

  std::filesystem::path models_dir_;
  std::filesystem::path vault_dir_;
  std::filesystem::path runtime_dir_;
  PlatformKeyStore key_store_;
  DownloadCoordinator downloads_;
  ModelCatalogSource catalog_;
  ModelHttpTimeouts timeouts_;
  std::unique_ptr<OperationLocks> locks_;

  mutable std::mutex active_mutex_;  // guards the two selected ids and the serial
  std::string active_llm_model_;
  std::string active_whisper_model_;
  std::uint64_t llm_selection_serial_ = 0;
};

}  // namespace tavrix::brain
