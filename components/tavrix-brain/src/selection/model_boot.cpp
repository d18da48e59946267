/*
 * Chooses a language model, prepares its file and runs the server on it, at startup or when the
 * user selects one. Both boot functions list the catalogue, pick a row by device tier, record the
 * selection and then start the server; a model picked by id takes the same last two steps. The
 * startup boot also watches the selection serial and gives way to a choice made by the user.
 * Speech models never touch the server: for them only the selection and the path change.
 */
#include "tavrix/brain/model_boot.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "tavrix/brain/model_router.hpp"

namespace tavrix::brain {
namespace {

// Prepares the model's runtime file and runs the server on it; where no server can be used (the
// socket lookup is unavailable), fails at once, before decrypting anything.
BrainResult<void> prepare_and_start(const ModelManager& models, const HardwareProfile& hardware,
                                    LlamaCppEngine& engine, const std::string& model_id,
                                    const StartWanted& still_wanted = {}) {
  if (auto usable = engine.check_socket_lookup(); !usable) return usable;
  auto prepared = models.prepare_runtime_model(model_id);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  // The lease on the prepared file is handed on to the engine, so this function keeps no hold on
  // it. An empty still_wanted sets no condition on the start.
  return engine.start_runtime_server(model_id, prepared->path, hardware.recommended_threads,
                                     std::move(prepared->lease), still_wanted);
}

// Does not follow links, so a dangling one counts as present; a path that cannot be examined
// counts as absent.
bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Whether a package or plaintext file of the row is there (existence only).
bool has_model_file(const ModelManager& models, const ModelCatalogEntry& row) {
  return present(models.package_path(row)) || present(models.plaintext_path(row));
}

}  // namespace

// Works on installed language models that are not rated InsufficientRam, and gives nullopt when
// none is left. The row order matters, because the first row kept is the fallback where a
// preferred id is missing.
std::optional<std::string> choose_boot_model(std::span<const ModelCatalogEntry> rows,
                                             DeviceTier tier) {
  std::vector<const ModelCatalogEntry*> kept;
  for (const ModelCatalogEntry& row : rows) {
    if (row.kind == ModelKind::Llm && row.installed &&
        row.compatibility != CompatibilityLevel::InsufficientRam) {
      kept.push_back(&row);
    }
  }
  if (kept.empty()) return std::nullopt;
  const auto kept_id = [&kept](std::string_view id) -> std::optional<std::string> {
    for (const ModelCatalogEntry* row : kept) {
      if (row->id == id) return row->id;
    }
    return std::nullopt;
  };
  switch (tier) {
    // The smallest estimate wins, and among equal ones the first row. The list is not empty here,
    // so the iterator can be dereferenced.
    case DeviceTier::UltraCompact:
      return (*std::ranges::min_element(
                  kept, {}, [](const ModelCatalogEntry* row) { return row->estimated_ram_mb; }))
          ->id;
    case DeviceTier::Compact:
    case DeviceTier::Balanced16GB:
      return kept_id(kCoreModelId).value_or(kept.front()->id);
    case DeviceTier::Workstation:
      // Tries the advanced model, then the core model, then the first row kept, which can be any
      // other language model.
      if (auto advanced = kept_id(kAdvancedModelId)) return advanced;
      return kept_id(kCoreModelId).value_or(kept.front()->id);
  }
  return kept.front()->id;
}

BrainResult<RuntimeStatus> boot_local_brain(ModelManager& models, const HardwareProfile& hardware,
                                            LlamaCppEngine& engine) {
  const std::vector<ModelCatalogEntry> rows = models.list_model_catalog(hardware);
  const std::optional<std::string> chosen = choose_boot_model(rows, hardware.recommended_tier);
  if (!chosen) {
    return std::unexpected(BrainError::model_not_installed(std::string(kNoCompatibleModelText)));
  }
  // The selection is recorded before the start and is not taken back if the start fails.
  models.set_active_llm_model(*chosen);
  if (auto started = prepare_and_start(models, hardware, engine, *chosen); !started) {
    return std::unexpected(std::move(started).error());
  }
  return engine.runtime_status();
}

// Has three results: a status when the server started, an empty optional when a choice by the user
// took precedence, and an error when no model suits or the start failed. Callers must not treat
// the empty one as a failure.
BrainResult<std::optional<RuntimeStatus>> boot_local_brain_at_startup(
    ModelManager& models, const HardwareProfile& hardware, LlamaCppEngine& engine,
    std::uint64_t selection_seen) {
  const std::vector<ModelCatalogEntry> rows = models.list_model_catalog(hardware);
  const std::optional<std::string> chosen = choose_boot_model(rows, hardware.recommended_tier);
  if (!chosen) {
    return std::unexpected(BrainError::model_not_installed(std::string(kNoCompatibleModelText)));
  }
  // The selection is written only if the serial is still the one the caller saw. The serial
  // returned marks this boot's own selection: if it is 5, still_wanted holds just as long as the
  // manager reports 5.
  const std::optional<std::uint64_t> own =
      models.set_active_llm_model_if_unchanged(*chosen, selection_seen);
  if (!own) return std::nullopt;  // the user chose first
  // Asked by the engine under its start lock: a selection after this boot's own makes it give
  // way, also while its server is still loading.
  const StartWanted still_wanted = [&models, serial = *own] {
    return models.llm_selection_serial() == serial;
  };
  if (auto started = prepare_and_start(models, hardware, engine, *chosen, still_wanted); !started) {
    // Asked again after a failure, because giving way also comes back as a failed start. Once the
    // user has chosen, the error of this boot no longer matters to anyone.
    if (!still_wanted()) return std::nullopt;
    return std::unexpected(std::move(started).error());
  }
  return engine.runtime_status();
}

BrainResult<RuntimeStatus> start_local_brain(ModelManager& models, const HardwareProfile& hardware,
                                             LlamaCppEngine& engine) {
  return boot_local_brain(models, hardware, engine);
}

RuntimeStatus stop_local_brain(LlamaCppEngine& engine) {
  engine.stop_runtime_server();
  return engine.runtime_status();
}

// An unknown id and a model that is not installed fail before anything changes, so the earlier
// selection and the running server are kept.
BrainResult<RuntimeStatus> select_model(ModelManager& models, const HardwareProfile& hardware,
                                        LlamaCppEngine& engine, std::string_view model_id,
                                        const SpeechModelPathSetter& set_speech_model_path) {
  const std::vector<ModelCatalogEntry> rows = models.list_model_catalog(hardware);
  const auto row = std::ranges::find(rows, model_id, &ModelCatalogEntry::id);
  if (row == rows.end()) {
    return std::unexpected(BrainError::model_not_found(std::string(model_id)));
  }
  if (!row->installed) {
    return std::unexpected(BrainError::model_not_installed(std::string(model_id)));
  }
  if (row->kind == ModelKind::Whisper) {
    models.set_active_whisper_model(row->id);
    // The setter is optional. The new path is passed on at once and the language model server
    // keeps running.
    if (set_speech_model_path) set_speech_model_path(models.model_path(*row));
    return engine.runtime_status();
  }
  models.set_active_llm_model(row->id);
  if (auto started = prepare_and_start(models, hardware, engine, row->id); !started) {
    return std::unexpected(std::move(started).error());
  }
  return engine.runtime_status();
}

RuntimeStatus deactivate_model(const ModelManager& models, LlamaCppEngine& engine,
                               std::string_view model_id) {
  const auto row = models.find_entry(model_id);
  // An unknown id or a speech model changes nothing, and the caller just gets the current status.
  if (row && row->kind == ModelKind::Llm) engine.stop_runtime_server();
  return engine.runtime_status();
}

// Finds the file for speech recognition in two passes: first the selected model, then the first
// speech model in definition order that has a file. It looks for the files themselves and not at
// the installed flag of a row.
std::optional<std::filesystem::path> resolve_model_path(const ModelManager& models) {
  const std::string selected = models.active_whisper_model();
  const std::vector<ModelCatalogEntry> rows = models.catalog_definitions();
  for (const ModelCatalogEntry& row : rows) {
    if (row.kind == ModelKind::Whisper && row.id == selected && has_model_file(models, row)) {
      return models.model_path(row);
    }
  }
  for (const ModelCatalogEntry& row : rows) {
    if (row.kind == ModelKind::Whisper && has_model_file(models, row)) {
      return models.model_path(row);
    }
  }
  return std::nullopt;
}

}  // namespace tavrix::brain
