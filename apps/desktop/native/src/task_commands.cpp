// The commands of the request road and the task view: send_command, interrupt_all,
// enqueue_background_task, cancel_task and resolve_confirmation.
#include "command_answers.hpp"
#include "command_groups.hpp"
#include "tavrix/agent/task_json.hpp"
#include "tavrix/core/command_outcome.hpp"

namespace tavrix::desktop {

CommandAnswer run_task_command(Command command, const CommandArgs& args, core::TavrixCore& core,
                               EventSink& events) {
  switch (command) {
    case Command::SendCommand: {
      // Each piece is handed to the listeners before the call answers, in order.
      const agent::ChatTokenSink on_token = [&events](std::string_view piece) {
        emit_chat_token(events, piece);
      };
      const core::SpeakReply speak = args.flag(2) ? core::SpeakReply::Yes : core::SpeakReply::No;
      return answer_or_core_error(core.execute_request(args.text(0), args.text(1), speak, on_token),
                                  core::serialize_command_outcome);
    }
    case Command::InterruptAll:
      core.interrupt_all();
      return answer(base::OrderedJson(true));
    case Command::EnqueueBackgroundTask:
      return answer(agent::task_report_json(
          core.enqueue_background_task(args.text(0), args.text(1), args.priority(2))));
    case Command::CancelTask:
      return answer_or_core_error(core.cancel_task(args.text(0)), agent::task_report_json);
    case Command::ResolveConfirmation: {
      const auto answer_given =
          args.flag(2) ? agent::ConfirmationAnswer::Approve : agent::ConfirmationAnswer::Reject;
      const auto trust =
          args.flag(3) ? agent::TrustRuleChoice::Save : agent::TrustRuleChoice::DontSave;
      auto settled =
          core.agent()->resolve_confirmation(args.text(0), args.text(1), answer_given, trust);
      // The agent's own text, not wrapped in the core's "Agent error: ".
      if (!settled) return own_rejection(settled.error());
      return answer(agent::task_report_json(*settled));
    }
    default:
      return std::unexpected(std::string("not a task command"));
  }
}

}  // namespace tavrix::desktop
