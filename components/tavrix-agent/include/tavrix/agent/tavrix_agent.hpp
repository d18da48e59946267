#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tavrix/agent/agent_error.hpp"
#include "tavrix/agent/chat_turn.hpp"
#include "tavrix/agent/plan_steps.hpp"
#include "tavrix/agent/research_context.hpp"
#include "tavrix/agent/task_model.hpp"
#include "tavrix/agent/tool_ports.hpp"
#include "tavrix/base/guarded.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/operating_mode.hpp"
#include "tavrix/brain/hardware_profile.hpp"
#include "tavrix/brain/llama_cpp_engine.hpp"
#include "tavrix/brain/model_manager.hpp"
#include "tavrix/brain/safe_response_cache.hpp"
#include "tavrix/connect/tavrix_connect_node.hpp"
#include "tavrix/guard/tavrix_guard.hpp"
#include "tavrix/hands/device_hands.hpp"
#include "tavrix/memory/tavrix_memory.hpp"
#include "tavrix/web/web_research_engine.hpp"

namespace tavrix::agent {

// Every task the agent knows in this process, by task id.
using TaskMap = std::unordered_map<std::string, TaskExecutionReport>;
// A background task's cancel flag: false when queued, true once the task is cancelled.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using CancelFlags = std::unordered_map<std::string, CancelFlag>;
// The duplicate-guard keys of the requests running now.
using InFlightRequests = std::unordered_set<std::string>;

// The reply given to a task found planned or running after a restart ({} is its instruction).
inline constexpr std::string_view kRecoveredTaskReply =
    "Recovered interrupted task after restart: '{}'. You can re-run or cancel it anytime.";
// What a checkpoint says of a step from the moment it starts on the user's approval until its
// outcome is stored (status recovered, not verified): a restart that finds the step so shows it as
// interrupted, never as one still to approve or to run.
inline constexpr std::string_view kStepStartedSummary =
    "Started before the restart; it may have run. Its outcome was not saved.";
// Appended, after two line feeds, to the reply of a task restored with such a step ({} is its
// tool), so that the recovered reply's invitation to re-run is not taken blindly.
inline constexpr std::string_view kStepMayHaveRunNote =
    "Note: '{}' had started and may have run; nothing after its start was saved. Check its "
    "result before you run this task again.";
// Appended, after two line feeds, to the reply of a task whose filed state the store could not
// take; removed once a later retry has stored it.
inline constexpr std::string_view kUnsavedStateNote =
    "Note: the saved state of this task is out of date (the store could not take it), so after a "
    "restart it may show an earlier state.";

class TaskRunners;

// One directive for TavrixAgent::execute_task. The views must stay valid for the call.
struct TaskRequest {
  std::string_view session_id{};
  std::string_view command{};  // as given; the task runs it trimmed of white space
  base::OperatingMode mode = base::OperatingMode::Offline;
  TaskPriority priority = TaskPriority::Normal;
  std::optional<std::string> task_id{};  // none: a new UUID v4
  ChatTokenSink on_token{};              // the window's token events; empty for a queued task
  CancelFlag cancel{};                   // a queued task's flag; the step loop stops once it is set
};

// Whether the step loop's first step runs without asking the guard (the user just approved it).
enum class FirstStep {
  Judged,
  Approved,
};

// The user's answer to a step held for confirmation.
enum class ConfirmationAnswer {
  Approve,
  Reject,
};

// Whether an approval should also trust similar steps from now on.
enum class TrustRuleChoice {
  DontSave,
  Save,
};

// The agent engine: shared handles to the engines a request needs, its own copy of the hardware
// profile, the reply cache of the chat turn and the three pieces of task state (the task map,
// the cancel flags and the requests in flight).
//
// Built once by the core and shared through std::shared_ptr. Thread-safe: the handles and the
// profile never change; each state cell is its own lock, which its users may hold across a
// blocking wait. Whoever holds two takes cancel_flags before tasks (cancellation and the start of
// an approved run, so that a cancel either finds the run's flag or the run finds the task
// cancelled); a task's checkpoint is written or deleted under the tasks lock whenever a change of
// its filed state goes with it, so the map and the store never disagree about a cancel. When the
// store refuses the checkpoint of a filed state, the task is remembered as unsaved (its reply
// ends with kUnsavedStateNote) and its checkpoint is tried again at the next filing that the store
// takes and at save_unsaved_checkpoints().
class TavrixAgent {
 public:
  // How many checkpoints construction restores at most.
  static constexpr std::uint64_t kRestoredCheckpointLimit = 25;

  // Restores the most recently checkpointed task reports into the task map: planned and running
  // ones come back completed with warnings, flagged recovered, with kRecoveredTaskReply as their
  // reply; a step of theirs that had started on an approval (saved with kStepStartedSummary, or
  // still awaiting confirmation in a checkpoint of an older build) shows as started, and
  // kStepMayHaveRunNote follows the reply; ones awaiting confirmation only flagged recovered; the
  // rest unchanged. A checkpoint
  // that does not read as one report is skipped; a failed query restores nothing. Writes nothing
  // back and never fails. Blocks while the memory store reads and decrypts the checkpoints.
  TavrixAgent(std::shared_ptr<guard::TavrixGuard> guard,
              std::shared_ptr<memory::TavrixMemory> memory,
              std::shared_ptr<brain::LlamaCppEngine> engine,
              std::shared_ptr<brain::ModelManager> models,
              std::shared_ptr<hands::DeviceHands> hands,
              std::shared_ptr<web::WebResearchEngine> web,
              std::shared_ptr<connect::TavrixConnectNode> connect, brain::HardwareProfile hardware);
  // The same over ports of one's choosing for the device actions, web research and companion
  // link (the constructor above passes adapters over the engines it is given).
  TavrixAgent(std::shared_ptr<guard::TavrixGuard> guard,
              std::shared_ptr<memory::TavrixMemory> memory,
              std::shared_ptr<brain::LlamaCppEngine> engine,
              std::shared_ptr<brain::ModelManager> models, AgentTools tools,
              brain::HardwareProfile hardware);
  TavrixAgent(const TavrixAgent&) = delete;
  TavrixAgent& operator=(const TavrixAgent&) = delete;
  // Waits for every background task first.
  ~TavrixAgent();

  [[nodiscard]] const std::shared_ptr<guard::TavrixGuard>& guard() const { return guard_; }
  [[nodiscard]] const std::shared_ptr<memory::TavrixMemory>& memory() const { return memory_; }
  [[nodiscard]] const std::shared_ptr<brain::LlamaCppEngine>& engine() const { return engine_; }
  [[nodiscard]] const std::shared_ptr<brain::ModelManager>& models() const { return models_; }
  // The device actions, web research and companion link that the tools reach.
  [[nodiscard]] const AgentTools& tools() const { return tools_; }
  [[nodiscard]] const brain::HardwareProfile& hardware() const { return hardware_; }
  // Capacity 64 entries, time to live 600 seconds; empty at construction.
  [[nodiscard]] brain::SafeResponseCache& reply_cache() const { return *reply_cache_; }

  // One chat turn: turns the request into an answer or a plan. First it routes the request to
  // an installed language model (catalogue, running model, performance preference, this
  // machine's memory, power and thermal state) and restarts the inference server on it when
  // another model, or none healthy, runs (failures dropped). Then, in order: the keyword plan
  // (with model-written e-mail bodies while the server is healthy); a cached answer for a safe
  // first request of the session; the health gate; a streamed answer for a conversational
  // request (cached afterwards when safe and not interrupted); else a plan or a direct answer
  // written by the model; and the fallbacks (the keyword plan unchanged, else the no-model
  // answer). Every answer text reaches `on_token` when it is set: the streamed pieces as they
  // arrive, a cached, direct or no-model answer whole; a plan sends nothing. Never fails.
  // Blocks on the model library, the memory store and the inference server; any thread.
  [[nodiscard]] BrainTurnOutcome run_brain_turn(const BrainTurnInput& input,
                                                const ChatTokenSink& on_token) const;

  // Lets the model write the e-mail bodies a keyword plan left missing or nearly empty: asks
  // the server's health once and, while healthy, makes one completion per email_draft step
  // whose args.body (a string, else "") is at most kShortEmailBodyBytes bytes once trimmed, in
  // step order, and stores a non-blank answer trimmed as args.body (null args become an
  // object; args of another kind are left alone and cost no call). `memory_context` is the
  // recalled memory text of the turn. Failed calls leave their step as it was. Never fails;
  // blocks on the inference server; any thread.
  static constexpr std::size_t kShortEmailBodyBytes = 11;
  [[nodiscard]] std::vector<PlanStep> draft_email_bodies(std::vector<PlanStep> steps,
                                                         std::string_view request,
                                                         std::string_view memory_context) const;

  // Runs one directive end to end. A request whose session and lower-cased trimmed text match
  // one still running is answered at once with the duplicate report (completed with warnings,
  // nothing stored, the task map untouched). Otherwise, in order: a style correction is learnt;
  // the session's six newest turns are read (none on failure); the user's turn is recorded and
  // up to five memories are recalled (either failure fails the request); the chat turn
  // (`on_token` gets its answer text); the report is created (progress 25) and checkpointed; the
  // step loop runs; progress follows the status (50, 60 or 100); a blank reply becomes the
  // synthesised one; a completed plan with real work counts as a workflow and its third run gets
  // the shortcut tip; the assistant's turn, the checkpoint and the task map entry are written.
  // Secondary writes are best effort. A request that carries a cancel flag (a queued task) and is
  // found cancelled when it ends, by its flag or in the task map, is filed cancelled with no
  // pending confirmation. The report is filed once, with its checkpoint under the same hold.
  // Fails with Memory (user turn, recall) or Guard (step loop), and with Interrupted once
  // stop_tasks() was called: then nothing is filed or recorded as the assistant's turn, and the
  // checkpoint keeps the unfinished task (a restart recovers it). The duplicate key is released
  // on every path. Holds no lock across the turn or the loop. Blocks for the whole request; any
  // thread.
  [[nodiscard]] AgentResult<TaskExecutionReport> execute_task(const TaskRequest& request) const;

  // The road of a background task: execute_task with the task's id, no token events and its
  // cancel flag, which files the report (cancelled when the task was cancelled meanwhile, its
  // progress kept); a duplicate's report, which execute_task does not file, is filed here the
  // same way. A run that cannot go on (the memory store or the guard failed) is filed failed at
  // progress 100 with the error's text as its reply and the steps as they ran, and its checkpoint
  // goes; a run cut by stop_tasks() leaves the task to its checkpoint. The task's flag entry is
  // removed on every path unless a later run of the task has put its own there. Blocks for the
  // whole task; runs on a runner thread.
  void execute_queued_task(const std::string& session_id, const std::string& instruction,
                           const std::string& task_id, const CancelFlag& cancel,
                           base::OperatingMode mode, TaskPriority priority) const;

  // Queues a directive to run in the background: files a running report (progress 10, the
  // instruction trimmed, priority normal when none is given) with a new cancel flag and its
  // checkpoint (written in the same hold of the task map as the entry, so a cancel never leaves
  // it behind), starts execute_queued_task on a runner thread of its own at once, and returns
  // the queued report. When the store refuses the checkpoint the task is queued all the same, as
  // unsaved. Any thread.
  TaskExecutionReport enqueue_background_task(std::string_view session_id,
                                              std::string_view instruction,
                                              base::OperatingMode mode,
                                              std::optional<TaskPriority> priority) const;

  // Cancels a task in the task map, whatever its status: deletes its checkpoint, sets the cancel
  // flag of its run in progress when it has one (a queued run or a run resumed by an approval),
  // then files it cancelled with no pending confirmation and the reply "Cancelled '{}'
  // immediately.". Steps and progress stay. A run still at work stops before its next step and
  // files the task cancelled. When the store cannot delete the checkpoint of a task awaiting
  // confirmation, the cancel is refused with the store's Memory error and nothing changes (a
  // restart would offer the step again); any other task is cancelled all the same, as unsaved.
  // Fails with TaskNotFound when the map has no such task. Any thread.
  [[nodiscard]] AgentResult<TaskExecutionReport> cancel_task(std::string_view task_id) const;

  // Waits for the background tasks that are running, at most `limit`; whether none is left.
  // The agent's destructor waits for them without a limit.
  bool join_background_tasks(std::chrono::milliseconds limit) const;

  // For the application's way out, before the engines close: from now on no task is finished.
  // Step loops end before their next step, and a request whose chat turn ends after this gives
  // up (Interrupted) before it plans anything, so an answer cut short by the closing engines is
  // never filed or recorded as the reply. Unfinished tasks keep their checkpoints, written as far
  // as they got, and a restart recovers them as after a crash. Idempotent; any thread.
  void stop_tasks() const;
  [[nodiscard]] bool stopping() const { return stopping_.load(); }

  // Tries again the checkpoints of the tasks filed as unsaved, each as its filed report now
  // stands; a stored one loses kUnsavedStateNote from its reply. For the application's way out,
  // once the runs have ended. Whether none is left unsaved. Any thread.
  bool save_unsaved_checkpoints() const;

  [[nodiscard]] const std::shared_ptr<base::Guarded<TaskMap>>& tasks() const { return tasks_; }
  [[nodiscard]] const std::shared_ptr<base::Guarded<CancelFlags>>& cancel_flags() const {
    return cancel_flags_;
  }
  [[nodiscard]] const std::shared_ptr<base::Guarded<InFlightRequests>>& in_flight_requests() const {
    return in_flight_requests_;
  }

  // Keeps the report's checkpoint in step with its status: a planned, running or waiting report
  // is saved (status text "planned", "running" or "awaitingconfirmation", the report's JSON as
  // payload, encrypted by the store); a final one has its checkpoint deleted. Best effort: a
  // store failure is dropped and the call still succeeds. Does not touch the task map.
  AgentResult<void> persist_checkpoint(const TaskExecutionReport& report) const;

  // Copies of every report in the task map, newest created_at first (a stable sort).
  [[nodiscard]] std::vector<TaskExecutionReport> list_tasks() const;

  // Runs one plan step with the tool its name picks (exact, case-sensitive): the device actions,
  // the memory store, web research, the companion link or the local model, or a direct answer.
  // `research` is the step loop's research context, read by e-mail and document steps and
  // replaced by each search that reaches a result page. `mode` is the operating mode recorded in
  // the task report. Never fails: every failure, and an unknown tool, is an outcome with
  // success and verified false and the failure's text as its summary. A document step whose
  // model call fails once stop_tasks() was called (the closing engine cut it) writes nothing and
  // answers kStepCutByStop, unsuccessful. Blocks for the tool's work (network, child processes,
  // files); any thread.
  static constexpr std::string_view kStepCutByStop =
      "Stopped by shutdown before the step was done; nothing was written.";
  [[nodiscard]] StepOutcome run_tool(const PlanStep& step, std::optional<ResearchContext>& research,
                                     base::OperatingMode mode) const;

  // Runs the report's steps in order from `start_index`, in place. Each step is judged by the
  // guard first (except the first when `first` is Approved): a denial fails the step and the
  // task; a step that needs approval is held with a pending confirmation and ends the run. A
  // failed web_search is retried once with its query's words joined by single blanks. The run
  // starts with no research context. Steps that run or are denied go to the audit log (module
  // "tavrix-agent"); audit failures are ignored. At the end the task is completed, or completed
  // with warnings when any step failed or has a limitation. As soon as a step has run, the
  // report as it then stands becomes the task's checkpoint (unless the task was cancelled), so a
  // restart shows every step that ran as run; a checkpoint the store refuses is tried again
  // before the next step starts (the filing at the end of the run tries it last). Fails with the
  // Guard error, leaving the report running, when the guard cannot judge a step. When `cancel` is
  // given and found set before a step, the run ends there: the task is cancelled and that step and
  // the rest stay as they were. Once stop_tasks() was called the run ends before its next step with
  // Interrupted, the report still running; so it does when the stop cut a step's model call short,
  // that step left as it was and unaudited. Holds no lock of the agent across a step.
  AgentResult<void> execute_plan_steps(TaskExecutionReport& report, std::uint64_t start_index,
                                       FirstStep first, const CancelFlag& cancel = nullptr) const;

  // Settles the step that waits for the user in the task `task_id`. The pending confirmation is
  // taken out of the filed report under the task-map lock, so one held step is settled once: an
  // answer that finds none returns the filed report and writes nothing. Approve: in the same hold
  // the running report without its confirmation, the approved step saved as started
  // (kStepStartedSummary), becomes the task's checkpoint, so a crash from then on restores the
  // task as interrupted with that step as one that may have run, and never offers it again; when
  // the store cannot take it, the approval is refused with the store's Memory error, nothing runs
  // or is written and the task keeps waiting. The run gets a cancel flag of its own in cancel_flags
  // (removed when it ends); then saves a trust rule for the step's scope and target when asked
  // and the risk is below Critical, audits "approved_by_user", resumes the steps from the held
  // one without asking the guard for it (cancel_task stops it before its next step), replies
  // with the synthesised reply at progress 100 and records the reply as the session's assistant
  // turn. Reject: in the same hold the checkpoint is deleted, so no restart offers the step again;
  // when the store cannot delete it, the rejection is refused with the store's Memory error and
  // the task keeps waiting. Then it skips the step, ends the task rejected with its reply, audits
  // "rejected_by_user" and records the turn. The settled report is filed
  // with its checkpoint (cancelled when the task was cancelled meanwhile) and returned. Fails
  // with TaskNotFound; with Interrupted, touching nothing, once stop_tasks() was called; and with
  // the Guard error when a later step cannot be judged, or Interrupted when stop_tasks() ended
  // the run: the task is then filed and checkpointed as the run left it (running, the approved
  // step run, nothing pending), so no later answer runs that step again, unless the task was
  // cancelled meanwhile. Audit, trust-rule, turn and later checkpoint failures are ignored.
  // Blocks for the resumed steps' work; any thread.
  AgentResult<TaskExecutionReport> resolve_confirmation(std::string_view session_id,
                                                        std::string_view task_id,
                                                        ConfirmationAnswer answer,
                                                        TrustRuleChoice trust) const;

 private:
  // Appends one audit record of this module; its failure is dropped.
  void audit(std::string_view action, guard::PermissionScope scope, guard::RiskLevel risk,
             std::string_view outcome, const base::Json& details) const;

  // A request's report and whether execute_task filed it (a duplicate's is not filed).
  struct TaskRun {
    TaskExecutionReport report;
    bool filed = false;
  };
  // When the step loop fails, `unfinished` (if given) gets the report as the loop left it.
  AgentResult<TaskRun> run_task(const TaskRequest& request,
                                std::optional<TaskExecutionReport>* unfinished = nullptr) const;

  // Files a background task whose run failed with `error`: `unfinished` as the loop left it, else
  // the filed entry, ended failed with the error's text as its reply (file_report's rules apply).
  void file_failure(const std::string& task_id, std::optional<TaskExecutionReport> unfinished,
                    const AgentError& error, const CancelFlag& cancel) const;

  // Files the settled `report` in the task map and keeps its checkpoint in step, under one hold
  // of the map. A task cancelled meanwhile (`cancel` set, or the filed entry cancelled) stays
  // cancelled: the report is filed with status cancelled and no pending confirmation, which
  // deletes the checkpoint. Returns the report as filed.
  TaskExecutionReport file_report(TaskExecutionReport report, const CancelFlag& cancel) const;

  // Checkpoints an unfinished `report` unless the filed entry of its task was cancelled (whose
  // checkpoint cancel_task deleted), under the map's lock. False when the store refused it.
  bool checkpoint_unless_cancelled(const TaskExecutionReport& report) const;

  // With the tasks lock held (`tasks` is the map): stores the checkpoint of `report`, the task's
  // state as it is being filed. When the store refuses it, the report's reply ends with
  // kUnsavedStateNote and the task is remembered as unsaved; else the task is forgotten as unsaved
  // and the others are tried again.
  void keep_checkpoint(TaskExecutionReport& report, TaskMap& tasks) const;
  // With the tasks lock held: the task's checkpoint is stored as the task stands now, so it is no
  // longer unsaved and its filed reply loses the note.
  void forget_unsaved(TaskMap& tasks, const std::string& task_id) const;
  // With the tasks lock held: stores the checkpoints of the unsaved tasks as filed, until the
  // store refuses one. Whether none is left.
  bool retry_unsaved(TaskMap& tasks) const;

  // persist_checkpoint with the store's failure as a Memory error.
  AgentResult<void> store_checkpoint(const TaskExecutionReport& report) const;

  // run_tool for the step loop: none when the stop cut the step short (it wrote nothing).
  std::optional<StepOutcome> run_step(const PlanStep& step,
                                      std::optional<ResearchContext>& research,
                                      base::OperatingMode mode) const;

  std::shared_ptr<guard::TavrixGuard> guard_;
  std::shared_ptr<memory::TavrixMemory> memory_;
  std::shared_ptr<brain::LlamaCppEngine> engine_;
  std::shared_ptr<brain::ModelManager> models_;
  AgentTools tools_;
  const brain::HardwareProfile hardware_;
  std::unique_ptr<brain::SafeResponseCache> reply_cache_;
  std::shared_ptr<base::Guarded<TaskMap>> tasks_;
  std::shared_ptr<base::Guarded<CancelFlags>> cancel_flags_ =
      std::make_shared<base::Guarded<CancelFlags>>();
  std::shared_ptr<base::Guarded<InFlightRequests>> in_flight_requests_ =
      std::make_shared<base::Guarded<InFlightRequests>>();
  // The ids of filed tasks whose checkpoint the store refused (see keep_checkpoint). Taken only
  // while the tasks lock is held, after it.
  std::unique_ptr<base::Guarded<std::unordered_set<std::string>>> unsaved_ =
      std::make_unique<base::Guarded<std::unordered_set<std::string>>>();
  // Set by stop_tasks(); never cleared.
  mutable std::atomic<bool> stopping_{false};
  // Last, so that its destruction, which waits for the runners, comes before the rest goes.
  std::unique_ptr<TaskRunners> runners_;
};

// The status text a checkpoint row stores for a report: its variant name in lower case with
// no separator ("planned", "running", "awaitingconfirmation", "completedwithwarnings", ...).
std::string checkpoint_status_text(TaskStatus status);

}  // namespace tavrix::agent
