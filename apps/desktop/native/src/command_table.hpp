#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tavrix::desktop {

// The commands of the command bridge, in their fixed order: the value is the command's position
// in the table (0 to 46).
enum class Command : std::uint8_t {
  GetSnapshot,
  SendCommand,
  InterruptAll,
  SetLearningEnabled,
  UpdateMemory,
  ExportMemoriesJson,
  ListLearnedPatterns,
  ClearAllMemories,
  SetPerformancePreference,
  GetPerformancePreference,
  EnqueueBackgroundTask,
  ClearHistory,
  ListPermissions,
  SetPermission,
  ListTrustRules,
  ListAuditLogs,
  ListTasks,
  P2pSendNote,
  CheckDeviceCompatibility,
  RequestMacosAccessibility,
  SetOperatingMode,
  CancelTask,
  ResolveConfirmation,
  StartLocalBrain,
  StopLocalBrain,
  ListModels,
  SelectModel,
  DeactivateModel,
  DownloadModel,
  PauseDownload,
  CancelDownload,
  ListDownloadStatuses,
  SealModelEncrypted,
  DeleteModel,
  CheckModelUpdates,
  VerifyModelIntegrity,
  GetLegalNotices,
  RecordAndTranscribeMic,
  TranscribeAudioBase64,
  ListVoices,
  SpeakText,
  StopSpeaking,
  UpdateVoiceConfig,
  ListMemories,
  AddMemory,
  DeleteMemory,
  ListHistory,
};

inline constexpr std::size_t kCommandCount = 47;

// How an argument's JSON value is read; no conversion is made between kinds.
enum class ParamKind {
  Text,         // a JSON string, unchanged
  Flag,         // true or false
  Count,        // a non-negative integer that fits in 64 bits
  Mode,         // an operating mode by name
  Scope,        // a permission scope by its wire name
  Priority,     // a task priority by name; the one optional argument (absent or null: none)
  VoiceConfig,  // the voice settings record
};

struct ParamSpec {
  std::string_view key;  // lower camel case, as the page sends it
  ParamKind kind;
};

struct CommandSpec {
  Command command;
  std::string_view name;
  std::span<const ParamSpec> params;  // in decoding order
};

// The whole table, in command order. Static data; any thread.
std::span<const CommandSpec, kCommandCount> command_table();
const CommandSpec& command_spec(Command command);

// The command with exactly this name (bytes, case and length must match; no normalisation).
std::optional<Command> find_command(std::string_view name);

}  // namespace tavrix::desktop
