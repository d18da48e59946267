/*
 * Routes a decoded command to the group that owns it: memory, model, task or core. It does no work
 * of its own; the group's answer or rejection is returned unchanged.
 */
#include "command_bodies.hpp"

#include "command_groups.hpp"

namespace tavrix::desktop {

CommandAnswer run_command_body(Command command, const CommandArgs& args, core::TavrixCore& core,
                               EventSink& events) {
  switch (command) {
    case Command::SetLearningEnabled:
    case Command::UpdateMemory:
    case Command::ExportMemoriesJson:
    case Command::ListLearnedPatterns:
    case Command::ClearAllMemories:
    case Command::ClearHistory:
    case Command::ListMemories:
    case Command::AddMemory:
    case Command::DeleteMemory:
    case Command::ListHistory:
      // Memory commands get only the store, not the whole core, so they can't reach other
      // components through their parameters.
      return run_memory_command(command, args, *core.memory());
    case Command::ListModels:
    case Command::DownloadModel:
    case Command::PauseDownload:
    case Command::CancelDownload:
    case Command::ListDownloadStatuses:
    case Command::SealModelEncrypted:
    case Command::DeleteModel:
    case Command::CheckModelUpdates:
    case Command::VerifyModelIntegrity:
    case Command::CheckDeviceCompatibility:
    case Command::StartLocalBrain:
    case Command::StopLocalBrain:
    case Command::SelectModel:
    case Command::DeactivateModel:
    case Command::SetPerformancePreference:
    case Command::GetPerformancePreference:
      return run_model_command(command, args, core, events);
    case Command::SendCommand:
    case Command::InterruptAll:
    case Command::EnqueueBackgroundTask:
    case Command::CancelTask:
    case Command::ResolveConfirmation:
      return run_task_command(command, args, core, events);
    // Everything not listed above goes to the core group, among them the permission, voice and
    // snapshot commands. Because of this default the compiler does not warn about a new Command
    // without a case: it lands here until it is added to a group.
    default:
      return run_core_command(command, args, core);
  }
}

}  // namespace tavrix::desktop
