/*
 * Builds the core from its settings and stored data, and writes changed voice settings back.
 * Construction opens the guard, memory and node stores, sets up the engines around them, applies
 * the stored mode and voice, and hands the shared parts to the agent. Everything is gathered in
 * Parts first, so a failing step returns its error before any core exists. Node start and the boot
 * audit record come last, on the finished core, and their failures are ignored.
 */
#include "tavrix/core/tavrix_core.hpp"

#include "tavrix/base/files.hpp"
#include "tavrix/brain/model_boot.hpp"
#include "tavrix/brain/server_record.hpp"
#include "tavrix/connect/identity_file.hpp"
#include "tavrix/ears/audio_input.hpp"

namespace tavrix::core {

namespace {

namespace fs = std::filesystem;

// What the construction assembles before the core exists.
using LeaseCell = base::Guarded<std::optional<brain::DecryptedRuntimeLease>>;

// Opens the guard store, with its master key and default permissions in place before anyone else
// can use it. The data folder is made first, since the store and key files live in it; that
// failure is reported as a guard error, as this is the first step to need the folder.
CoreResult<std::shared_ptr<guard::TavrixGuard>> open_guard(const CoreConfig& config) {
  if (auto made = base::create_dirs(config.data_dir); !made) {
    return std::unexpected(guard::GuardError::from_io(made.error()));
  }
  auto guard =
      TAVRIX_TRY(guard::TavrixGuard::open(config.data_dir / guard::TavrixGuard::kStoreFileName,
                                          config.data_dir / guard::TavrixGuard::kKeyFileName));
  TAVRIX_TRY(guard->ensure_master_key());
  TAVRIX_TRY(guard->seed_default_permissions());
  return guard;
}

// Makes the data folder again rather than relying on open_guard, so it also works by itself and
// reports a failure as a memory error. The key and the default preferences are ensured before the
// store is shared, because the construction reads preferences from it later.
CoreResult<std::shared_ptr<memory::TavrixMemory>> open_memory(const CoreConfig& config) {
  if (auto made = base::create_dirs(config.data_dir); !made) {
    return std::unexpected(memory::MemoryError::io(made.error().message()));
  }
  auto opened = TAVRIX_TRY(memory::TavrixMemory::open(
      config.data_dir / memory::kMemoryDbFileName, config.data_dir / memory::kMemoryKeyFileName));
  auto memory = std::make_shared<memory::TavrixMemory>(std::move(opened));
  TAVRIX_TRY(memory->ensure_key());
  TAVRIX_TRY(memory->seed_default_preferences());
  return memory;
}

// Loads this device's identity, or creates it on the first run, and wraps it in a node that is not
// yet started.
CoreResult<std::shared_ptr<connect::TavrixConnectNode>> open_node(const CoreConfig& config) {
  if (auto made = base::create_dirs(config.data_dir); !made) {
    // An operating system error number is passed on when there is one, so the message gets the
    // usual form; 0 means there is none and the text is used instead.
    const int code = made.error().sys_errno();
    return std::unexpected(code != 0 ? connect::ConnectNodeError::io(code)
                                     : connect::ConnectNodeError::io(made.error().message()));
  }
  auto keypair =
      TAVRIX_TRY(connect::load_or_create_identity(config.data_dir / connect::kIdentityFileName));
  return std::make_shared<connect::TavrixConnectNode>(std::move(keypair));
}

// The stored operating mode: exactly "online" or "p2p", anything else offline.
base::OperatingMode mode_from_preference(const std::optional<std::string>& stored) {
  // An empty optional equals neither text, so a missing preference ends as Offline. The match is
  // exact: "Online" and " p2p" are offline too.
  if (stored == "online") return base::OperatingMode::Online;
  if (stored == "p2p") return base::OperatingMode::P2P;
  return base::OperatingMode::Offline;
}

// The stored voice settings over the engine's defaults. voice_enabled is read only when a
// preferred voice is stored; the rate is never stored.
CoreResult<void> apply_stored_voice(const memory::TavrixMemory& memory,
                                    voice::LocalVoiceEngine& voice) {
  const std::optional<std::string> preferred = TAVRIX_TRY(memory.get_preference("preferred_voice"));
  // An empty string still counts as a stored voice; only a missing preference leaves the engine's
  // settings untouched.
  if (!preferred) return {};
  voice::VoiceConfig config = voice.get_config();
  config.selected_voice = *preferred;
  const std::optional<std::string> enabled = TAVRIX_TRY(memory.get_preference("voice_enabled"));
  // Only the exact text "false" switches the voice off: "False", "no" and "" all switch it on.
  // With no stored value the engine's own setting stays.
  if (enabled) config.enabled = *enabled != "false";
  voice.set_config(std::move(config));
  return {};
}

}  // namespace

// Holds the parts while they are being built, so that every step that can fail runs before a
// TavrixCore is created. The constructor then takes them all over in one move.
struct TavrixCore::Parts {
  CoreConfig config;
  std::shared_ptr<guard::TavrixGuard> guard;
  std::shared_ptr<memory::TavrixMemory> memory;
  std::shared_ptr<brain::ModelManager> models;
  std::shared_ptr<brain::LlamaCppEngine> engine;
  std::shared_ptr<base::Guarded<ears::WhisperCppEars>> ears;
  std::shared_ptr<voice::LocalVoiceEngine> voice;
  std::shared_ptr<hands::DeviceHands> hands;
  std::shared_ptr<web::WebResearchEngine> web;
  std::shared_ptr<connect::TavrixConnectNode> connect;
  std::shared_ptr<agent::TavrixAgent> agent;
  brain::HardwareProfile hardware;
  base::OperatingMode mode = base::OperatingMode::Offline;
};

// Takes ownership of finished parts and does no fallible set-up of its own. Three cells are made
// fresh here: an empty runtime lease, the operating mode from the parts, and an awake flag that is
// true at each start, since standby is not stored.
TavrixCore::TavrixCore(Parts parts)
    : config_(std::move(parts.config)),
      guard_(std::move(parts.guard)),
      memory_(std::move(parts.memory)),
      models_(std::move(parts.models)),
      engine_(std::move(parts.engine)),
      ears_(std::move(parts.ears)),
      voice_(std::move(parts.voice)),
      hands_(std::move(parts.hands)),
      web_(std::move(parts.web)),
      connect_(std::move(parts.connect)),
      agent_(std::move(parts.agent)),
      hardware_(std::move(parts.hardware)),
      runtime_lease_(std::make_shared<LeaseCell>()),
      operating_mode_(std::make_shared<base::Guarded<base::OperatingMode>>(parts.mode)),
      awake_(std::make_shared<base::Guarded<bool>>(true)) {}

// Builds a complete core or returns the error of the first step that failed. Files made by earlier
// steps stay on disk, and a later attempt opens them again. The order matters: stores come before
// the settings read from them, and leftover clean-up comes before the engine.
CoreResult<std::shared_ptr<TavrixCore>> TavrixCore::init_runtime_state(CoreConfig config) {
  Parts parts;
  parts.hardware = brain::HardwareProfile::detect();
  parts.guard = TAVRIX_TRY(open_guard(config));
  parts.memory = TAVRIX_TRY(open_memory(config));

  // The model library makes its folders (failures ignored) and wipes what an earlier run left in
  // the runtime folder before anything can prepare a model. An inference server that an abruptly
  // ended run left behind goes first, so it neither reads a copy being wiped nor holds the port.
  brain::ModelManagerOptions model_options;
  if (config.test_seam) model_options.catalog = config.test_seam->catalog;
  parts.models = std::make_shared<brain::ModelManager>(config.models_dir, model_options);
  // The same path goes to the clean-up here and to the engine below, so the server this run
  // records can be found by the next one.
  const fs::path server_record = config.models_dir / brain::kServerRecordFileName;
  (void)brain::end_leftover_server(server_record,
                                   brain::LlamaCppEngine::server_program(config.binaries_dir));
  parts.models->cleanup_stale_runtime_files();
  // The user's audio that a killed run left in the temporary folder.
  (void)ears::remove_orphaned_temp_wavs();

  // The engine runs with the settings calibrated from this machine's memory and cores.
  parts.engine = std::make_shared<brain::LlamaCppEngine>(
      config.binaries_dir, config.runtime_port, parts.hardware.inference_config,
      brain::LlamaCppEngineOptions{
          .key_backend = std::string(parts.models->key_store().configured_label()),
          .probes = {},
          .server_record = server_record});

  // The installed speech model, else models/whisper/ggml-tiny.en.bin whether or not it exists.
  parts.ears =
      std::make_shared<base::Guarded<ears::WhisperCppEars>>(ears::WhisperCppEars::for_folders(
          config.binaries_dir, config.models_dir, brain::resolve_model_path(*parts.models),
          config.mac_helper_path,
          config.test_seam ? config.test_seam->ears_options : ears::EarsOptions{}));

  fs::path voice_program(voice::kDefaultVoiceProgram);
  if (config.test_seam && config.test_seam->voice_program) {
    voice_program = *config.test_seam->voice_program;
  }
  parts.voice = std::make_shared<voice::LocalVoiceEngine>(voice_program);

  // DeviceHands makes the output folder itself and ignores a failure.
  parts.hands = std::make_shared<hands::DeviceHands>(config.output_dir, config.mac_helper_path);

  web::WebResearchOptions web_options;
  if (config.test_seam && config.test_seam->web_search_endpoint) {
    web_options.search_endpoint = *config.test_seam->web_search_endpoint;
  }
  parts.web = std::make_shared<web::WebResearchEngine>(web_options);

  // This comes before the agent, which shares this node instead of loading an identity of its own.
  parts.connect = TAVRIX_TRY(open_node(config));

  // A missing preference means offline, but a failure to read it aborts the construction.
  parts.mode = mode_from_preference(TAVRIX_TRY(parts.memory->get_preference("operating_mode")));
  TAVRIX_TRY(apply_stored_voice(*parts.memory, *parts.voice));

  // The agent is built after the parts it needs and shares them with the core, so both see the
  // same memory, models and node.
  parts.agent =
      std::make_shared<agent::TavrixAgent>(parts.guard, parts.memory, parts.engine, parts.models,
                                           parts.hands, parts.web, parts.connect, parts.hardware);

  // The settings are moved only now, because the steps above still read them; from here on they
  // are reached through the core.
  parts.config = std::move(config);
  auto core = std::shared_ptr<TavrixCore>(new TavrixCore(std::move(parts)));

  const base::OperatingMode mode = core->operating_mode_->get();
  // A failed start is ignored: the core is still returned, in p2p mode with its node stopped.
  if (mode == base::OperatingMode::P2P) {
    // A node started here gets no p2p_sync grant (the mode switch grants it).
    (void)core->connect_->start_connect_node(core->config_.connect_port);
  }
  // Written at the end, so a construction that failed earlier leaves no boot record.
  const base::Json details = {{"mode", base::operating_mode_name(mode)},
                              {"tier", brain::device_tier_name(core->hardware_.recommended_tier)}};
  (void)core->guard_->record_audit("tavrix-core", "boot", guard::PermissionScope::AppLaunch,
                                   guard::RiskLevel::SafeLocal, "ok", details);
  return core;
}

// A refusal is the value false, not an error; an error means the request itself failed and carries
// only its detail text.
std::expected<bool, std::string> TavrixCore::request_macos_accessibility() const {
  auto trusted = hands_->request_accessibility();
  if (!trusted) return std::unexpected(trusted.error().detail());
  return *trusted;
}

// Stores the settings before applying them, so a failed write leaves the running voice as it was.
// The two writes are separate: if the second fails, the first stays stored. The rate reaches the
// running engine only, so after a restart the engine's default rate applies again.
CoreResult<void> TavrixCore::update_voice_config(const voice::VoiceConfig& config) const {
  TAVRIX_TRY(memory_->set_preference("voice_enabled", config.enabled ? "true" : "false"));
  TAVRIX_TRY(memory_->set_preference("preferred_voice", config.selected_voice));
  voice_->set_config(config);
  return {};
}

}  // namespace tavrix::core
