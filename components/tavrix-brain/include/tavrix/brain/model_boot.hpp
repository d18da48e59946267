#pragma once

// Which language model the inference server runs when nobody has chosen one, the user's start,
// stop, selection and release of models, and the file of the speech model. Each operation takes
// the pieces of the application it works on; the application core wraps them (awaiting its
// state, showing a BrainError behind "Brain error: ").
//
// All of them block (listing, decryption, the server's start) and may run on any worker thread
// at the same time as one another and as chat turns: the selections sit behind the model
// manager's lock, and the engine serialises whole starts and stops.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavrix/brain/brain_error.hpp"
#include "tavrix/brain/hardware_profile.hpp"
#include "tavrix/brain/llama_cpp_engine.hpp"
#include "tavrix/brain/model_catalog.hpp"
#include "tavrix/brain/model_manager.hpp"
#include "tavrix/brain/runtime_status.hpp"

namespace tavrix::brain {

// The id held by the ModelNotInstalled error of a boot that finds no model to run.
inline constexpr std::string_view kNoCompatibleModelText =
    "No compatible DOVRA TAVRIX model found in encrypted vault or local models directory";

// The boot's choice among listed rows (list_model_catalog): of the installed language models
// whose compatibility is not insufficient_ram, in row order, an ultra_compact device takes the one
// with the smallest estimated_ram_mb (the earliest among equals); compact and balanced16_gb take
// "dovra-tavrix-core", else the first; a workstation "dovra-tavrix-advanced", else
// "dovra-tavrix-core", else the first. Nothing when no row is kept.
std::optional<std::string> choose_boot_model(std::span<const ModelCatalogEntry> rows,
                                             DeviceTier tier);

// Chooses the start model by the profile's tier (choose_boot_model over the listing), makes it
// the selected language model, prepares its runtime file and starts the server on it with the
// profile's recommended_threads; answers the status after the start. A model already running
// and healthy keeps its server (the new copy is wiped). Errors: ModelNotInstalled holding
// kNoCompatibleModelText (nothing changed); a preparation or start error, after which the new
// selection stays.
BrainResult<RuntimeStatus> boot_local_brain(ModelManager& models, const HardwareProfile& hardware,
                                            LlamaCppEngine& engine);

// The boot at the application's start, which yields to the user: `selection_seen` is the
// model manager's llm_selection_serial() read when the application was built. When the user
// has selected a language model since (select_model), before or while this boot runs, the boot
// gives way and changes nothing afterwards: it does not replace the selection, starts no server,
// and a start of its own still loading is stopped in favour of the user's (the answer is then
// nothing). Otherwise as boot_local_brain.
BrainResult<std::optional<RuntimeStatus>> boot_local_brain_at_startup(
    ModelManager& models, const HardwareProfile& hardware, LlamaCppEngine& engine,
    std::uint64_t selection_seen);

// The start command: the boot, whose status is the answer.
BrainResult<RuntimeStatus> start_local_brain(ModelManager& models, const HardwareProfile& hardware,
                                             LlamaCppEngine& engine);

// The stop command: stops the server (whatever it runs) and answers the status. The selections
// stay. Never fails.
RuntimeStatus stop_local_brain(LlamaCppEngine& engine);

// Gives the speech recogniser its new model file (the application sets it under the
// recogniser's lock).
using SpeechModelPathSetter = std::function<void(const std::filesystem::path&)>;

// The selection command. The catalogue row `model_id` must be listed installed; else
// ModelNotFound or ModelNotInstalled holding `model_id`, and nothing changes. The selection of
// the row's kind becomes `model_id`. A speech model's file (model_path) then goes to
// `set_speech_model_path` and the inference server is not touched; a language model is prepared
// and started as by the boot (a running healthy one is kept), and a failure of either is
// returned with the new selection kept. Answers the status afterwards.
BrainResult<RuntimeStatus> select_model(ModelManager& models, const HardwareProfile& hardware,
                                        LlamaCppEngine& engine, std::string_view model_id,
                                        const SpeechModelPathSetter& set_speech_model_path);

// The release command: for a catalogue language model the server is stopped, whichever model it
// runs; a speech model or an unknown id changes nothing. The selections stay. Answers the
// status. Never fails.
RuntimeStatus deactivate_model(const ModelManager& models, LlamaCppEngine& engine,
                               std::string_view model_id);

// The file for the speech recogniser: the selected speech model's (model_path) when its package
// or plaintext file exists, else the first speech model's in catalogue order whose package or
// plaintext exists, else nothing. Only tests whether files exist; opens and decrypts nothing.
std::optional<std::filesystem::path> resolve_model_path(const ModelManager& models);

}  // namespace tavrix::brain
