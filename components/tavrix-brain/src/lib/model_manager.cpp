/*
 * Maps catalog entries to files under one models folder and reports what is on disk for each. An
 * entry can have a sealed package in the vault and a plaintext file beside it; path lookup and the
 * catalog listing both let the package win. The two active model ids are shared state behind
 * active_mutex_, and each change of the LLM id also raises a serial, so a slow caller can tell
 * that the choice moved meanwhile. Catalog data comes from the catalog_ callback on each lookup
 * and is not cached.
 */
#include "tavrix/brain/model_manager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tuple>

#include "operation_locks.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/brain/secure_wipe.hpp"

namespace tavrix::brain {
namespace {

constexpr std::string_view kDefaultLlm = "dovra-tavrix-core";
constexpr std::string_view kDefaultWhisper = "dovra-tavrix-ears-lite";
// A file must hold more than this to count as an installed model.
constexpr std::uint64_t kMinModelBytes = 1024;

// Which entries of a folder a clean-up removes, and how.
enum class Removal { Wipe, Unlink };

// Visits the regular files of `dir` (never through a link, the folder itself included) whose
// names `select` picks, and removes each; every failure is ignored.
template <typename Select>
void remove_regular_files(const std::filesystem::path& dir, Select select, Removal how) {
  // O_NOFOLLOW refuses a folder that is itself a link. The open descriptor then pins the folder,
  // so the later checks and removals stay in it even if the path is renamed or swapped.
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return;
  base::UniqueFd dir_fd(raw);
  // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate and
  // dir_fd stays usable for the removals.
  int listing_fd = ::dup(dir_fd.get());
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  // Names are collected first and removed after the listing is closed, because readdir gives no
  // firm promise about entries that change during a scan.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // The link itself is examined, so a link to a regular file fails S_ISREG and is left alone.
    if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && select(std::string_view(name))) names.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    if (how == Removal::Wipe) {
      std::ignore = secure_wipe_and_remove_at(dir_fd.get(), name);
    } else {
      ::unlinkat(dir_fd.get(), name.c_str(), 0);
    }
  }
}

// Temporary names of the writers that replace files by rename: "<name>.<hex>.tmp",
// "<name>.tvm.tmp" and ".<name>.tmp-<hex>".
bool is_temporary_name(std::string_view name) {
  // "a.3f.tmp" matches by its ending and ".a.tmp-3f" by the inner mark; "a.tvm" matches neither.
  return name.ends_with(".tmp") || name.find(".tmp-") != std::string_view::npos;
}

// The size of a regular file of more than 1024 bytes at `path` (links followed).
std::optional<std::uint64_t> model_file_size(const std::filesystem::path& path, bool* exists) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (exists != nullptr) *exists = false;
    return std::nullopt;
  }
  if (exists != nullptr) *exists = true;
  // The two results differ for small files: 1024 bytes sets *exists to true but returns no size,
  // while 1025 bytes returns 1025.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) <= kMinModelBytes) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// The later paths are built from the member models_dir_, since the parameter has been moved from;
// models_dir_ must therefore stay declared before them in the class.
ModelManager::ModelManager(std::filesystem::path models_dir, ModelManagerOptions options)
    : models_dir_(std::move(models_dir)),
      vault_dir_(models_dir_ / "vault"),
      runtime_dir_(models_dir_ / "runtime"),
      key_store_(vault_dir_ / "keys"),
      catalog_(std::move(options.catalog)),
      timeouts_(options.timeouts),
      locks_(std::make_unique<OperationLocks>()),
      active_llm_model_(kDefaultLlm),
      active_whisper_model_(kDefaultWhisper) {
  if (!catalog_) catalog_ = [] { return builtin_model_catalog(); };
  // Key material and decrypted copies live in folders only the owner may enter.
  for (const auto& [dir, mode] : {std::pair{models_dir_ / "llm", 0777},
                                  {models_dir_ / "whisper", 0777},
                                  {models_dir_ / "tts", 0777},
                                  {vault_dir_, 0777},
                                  {key_store_.keys_dir(), 0700},
                                  {runtime_dir_, 0700}}) {
    // A folder that cannot be created does not stop construction; the operations that need it meet
    // the error later.
    std::ignore = base::create_dirs(dir, static_cast<mode_t>(mode));
  }
}

// Defined here because destroying the unique_ptr needs the complete OperationLocks type.
ModelManager::~ModelManager() = default;

std::string ModelManager::active_llm_model() const {
  std::lock_guard lock(active_mutex_);
  return active_llm_model_;
}

std::string ModelManager::active_whisper_model() const {
  std::lock_guard lock(active_mutex_);
  return active_whisper_model_;
}

void ModelManager::set_active_llm_model(std::string id) {
  std::lock_guard lock(active_mutex_);
  active_llm_model_ = std::move(id);
  // The serial rises even when the same id is set again, so an explicit choice always outdates an
  // earlier reading.
  ++llm_selection_serial_;
}

std::uint64_t ModelManager::llm_selection_serial() const {
  std::lock_guard lock(active_mutex_);
  return llm_selection_serial_;
}

// Compares and sets under one lock. If a caller read serial 4 and another choice made it 5,
// passing 4 returns nullopt and changes nothing; passing 5 stores the id and returns 6.
std::optional<std::uint64_t> ModelManager::set_active_llm_model_if_unchanged(std::string id,
                                                                             std::uint64_t seen) {
  std::lock_guard lock(active_mutex_);
  if (llm_selection_serial_ != seen) return std::nullopt;
  active_llm_model_ = std::move(id);
  return ++llm_selection_serial_;
}

void ModelManager::set_active_whisper_model(std::string id) {
  std::lock_guard lock(active_mutex_);
  active_whisper_model_ = std::move(id);
}

std::vector<ModelCatalogEntry> ModelManager::catalog_definitions() const {
  return catalog_();
}

std::optional<ModelCatalogEntry> ModelManager::find_entry(std::string_view model_id) const {
  for (ModelCatalogEntry& entry : catalog_()) {
    // The loop keeps the returned catalog alive and nobody else uses it, so the first match can be
    // moved out instead of copied.
    if (entry.id == model_id) return std::move(entry);
  }
  return std::nullopt;
}

std::filesystem::path ModelManager::plaintext_path(const ModelCatalogEntry& entry) const {
  return models_dir_ / (entry.kind == ModelKind::Whisper ? "whisper" : "llm") / entry.filename;
}

std::filesystem::path ModelManager::package_path(const ModelCatalogEntry& entry) const {
  return vault_dir_ / entry.package_filename;
}

std::filesystem::path ModelManager::model_path(const ModelCatalogEntry& entry) const {
  std::filesystem::path package = package_path(entry);
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as a package; a failed
  // lookup falls back to the plaintext path.
  if (std::filesystem::exists(std::filesystem::symlink_status(package, ec))) return package;
  return plaintext_path(entry);
}

std::filesystem::path ModelManager::partial_download_path(const ModelCatalogEntry& entry) const {
  // Only the last extension is replaced: "a.bin" becomes "a.download.tmp" in the same folder.
  // delete_model relies on this name to remove a partial file.
  return plaintext_path(entry).replace_extension("download.tmp");
}

// Takes no model lock and picks files by folder and name alone, so it must not run while a seal or
// download is writing or a decrypted copy is in use.
void ModelManager::cleanup_stale_runtime_files() const {
  remove_regular_files(
      runtime_dir_, [](std::string_view) { return true; }, Removal::Wipe);
  // A killed seal or download leaves its temporary package (ciphertext) and key files behind.
  remove_regular_files(vault_dir_, is_temporary_name, Removal::Unlink);
  // Key temporaries may hold key material, so they are wiped rather than just unlinked.
  remove_regular_files(key_store_.keys_dir(), is_temporary_name, Removal::Wipe);
}

std::vector<ModelCatalogEntry> ModelManager::list_model_catalog(
    const HardwareProfile& hardware) const {
  // Copying both ids first lets every row compare against the same values without holding the
  // mutex during file checks.
  const std::string llm = active_llm_model();
  const std::string whisper = active_whisper_model();
  const std::string label = "Encrypted Vault (" + std::string(key_store_.configured_label()) + ")";

  std::vector<ModelCatalogEntry> rows = catalog_definitions();
  for (ModelCatalogEntry& row : rows) {
    bool package_exists = false;
    if (auto size = model_file_size(package_path(row), &package_exists)) {
      row.installed = true;
      row.encrypted_vault = true;
      row.actual_size_bytes = *size;
      row.storage_status = label;
    } else if (!package_exists) {
      // Reached only when no package exists. A 500-byte package yields no size but does exist, so
      // the row keeps its catalog values and the plaintext is not considered.
      if (auto plain = model_file_size(plaintext_path(row), nullptr)) {
        row.installed = true;
        row.encrypted_vault = false;
        row.actual_size_bytes = *plain;
        row.storage_status = "Local Unsealed Weights (Seal Recommended)";
      }
    }
    // Each kind has its own selection, so a whisper row is never compared with the LLM id.
    row.active = row.id == (row.kind == ModelKind::Whisper ? whisper : llm);
    row.compatibility = compatibility_for_memory(hardware.total_ram_mb, row.estimated_ram_mb);
    row.recommended = is_recommended_for_hw(row, hardware);
  }
  return rows;
}

// Keys appear in the output in the order they are assigned here, as in the two serializers below.
base::OrderedJson serialize_seal_report(const SealReport& report) {
  base::OrderedJson doc;
  doc["model_id"] = report.model_id;
  doc["package_path"] = report.package_path;
  doc["authenticated"] = report.authenticated;
  doc["plaintext_size"] = report.plaintext_size;
  doc["declared_sha256"] = report.declared_sha256;
  doc["key_backend"] = report.key_backend;
  return doc;
}

base::OrderedJson serialize_integrity_report(const IntegrityReport& report) {
  base::OrderedJson doc;
  doc["model_id"] = report.model_id;
  doc["encrypted_vault"] = report.encrypted_vault;
  doc["actual_sha256"] = report.actual_sha256;
  doc["expected_sha256"] = base::json_optional(report.expected_sha256);
  doc["matches"] = report.matches;
  doc["size_bytes"] = report.size_bytes;
  doc["key_backend"] = report.key_backend;
  return doc;
}

base::OrderedJson serialize_model_update_status(const ModelUpdateStatus& status) {
  base::OrderedJson doc;
  doc["model_id"] = status.model_id;
  doc["remote_size_bytes"] = base::json_optional(status.remote_size_bytes);
  doc["local_size_bytes"] = status.local_size_bytes;
  doc["update_available"] = status.update_available;
  doc["status"] = status.status;
  return doc;
}

}  // namespace tavrix::brain
