// The core's side of a directive: the speech front of send_command, and the interruption,
// queueing and cancellation of tasks.
#include <string>
#include <utility>
#include <vector>

#include "tavrix/agent/task_json.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/core/command_outcome.hpp"
#include "tavrix/core/tavrix_core.hpp"

namespace tavrix::core {
namespace {

// Spoken when a sleep directive is found; no task runs for that input.
constexpr std::string_view kStandbyText =
    "DOVRA TAVRIX entering standby. Say Zto MCQON PRQYAG whenever you need me.";
constexpr std::string_view kGreetingText =
    "DOVRA TAVRIX online and listening. What would you like handled?";

// What is spoken of a reply: its first two sentence chunks joined by a blank, or the whole reply
// when it has no chunk.
std::string spoken_part(const std::string& reply) {
  // The reply is cut where streaming speech would cut it. With chunks A, B and C, only "A B" is
  // spoken; the full reply stays in the task report.
  const std::vector<std::string> chunks =
      voice::LocalVoiceEngine::split_for_streaming_speech(reply);
  if (chunks.empty()) return reply;
  if (chunks.size() == 1) return chunks[0];
  return chunks[0] + " " + chunks[1];
}

}  // namespace

// Every key is present in every result: a missing task report or speech result is written as null,
// so a reader need not test for the key.
base::OrderedJson serialize_command_outcome(const CommandOutcome& outcome) {
  base::OrderedJson out = base::OrderedJson::object();
  out["transcript_or_input"] = outcome.transcript_or_input;
  out["wake_triggered"] = outcome.wake_triggered;
  out["entered_standby"] = outcome.entered_standby;
  out["active_awake"] = outcome.active_awake;
  out["task_report"] =
      outcome.task_report ? agent::task_report_json(*outcome.task_report) : base::OrderedJson();
  out["spoken_outcome"] = outcome.spoken_outcome
                              ? voice::serialize_speech_result(*outcome.spoken_outcome)
                              : base::OrderedJson();
  return out;
}

std::optional<voice::SpeechResult> TavrixCore::speak_for_request(std::string_view text) const {
  // The configured voice and rate apply; a failure only leaves the outcome without a result.
  auto spoken = voice_->speak(text);
  if (!spoken) return std::nullopt;
  return std::move(*spoken);
}

// Runs one directive through to its outcome. Sleep and wake phrases are handled first and may end
// the request without a task; otherwise the agent runs the command and the reply is optionally
// spoken. Only a failed task makes this an error.
CoreResult<CommandOutcome> TavrixCore::execute_request(std::string_view session_id,
                                                       std::string_view input,
                                                       SpeakReply speak_reply,
                                                       const agent::ChatTokenSink& on_token) const {
  const bool speak = speak_reply == SpeakReply::Yes;
  // Earlier speech is cut off before the input is even analysed, so it does not talk over the new
  // request.
  voice_->stop_current_speech();
  // The recogniser is locked for the phrase analysis alone, not while the task runs, so a long
  // task does not block transcription.
  const ears::WakeSleepAnalysis analysis = ears_->with(
      [&](const ears::WhisperCppEars& ears) { return ears.analyze_wake_and_sleep(input); });

  // Sleep is tested before wake, so input holding both phrases enters standby, with wake_triggered
  // still set in the outcome.
  if (analysis.sleep_directive_detected) {
    awake_->replace(false);
    CommandOutcome outcome{.transcript_or_input = std::string(input),
                           .wake_triggered = analysis.wake_word_detected,
                           .entered_standby = true,
                           .active_awake = false};
    if (speak) outcome.spoken_outcome = speak_for_request(kStandbyText);
    return outcome;
  }
  if (analysis.wake_word_detected) {
    awake_->replace(true);
    // The wake phrase alone, or followed only by blanks, gets the greeting and never reaches the
    // agent.
    if (base::trim(analysis.cleaned_command).empty()) {
      CommandOutcome outcome{.transcript_or_input = std::string(input),
                             .wake_triggered = true,
                             .entered_standby = false,
                             .active_awake = true};
      if (speak) outcome.spoken_outcome = speak_for_request(kGreetingText);
      return outcome;
    }
  }

  // Standby never blocks a directive: without a wake phrase the input runs as typed.
  const std::string command = analysis.wake_word_detected && !analysis.cleaned_command.empty()
                                  ? analysis.cleaned_command
                                  : std::string(base::trim(input));
  // The task gets the mode as it is now; a switch made afterwards does not change the value passed
  // here.
  const base::OperatingMode mode = operating_mode_->get();
  auto report = agent_->execute_task({.session_id = session_id,
                                      .command = command,
                                      .mode = mode,
                                      .priority = agent::TaskPriority::Normal,
                                      .task_id = std::nullopt,
                                      .on_token = on_token,
                                      .cancel = nullptr});
  // A failed task does not undo the wake: awake_ stays true if the phrase was detected above.
  if (!report) return std::unexpected(std::move(report.error()));

  // On this path the outcome carries the command that ran, without the wake phrase, whereas the
  // two early returns carry the raw input.
  CommandOutcome outcome{.transcript_or_input = command,
                         .wake_triggered = analysis.wake_word_detected,
                         .entered_standby = false};
  if (speak && !base::trim(report->assistant_reply).empty()) {
    outcome.spoken_outcome = speak_for_request(spoken_part(report->assistant_reply));
  }
  // Read after the task and the speech, so a standby or wake request handled meanwhile shows in
  // the outcome.
  outcome.active_awake = awake_->get();
  // The report is moved last because the spoken part above is still read from its reply.
  outcome.task_report = std::move(*report);
  return outcome;
}

// Stops the engine and then the voice. Tasks are not cancelled in the agent; cancel_task does that
// for a single id.
void TavrixCore::interrupt_all() const {
  engine_->interrupt();
  voice_->stop_current_speech();
}

// The operating mode is read when the task is queued and handed over with it.
agent::TaskExecutionReport TavrixCore::enqueue_background_task(
    std::string_view session_id, std::string_view instruction,
    std::optional<agent::TaskPriority> priority) const {
  return agent_->enqueue_background_task(session_id, instruction, operating_mode_->get(), priority);
}

// Speech and the engine are stopped before the agent looks for the task, so both are interrupted
// even when cancel_task returns an error.
CoreResult<agent::TaskExecutionReport> TavrixCore::cancel_task(std::string_view task_id) const {
  voice_->stop_current_speech();
  engine_->interrupt();
  auto cancelled = agent_->cancel_task(task_id);
  if (!cancelled) return std::unexpected(std::move(cancelled.error()));
  return std::move(*cancelled);
}

}  // namespace tavrix::core
