#pragma once

// An agent over a real guard store and a real memory store in a temporary folder, the real
// inference engine pointed at a loopback port (a stand-in server or nothing), and recording
// fakes for the device actions, web research and the companion link.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recording_tools.hpp"
#include "tavrix/agent/tavrix_agent.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/sqlite.hpp"
#include "tavrix/brain/hardware_profile.hpp"
#include "tavrix/brain/llama_cpp_engine.hpp"
#include "tavrix/brain/model_manager.hpp"
#include "tavrix/guard/tavrix_guard.hpp"
#include "tavrix/memory/tavrix_memory.hpp"
#include "tavrix/standins/llama_server.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::agent::fakes {

class AgentHarness {
 public:
  // `engine_port` is where the engine looks for its server; by default a port nobody serves.
  explicit AgentHarness(std::optional<std::uint16_t> engine_port = std::nullopt) {
    auto opened_guard = guard::TavrixGuard::open(dir / "guard.sqlite", dir / "vault.key");
    if (!opened_guard) ADD_FAILURE() << opened_guard.error().message();
    guard = std::move(*opened_guard);
    EXPECT_TRUE(guard->seed_default_permissions());
    auto opened_memory = memory::TavrixMemory::open(dir / "memory.sqlite", dir / "memory.key");
    if (!opened_memory) ADD_FAILURE() << opened_memory.error().message();
    memory = std::make_shared<memory::TavrixMemory>(std::move(*opened_memory));

    brain::HardwareProfile hardware;
    hardware.os = "linux";
    // Settings a server start can pass on (a test may start the stand-in through the engine).
    hardware.inference_config =
        brain::RuntimeInferenceConfig::calibrate(8192, 2, "linux", "x86_64");
    engine = std::make_shared<brain::LlamaCppEngine>(
        dir / "binaries", engine_port.value_or(standins::free_loopback_port()),
        hardware.inference_config);
    agent = std::make_unique<TavrixAgent>(guard, memory, engine,
                                          std::make_shared<brain::ModelManager>(dir / "models"),
                                          AgentTools{hands, web, link}, hardware);
  }

  // The memory store's checkpoints, newest first.
  [[nodiscard]] std::vector<memory::TaskCheckpoint> checkpoints() const {
    auto rows = memory->load_task_checkpoints(100);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<memory::TaskCheckpoint>{};
  }

  // Runs one statement on the memory store's file through a connection of its own (to break or
  // mend a table under the store).
  void memory_sql(const char* statement) const {
    auto db = base::Database::open(dir / "memory.sqlite");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(statement)) << statement;
  }

  // Makes the memory store refuse every checkpoint write and delete, as a full disk does, until
  // checkpoints_back().
  void checkpoints_full() const {
    memory_sql(
        "CREATE TRIGGER full_insert BEFORE INSERT ON task_checkpoints BEGIN "
        "SELECT RAISE(ABORT, 'database or disk is full'); END;"
        "CREATE TRIGGER full_update BEFORE UPDATE ON task_checkpoints BEGIN "
        "SELECT RAISE(ABORT, 'database or disk is full'); END;"
        "CREATE TRIGGER full_delete BEFORE DELETE ON task_checkpoints BEGIN "
        "SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  void checkpoints_back() const {
    memory_sql("DROP TRIGGER full_insert; DROP TRIGGER full_update; DROP TRIGGER full_delete");
  }

  // A second agent over the same stores and tools, as the next start of the application builds
  // it from the checkpoints.
  [[nodiscard]] std::unique_ptr<TavrixAgent> restarted() const {
    return std::make_unique<TavrixAgent>(guard, memory, engine,
                                         std::make_shared<brain::ModelManager>(dir / "models"),
                                         AgentTools{hands, web, link}, brain::HardwareProfile{});
  }

  // The audit rows, oldest first.
  [[nodiscard]] std::vector<guard::AuditEntry> audit_rows() const {
    auto rows = guard->list_audit_logs(1000);
    EXPECT_TRUE(rows);
    if (!rows) return {};
    return {rows->rbegin(), rows->rend()};
  }

  tavrix::testing::TempDir dir;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakeDeviceActions> hands = std::make_shared<FakeDeviceActions>(log);
  std::shared_ptr<FakeWebResearch> web = std::make_shared<FakeWebResearch>(log);
  std::shared_ptr<FakeCompanionLink> link = std::make_shared<FakeCompanionLink>(log);
  std::shared_ptr<guard::TavrixGuard> guard;
  std::shared_ptr<memory::TavrixMemory> memory;
  std::shared_ptr<brain::LlamaCppEngine> engine;
  std::unique_ptr<TavrixAgent> agent;
};

// A step as the planner builds it, with the args given as JSON text.
inline PlanStep step_of(std::uint64_t index, std::string tool, std::string_view args = "{}",
                        std::string description = "a step") {
  return build_plan_step(index, std::move(tool), std::move(description), base::Json::parse(args));
}

}  // namespace tavrix::agent::fakes
