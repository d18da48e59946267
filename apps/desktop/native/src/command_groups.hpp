#pragma once

// The command bodies, by owner. Each runs on the caller's thread with decoded arguments and the
// built core, and answers as run_command_body says.

#include "command_args.hpp"
#include "command_table.hpp"
#include "dispatcher.hpp"
#include "events.hpp"
#include "tavrix/core/tavrix_core.hpp"
#include "tavrix/memory/tavrix_memory.hpp"

namespace tavrix::desktop {

// set_learning_enabled, update_memory, export_memories_json, list_learned_patterns,
// clear_all_memories, clear_history, list_memories, add_memory, delete_memory, list_history: one
// store call each; a store error rejects with "Memory error: {}", except clear_history, which
// shows the store's own text.
CommandAnswer run_memory_command(Command command, const CommandArgs& args,
                                 const memory::TavrixMemory& store);

// The model library and the local brain: list_models, download_model (progress to `events`),
// pause_download, cancel_download, list_download_statuses, seal_model_encrypted, delete_model,
// check_model_updates, verify_model_integrity, check_device_compatibility, start_local_brain,
// stop_local_brain, select_model, deactivate_model, set_performance_preference,
// get_performance_preference.
CommandAnswer run_model_command(Command command, const CommandArgs& args, core::TavrixCore& core,
                                EventSink& events);

// The guard's four commands and the core's own: get_snapshot, set_operating_mode,
// get_legal_notices, update_voice_config, list_tasks, request_macos_accessibility, and the speech
// commands record_and_transcribe_mic, transcribe_audio_base64 (the core error's text on failure),
// list_voices, speak_text (the voice engine's own text on failure) and stop_speaking.
CommandAnswer run_core_command(Command command, const CommandArgs& args, core::TavrixCore& core);

// send_command (the request road; every chat token to `events` before the answer),
// interrupt_all, enqueue_background_task and cancel_task (the core error's text on failure), and
// resolve_confirmation (the agent error's own text on failure).
CommandAnswer run_task_command(Command command, const CommandArgs& args, core::TavrixCore& core,
                               EventSink& events);

}  // namespace tavrix::desktop
