#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/agent/tavrix_agent.hpp"
#include "tavrix/base/guarded.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/operating_mode.hpp"
#include "tavrix/brain/hardware_profile.hpp"
#include "tavrix/brain/llama_cpp_engine.hpp"
#include "tavrix/brain/model_manager.hpp"
#include "tavrix/brain/runtime_lease.hpp"
#include "tavrix/connect/tavrix_connect_node.hpp"
#include "tavrix/core/command_outcome.hpp"
#include "tavrix/core/core_config.hpp"
#include "tavrix/core/core_error.hpp"
#include "tavrix/core/core_snapshot.hpp"
#include "tavrix/ears/whisper_cpp_ears.hpp"
#include "tavrix/guard/tavrix_guard.hpp"
#include "tavrix/hands/device_hands.hpp"
#include "tavrix/memory/tavrix_memory.hpp"
#include "tavrix/voice/local_voice_engine.hpp"
#include "tavrix/web/web_research_engine.hpp"

namespace tavrix::core {

// Whether a request's reply (or its standby or wake notice) is spoken.
enum class SpeakReply {
  No,
  Yes,
};

// The one shared state of the running application: the configuration, one instance of every
// engine, the hardware profile and three pieces of live state (the active decrypted model, the
// operating mode, the awake flag). Built once per process by init_runtime_state on the first
// command (through AppState::ensure_runtime_state) and shared by std::shared_ptr until the
// process ends. Nothing in it is ever replaced: later changes happen inside the guarded cells
// and the engines' own locks.
//
// Thread-safe. The recogniser's lock may be held across blocking work (a transcription, a
// snapshot); the mode, awake and lease cells only for a copy or a swap. Every operation blocks
// its caller; run them on worker threads.
class TavrixCore {
 public:
  // The construction, in its fixed order: hardware profile; guard store, key and default
  // permissions; memory store, key and default preferences; the model library (folders, runtime
  // clean-up); the inference engine with the profile's inference settings; the speech model and
  // recogniser; the voice engine; device actions (the output folder); web research; the peer
  // identity and node; the stored mode and voice settings; the agent (restoring checkpoints);
  // in p2p mode a start of the node (its failure ignored); a boot audit record (its failure
  // ignored). Fails with Guard, Memory or Connect as the step that failed; everything built so
  // far is released, nothing made on disk is removed, so a later attempt reuses it.
  static CoreResult<std::shared_ptr<TavrixCore>> init_runtime_state(CoreConfig config);

  TavrixCore(const TavrixCore&) = delete;
  TavrixCore& operator=(const TavrixCore&) = delete;

  [[nodiscard]] const CoreConfig& config() const { return config_; }
  [[nodiscard]] const std::shared_ptr<guard::TavrixGuard>& guard() const { return guard_; }
  [[nodiscard]] const std::shared_ptr<memory::TavrixMemory>& memory() const { return memory_; }
  [[nodiscard]] const std::shared_ptr<brain::ModelManager>& models() const { return models_; }
  [[nodiscard]] const std::shared_ptr<brain::LlamaCppEngine>& engine() const { return engine_; }
  // The speech recogniser behind its lock (held across transcriptions and snapshots).
  [[nodiscard]] const std::shared_ptr<base::Guarded<ears::WhisperCppEars>>& ears() const {
    return ears_;
  }
  [[nodiscard]] const std::shared_ptr<voice::LocalVoiceEngine>& voice() const { return voice_; }
  [[nodiscard]] const std::shared_ptr<hands::DeviceHands>& hands() const { return hands_; }
  [[nodiscard]] const std::shared_ptr<web::WebResearchEngine>& web() const { return web_; }
  [[nodiscard]] const std::shared_ptr<connect::TavrixConnectNode>& connect() const {
    return connect_;
  }
  [[nodiscard]] const std::shared_ptr<agent::TavrixAgent>& agent() const { return agent_; }
  [[nodiscard]] const brain::HardwareProfile& hardware() const { return hardware_; }
  // The decrypted runtime model the core holds, if any (empty after construction).
  [[nodiscard]] const std::shared_ptr<base::Guarded<std::optional<brain::DecryptedRuntimeLease>>>&
  runtime_lease() const {
    return runtime_lease_;
  }
  [[nodiscard]] const std::shared_ptr<base::Guarded<base::OperatingMode>>& operating_mode() const {
    return operating_mode_;
  }
  [[nodiscard]] const std::shared_ptr<base::Guarded<bool>>& awake() const { return awake_; }

  // The status of the whole system, gathered afresh: mode, awake flag, the audit chain's
  // verification, the constants and the hardware profile, the inference server's status, then,
  // holding the recogniser's lock, the recogniser's status, the voice settings, the memory
  // statistics, the companion link's status and the operating system's capabilities. Fails with
  // Guard when the audit log cannot be read (a broken chain is a result, not a failure) and with
  // Memory when the statistics cannot be read; nothing after a failure is consulted.
  [[nodiscard]] CoreResult<CoreSnapshot> build_snapshot() const;

  // Switches the operating mode: stores it in the core, writes the preference operating_mode,
  // then in p2p grants the p2p_sync scope and starts the node, otherwise stops the node; writes
  // the "set_operating_mode" audit record and returns a fresh snapshot. Grant, start and audit
  // failures are ignored. A failed preference write returns Memory with the mode already
  // switched in memory, and (leaving p2p) the node stopped. Switches run one at a time, so two
  // at once can never leave the node running in another mode than p2p.
  CoreResult<CoreSnapshot> set_operating_mode(base::OperatingMode mode);

  // The p2p_send_note command: sends {"note","timestamp"} (compact, the note unchanged, the
  // time now) to the peer as an envelope of kind "sync_note", whatever the operating mode, and
  // returns the queued envelope. Fails with Connect as send_direct_payload does. May wait while
  // the node's command queue is full.
  CoreResult<connect::P2PMessageEnvelope> send_note(std::string_view peer_id,
                                                    std::string_view note) const;

  // Writes voice_enabled ("true"/"false") and preferred_voice, then hands the whole
  // configuration to the voice engine. Fails with Memory: after a failed first write nothing has
  // changed, after a failed second write voice_enabled has.
  CoreResult<void> update_voice_config(const voice::VoiceConfig& config) const;

  // One transcription of `wav` with a runtime copy of the selected speech model: the copy is
  // prepared first (a sealed model is decrypted into the runtime folder, a plaintext one is used
  // in place), then, holding the recogniser's lock for the whole run, the recogniser is pointed
  // at it, transcribes, and is pointed back at the installed model (left on the copy when none
  // is installed); last the copy is wiped, whatever the transcription's outcome. Fails with
  // Brain when the model cannot be prepared (the recogniser untouched, nothing to wipe) and with
  // Ears when the transcription fails. Blocks while it waits for the lock and the transcriber.
  [[nodiscard]] CoreResult<ears::TranscriptionResult> transcribe_with_model_lease(
      const std::filesystem::path& wav) const;

  // The longest microphone recording, in seconds.
  static constexpr std::uint64_t kLongestMicSeconds = 15;

  // Records the microphone for `seconds` (0 counts as 1, more than kLongestMicSeconds as that)
  // into the process's "tavrix_mic_{pid}.wav" in the temporary folder, through the helper program
  // and holding the recogniser's lock only for the capture, then transcribes it with
  // transcribe_with_model_lease and removes it. A failed capture fails with Ears, decrypts
  // nothing and leaves the file as the helper left it. One request at a time holds the file,
  // from the capture to its removal; others wait.
  [[nodiscard]] CoreResult<ears::TranscriptionResult> record_and_transcribe_mic(
      std::uint64_t seconds) const;

  // Writes uploaded audio (Base64, possibly a data URL: write_wav_from_base64) to the process's
  // "tavrix_audio_{pid}.wav" in the temporary folder, transcribes it with
  // transcribe_with_model_lease and removes it. A payload that is too large or not strict Base64
  // fails with Ears before anything is written or decrypted. One request at a time holds the
  // file, from writing to its removal; others wait.
  [[nodiscard]] CoreResult<ears::TranscriptionResult> transcribe_audio_base64(
      std::string_view wav_base64) const;

  // The send_command road after the core exists. Stops any speech, asks the recogniser (under
  // its lock) for the wake and sleep phrases, then: a sleep phrase puts the assistant in standby
  // (tested first, so it wins over a wake phrase); a bare wake phrase wakes it; each answers at
  // once, speaking a short notice when asked. Otherwise the command text (what followed the
  // wake phrase, else the input trimmed; standby blocks nothing) runs through
  // TavrixAgent::execute_task at normal priority with `on_token` as the window's token sink, and
  // the reply's first two sentence chunks are spoken when asked and the reply is not blank.
  // Speech uses the configured voice and rate; its failure leaves spoken_outcome empty. Fails
  // with Agent when the request fails. No lock is held across the request or the speech.
  // Blocks for the whole request; any worker thread.
  [[nodiscard]] CoreResult<CommandOutcome> execute_request(
      std::string_view session_id, std::string_view input, SpeakReply speak_reply,
      const agent::ChatTokenSink& on_token) const;

  // Sets the inference engine's interrupt flag (a streamed answer ends with the text so far),
  // then stops any speech. Never fails.
  void interrupt_all() const;

  // Queues `instruction` as a background task in the current operating mode
  // (TavrixAgent::enqueue_background_task) and returns its queued report at once.
  agent::TaskExecutionReport enqueue_background_task(
      std::string_view session_id, std::string_view instruction,
      std::optional<agent::TaskPriority> priority) const;

  // Stops any speech and sets the interrupt flag, then cancels the task
  // (TavrixAgent::cancel_task). Fails with Agent "Task not found: {}" for an unknown id, after
  // the speech and the interrupt.
  [[nodiscard]] CoreResult<agent::TaskExecutionReport> cancel_task(std::string_view task_id) const;

  // The request_macos_accessibility command: runs tavrix-mac-helper request-accessibility when
  // the configuration names a helper that exists and answers whether it printed "true" (its
  // exit status is not consulted); false, starting nothing, without one. Fails with the
  // system's own text when the helper cannot be started. Blocks until the helper exits.
  [[nodiscard]] std::expected<bool, std::string> request_macos_accessibility() const;

  // The product's legal notices and the provenance of every catalogue model, as a free-form
  // JSON object (keys in ascending byte order at every level). Never fails.
  [[nodiscard]] base::Json legal_and_third_party_notices() const;

 private:
  struct Parts;
  explicit TavrixCore(Parts parts);

  // Speaks `text` for a request; none when the voice engine fails.
  std::optional<voice::SpeechResult> speak_for_request(std::string_view text) const;

  const CoreConfig config_;
  const std::shared_ptr<guard::TavrixGuard> guard_;
  const std::shared_ptr<memory::TavrixMemory> memory_;
  const std::shared_ptr<brain::ModelManager> models_;
  const std::shared_ptr<brain::LlamaCppEngine> engine_;
  const std::shared_ptr<base::Guarded<ears::WhisperCppEars>> ears_;
  const std::shared_ptr<voice::LocalVoiceEngine> voice_;
  const std::shared_ptr<hands::DeviceHands> hands_;
  const std::shared_ptr<web::WebResearchEngine> web_;
  const std::shared_ptr<connect::TavrixConnectNode> connect_;
  const std::shared_ptr<agent::TavrixAgent> agent_;
  const brain::HardwareProfile hardware_;
  const std::shared_ptr<base::Guarded<std::optional<brain::DecryptedRuntimeLease>>> runtime_lease_;
  const std::shared_ptr<base::Guarded<base::OperatingMode>> operating_mode_;
  const std::shared_ptr<base::Guarded<bool>> awake_;
  // Held for a whole mode switch (its mode, preference, node and audit steps).
  std::mutex mode_switch_mutex_;
};

}  // namespace tavrix::core
