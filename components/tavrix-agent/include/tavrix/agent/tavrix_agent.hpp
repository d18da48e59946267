#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tavrix/agent/agent_error.hpp"
#include "tavrix/agent/task_model.hpp"
#include "tavrix/base/guarded.hpp"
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

// The agent engine: shared handles to the engines a request needs, its own copy of the hardware
// profile, the reply cache of the chat turn and the three pieces of task state (the task map,
// the cancel flags and the requests in flight).
//
// Built once by the core and shared through std::shared_ptr. Thread-safe: the handles and the
// profile never change; each state cell is its own lock, which its users may hold across a
// blocking wait; task cancellation takes cancel_flags and releases it before it takes tasks.
class TavrixAgent {
 public:
  // How many checkpoints construction restores at most.
  static constexpr std::uint64_t kRestoredCheckpointLimit = 25;

  // Restores the most recently checkpointed task reports into the task map: planned and running
  // ones come back completed with warnings, flagged recovered, with kRecoveredTaskReply as their
  // reply; ones awaiting confirmation only flagged recovered; the rest unchanged. A checkpoint
  // that does not read as one report is skipped; a failed query restores nothing. Writes nothing
  // back and never fails. Blocks while the memory store reads and decrypts the checkpoints.
  TavrixAgent(std::shared_ptr<guard::TavrixGuard> guard,
              std::shared_ptr<memory::TavrixMemory> memory,
              std::shared_ptr<brain::LlamaCppEngine> engine,
              std::shared_ptr<brain::ModelManager> models,
              std::shared_ptr<hands::DeviceHands> hands,
              std::shared_ptr<web::WebResearchEngine> web,
              std::shared_ptr<connect::TavrixConnectNode> connect, brain::HardwareProfile hardware);
  TavrixAgent(const TavrixAgent&) = delete;
  TavrixAgent& operator=(const TavrixAgent&) = delete;

  [[nodiscard]] const std::shared_ptr<guard::TavrixGuard>& guard() const { return guard_; }
  [[nodiscard]] const std::shared_ptr<memory::TavrixMemory>& memory() const { return memory_; }
  [[nodiscard]] const std::shared_ptr<brain::LlamaCppEngine>& engine() const { return engine_; }
  [[nodiscard]] const std::shared_ptr<brain::ModelManager>& models() const { return models_; }
  [[nodiscard]] const std::shared_ptr<hands::DeviceHands>& hands() const { return hands_; }
  [[nodiscard]] const std::shared_ptr<web::WebResearchEngine>& web() const { return web_; }
  [[nodiscard]] const std::shared_ptr<connect::TavrixConnectNode>& connect() const {
    return connect_;
  }
  [[nodiscard]] const brain::HardwareProfile& hardware() const { return hardware_; }
  // Capacity 64 entries, time to live 600 seconds; empty at construction.
  [[nodiscard]] brain::SafeResponseCache& reply_cache() const { return *reply_cache_; }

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

 private:
  std::shared_ptr<guard::TavrixGuard> guard_;
  std::shared_ptr<memory::TavrixMemory> memory_;
  std::shared_ptr<brain::LlamaCppEngine> engine_;
  std::shared_ptr<brain::ModelManager> models_;
  std::shared_ptr<hands::DeviceHands> hands_;
  std::shared_ptr<web::WebResearchEngine> web_;
  std::shared_ptr<connect::TavrixConnectNode> connect_;
  const brain::HardwareProfile hardware_;
  std::unique_ptr<brain::SafeResponseCache> reply_cache_;
  std::shared_ptr<base::Guarded<TaskMap>> tasks_;
  std::shared_ptr<base::Guarded<CancelFlags>> cancel_flags_ =
      std::make_shared<base::Guarded<CancelFlags>>();
  std::shared_ptr<base::Guarded<InFlightRequests>> in_flight_requests_ =
      std::make_shared<base::Guarded<InFlightRequests>>();
};

// The status text a checkpoint row stores for a report: its variant name in lower case with
// no separator ("planned", "running", "awaitingconfirmation", "completedwithwarnings", ...).
std::string checkpoint_status_text(TaskStatus status);

}  // namespace tavrix::agent
