// The guard's commands and the core's own (notes to peers among them): thin calls on the built
// core.
#include "command_answers.hpp"
#include "command_groups.hpp"
#include "tavrix/agent/task_json.hpp"
#include "tavrix/connect/connect_status.hpp"
#include "tavrix/ears/records.hpp"
#include "tavrix/guard/guard_commands.hpp"
#include "tavrix/voice/voice_records.hpp"

namespace tavrix::desktop {
namespace {

// The error is moved out whole, because core_rejection chooses the text to show; the transcription
// and snapshot helpers below pass on the error's message() directly.
CommandAnswer guard_answer(guard::GuardResult<base::OrderedJson> result) {
  if (!result) return core_rejection(std::move(result.error()));
  return answer(*result);
}

CommandAnswer transcription_answer(core::CoreResult<ears::TranscriptionResult> result) {
  if (!result) return std::unexpected(result.error().message());
  return answer(ears::serialize_transcription_result(*result));
}

CommandAnswer snapshot_answer(core::CoreResult<core::CoreSnapshot> snapshot) {
  if (!snapshot) return std::unexpected(snapshot.error().message());
  return answer(core::serialize_core_snapshot(*snapshot));
}

}  // namespace

CommandAnswer run_core_command(Command command, const CommandArgs& args, core::TavrixCore& core) {
  // Dereferenced before the switch, so core.guard() must not be null even for a command that makes
  // no use of the guard.
  const guard::TavrixGuard& guard = *core.guard();
  switch (command) {
    case Command::GetSnapshot:
      return snapshot_answer(core.build_snapshot());
    case Command::SetOperatingMode:
      // The mode change gives back a snapshot, so its answer has the same form as that of
      // GetSnapshot.
      return snapshot_answer(core.set_operating_mode(args.mode(0)));
    case Command::GetLegalNotices:
      return answer(core.legal_and_third_party_notices());
    case Command::UpdateVoiceConfig: {
      auto updated = core.update_voice_config(args.voice_config(0));
      if (!updated) return std::unexpected(updated.error().message());
      // Success has no value to report, so the call resolves with JSON null, as StopSpeaking does.
      return answer(base::OrderedJson(nullptr));
    }
    case Command::RecordAndTranscribeMic:
      return transcription_answer(core.record_and_transcribe_mic(args.count(0)));
    case Command::TranscribeAudioBase64:
      return transcription_answer(core.transcribe_audio_base64(args.text(0)));
    case Command::ListVoices:
      // The voice list comes back as a plain list, not as a result that can hold an error, so
      // there is no rejection branch; ListTasks works the same way.
      return answer(json_array(core.voice()->list_say_voices(), voice::serialize_voice_option));
    case Command::SpeakText: {
      // The configured voice and rate; a failure shows the voice engine's own text.
      auto spoken = core.voice()->speak(args.text(0));
      if (!spoken) return own_rejection(spoken.error());
      return answer(voice::serialize_speech_result(*spoken));
    }
    case Command::StopSpeaking:
      core.voice()->stop_current_speech();
      return answer(base::OrderedJson(nullptr));
    case Command::ListTasks:
      return answer(json_array(core.agent()->list_tasks(), agent::task_report_json));
    case Command::RequestMacosAccessibility: {
      // No helper: false, nothing started. A helper that cannot be started rejects with the
      // system's own text.
      auto trusted = core.request_macos_accessibility();
      // This error is passed on as it is, where the core's other errors go through message().
      if (!trusted) return std::unexpected(trusted.error());
      // A false value still resolves the call; only a missing value rejects it.
      return answer(base::OrderedJson(*trusted));
    }
    case Command::P2pSendNote: {
      auto sent = core.send_note(args.text(0), args.text(1));
      if (!sent) return std::unexpected(sent.error().message());
      return answer(connect::serialize_message_envelope(*sent));
    }
    case Command::ListPermissions:
      return guard_answer(guard::list_permissions_command(guard));
    case Command::SetPermission:
      // The index is the argument's position among all of the command's arguments, not among those
      // of its kind: the scope is at 0, so the flag is at 1. Reordering the parameters in the
      // command table means changing these numbers too.
      return guard_answer(guard::set_permission_command(guard, args.scope(0), args.flag(1)));
    case Command::ListTrustRules:
      return guard_answer(guard::list_trust_rules_command(guard));
    case Command::ListAuditLogs:
      return guard_answer(guard::list_audit_logs_command(guard, args.count(0)));
    // A command of another group ends here as a rejection, not an exception. A command newly
    // routed to this function needs its own case, or its callers get this text.
    default:
      return std::unexpected(std::string("not a core command"));
  }
}

}  // namespace tavrix::desktop
