/*
 * Holds the fixed list of commands the page can call, with the name and parameters of each. A
 * call's name is resolved by find_command, and command_spec gives the entry whose parameters drive
 * the decoding. The table is indexed by the enum's value, a rule checked at compile time.
 * Everything is constant, so lookups need no locking and returned references stay valid for the
 * whole run.
 */
#include "command_table.hpp"

namespace tavrix::desktop {
namespace {

using enum ParamKind;

// The order within each list is the position the command bodies pass to CommandArgs: here 0 is
// sessionId, 1 is input and 2 is speakReply. Reordering a list compiles but makes bodies read the
// wrong argument. The keys must match the page's spelling exactly, case included.
constexpr ParamSpec kSendCommand[] = {{"sessionId", Text}, {"input", Text}, {"speakReply", Flag}};
constexpr ParamSpec kEnabled[] = {{"enabled", Flag}};
constexpr ParamSpec kUpdateMemory[] = {
    {"id", Text}, {"category", Text}, {"tags", Text}, {"content", Text}};
constexpr ParamSpec kPreference[] = {{"preference", Text}};
// A call may omit priority, since decoding fills in an empty optional; sessionId and instruction
// are required.
constexpr ParamSpec kEnqueue[] = {
    {"sessionId", Text}, {"instruction", Text}, {"priority", Priority}};
constexpr ParamSpec kSetPermission[] = {{"scope", Scope}, {"granted", Flag}};
// Shared by list_audit_logs and list_memories, so a change here alters both commands.
constexpr ParamSpec kLimit[] = {{"limit", Count}};
constexpr ParamSpec kSendNote[] = {{"peerId", Text}, {"note", Text}};
constexpr ParamSpec kRunLiveInference[] = {{"runLiveInference", Flag}};
constexpr ParamSpec kMode[] = {{"mode", Mode}};
constexpr ParamSpec kTaskId[] = {{"taskId", Text}};
constexpr ParamSpec kResolve[] = {
    {"sessionId", Text}, {"taskId", Text}, {"approve", Flag}, {"saveTrustRule", Flag}};
// Shared by several model commands; one that needs a further parameter gets its own list, as the
// two below do.
constexpr ParamSpec kModelId[] = {{"modelId", Text}};
constexpr ParamSpec kCancelDownload[] = {{"modelId", Text}, {"wipePartial", Flag}};
constexpr ParamSpec kSeal[] = {{"modelId", Text}, {"removePlaintext", Flag}};
constexpr ParamSpec kSeconds[] = {{"seconds", Count}};
constexpr ParamSpec kWav[] = {{"wavBase64", Text}};
constexpr ParamSpec kText[] = {{"text", Text}};
constexpr ParamSpec kConfig[] = {{"config", VoiceConfig}};
// Same keys as kUpdateMemory without the id, so each position is one lower: category is 0 here and
// 1 there.
constexpr ParamSpec kAddMemory[] = {{"category", Text}, {"tags", Text}, {"content", Text}};
constexpr ParamSpec kId[] = {{"id", Text}};
// The limit is at position 1 here but at 0 in kLimit.
constexpr ParamSpec kHistory[] = {{"sessionId", Text}, {"limit", Count}};

// Commands without arguments.
constexpr std::span<const ParamSpec> none() {
  return {};
}

using C = Command;
// Entries stand in the order of the Command enum, since command_spec uses the enum's value as the
// index. A new command needs its entry at the matching place.
constexpr std::array<CommandSpec, kCommandCount> kTable = {{
    {C::GetSnapshot, "get_snapshot", none()},
    {C::SendCommand, "send_command", kSendCommand},
    {C::InterruptAll, "interrupt_all", none()},
    {C::SetLearningEnabled, "set_learning_enabled", kEnabled},
    {C::UpdateMemory, "update_memory", kUpdateMemory},
    {C::ExportMemoriesJson, "export_memories_json", none()},
    {C::ListLearnedPatterns, "list_learned_patterns", none()},
    {C::ClearAllMemories, "clear_all_memories", none()},
    {C::SetPerformancePreference, "set_performance_preference", kPreference},
    {C::GetPerformancePreference, "get_performance_preference", none()},
    {C::EnqueueBackgroundTask, "enqueue_background_task", kEnqueue},
    {C::ClearHistory, "clear_history", none()},
    {C::ListPermissions, "list_permissions", none()},
    {C::SetPermission, "set_permission", kSetPermission},
    {C::ListTrustRules, "list_trust_rules", none()},
    {C::ListAuditLogs, "list_audit_logs", kLimit},
    {C::ListTasks, "list_tasks", none()},
    {C::P2pSendNote, "p2p_send_note", kSendNote},
    {C::CheckDeviceCompatibility, "check_device_compatibility", kRunLiveInference},
    {C::RequestMacosAccessibility, "request_macos_accessibility", none()},
    {C::SetOperatingMode, "set_operating_mode", kMode},
    {C::CancelTask, "cancel_task", kTaskId},
    {C::ResolveConfirmation, "resolve_confirmation", kResolve},
    {C::StartLocalBrain, "start_local_brain", none()},
    {C::StopLocalBrain, "stop_local_brain", none()},
    {C::ListModels, "list_models", none()},
    {C::SelectModel, "select_model", kModelId},
    {C::DeactivateModel, "deactivate_model", kModelId},
    {C::DownloadModel, "download_model", kModelId},
    {C::PauseDownload, "pause_download", kModelId},
    {C::CancelDownload, "cancel_download", kCancelDownload},
    {C::ListDownloadStatuses, "list_download_statuses", none()},
    {C::SealModelEncrypted, "seal_model_encrypted", kSeal},
    {C::DeleteModel, "delete_model", kModelId},
    {C::CheckModelUpdates, "check_model_updates", kModelId},
    {C::VerifyModelIntegrity, "verify_model_integrity", kModelId},
    {C::GetLegalNotices, "get_legal_notices", none()},
    {C::RecordAndTranscribeMic, "record_and_transcribe_mic", kSeconds},
    {C::TranscribeAudioBase64, "transcribe_audio_base64", kWav},
    {C::ListVoices, "list_voices", none()},
    {C::SpeakText, "speak_text", kText},
    {C::StopSpeaking, "stop_speaking", none()},
    {C::UpdateVoiceConfig, "update_voice_config", kConfig},
    {C::ListMemories, "list_memories", kLimit},
    {C::AddMemory, "add_memory", kAddMemory},
    {C::DeleteMemory, "delete_memory", kId},
    {C::ListHistory, "list_history", kHistory},
}};

// Every name is 10 to 27 bytes long: other lengths are refused without comparing.
constexpr std::size_t kShortestName = 10;
// The bounds come from names in the table: "list_tasks" has 10 bytes and
// "request_macos_accessibility" has 27. A name outside them stops the build until the bound is
// widened; otherwise find_command would refuse it.
constexpr std::size_t kLongestName = 27;

// Checks that entry i carries the command with value i and that its name fits the length bounds.
// Swapping the entries of select_model and deactivate_model, for example, makes it false.
constexpr bool table_in_order() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (static_cast<std::size_t>(kTable[i].command) != i) return false;
    const std::size_t n = kTable[i].name.size();
    if (n < kShortestName || n > kLongestName) return false;
  }
  return true;
}
// Run by the compiler, so a misplaced entry fails the build instead of giving a command another
// one's parameters.
static_assert(table_in_order());

}  // namespace

std::span<const CommandSpec, kCommandCount> command_table() {
  return kTable;
}

// Direct lookup by index, relying on the checked order. A value outside the table makes at() throw
// std::out_of_range.
const CommandSpec& command_spec(Command command) {
  return kTable.at(static_cast<std::size_t>(command));
}

// Exact, case-sensitive match by a scan of the table. An unknown name gives nothing rather than an
// error, leaving the refusal to the caller.
std::optional<Command> find_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return std::nullopt;
  for (const CommandSpec& spec : kTable) {
    if (spec.name == name) return spec.command;
  }
  return std::nullopt;
}

}  // namespace tavrix::desktop
