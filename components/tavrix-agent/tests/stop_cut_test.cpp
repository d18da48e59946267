// The application's stop closing the inference server under a step's model call. The real engine
// runs the stand-in server (stalled, so the call waits) from the harness's binaries folder; the
// stores are real, the device actions recording fakes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "agent_harness.hpp"
#include "tavrix/agent/tavrix_agent.hpp"
#include "tavrix/standins/llama_server.hpp"
#include "tavrix/testing/processes.hpp"

namespace tavrix::agent {
namespace {

namespace fs = std::filesystem;
using fakes::AgentHarness;
using fakes::step_of;
using ::testing::IsEmpty;

class StopCutTest : public ::testing::Test {
 protected:
  StopCutTest() {
    standins::install_llama_server(h_.dir / "binaries");
    std::ofstream(model_) << "gguf";
  }

  // The engine's own server, whose completions wait until the server is ended.
  void start_stalled_server() {
    standins::ScopedEnv env;
    env.set("TAVRIX_STANDIN_STALL_MS", "600000").set("TAVRIX_STANDIN_RECORD", record_.string());
    const auto started = h_.engine->start_runtime_server("dovra-tavrix-core", model_, 2, {});
    ASSERT_TRUE(started) << started.error().message();
  }

  // Waits until a completion request has reached the server.
  bool model_called() const {
    return tavrix::testing::eventually([&] { return !standins::read_lines(record_).empty(); });
  }

  // What the application does on its way out: tasks first, then the engine.
  void stop_application() const {
    h_.agent->stop_tasks();
    h_.engine->interrupt();
    h_.engine->shutdown();
  }

  AgentHarness h_;
  fs::path model_ = h_.dir / "model.gguf";
  fs::path record_ = h_.dir / "requests.jsonl";
};

TEST_F(StopCutTest, DocumentWhoseModelCallTheStopCutWritesNothingAndStaysToRun) {
  start_stalled_server();
  const std::vector<PlanStep> steps = {step_of(0, "create_document", R"({"title":"Tea"})"),
                                       step_of(1, "respond_only")};
  TaskExecutionReport report;
  report.task_id = "5d6c1f1e-9a51-4a57-8d5e-8f6f2b7e0c33";
  report.instruction = "write a document about tea";
  report.steps = steps;
  auto run = std::async(std::launch::async,
                        [&] { return h_.agent->execute_plan_steps(report, 0, FirstStep::Judged); });
  ASSERT_TRUE(model_called());
  stop_application();

  const AgentResult<void> ended = run.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), AgentErrorKind::Interrupted);
  // No stand-in sentence became the document; the step is still to run and was not audited.
  EXPECT_EQ(h_.log->count("create_document"), 0U);
  EXPECT_EQ(report.status, TaskStatus::Running);
  EXPECT_EQ(report.steps, steps);
  EXPECT_THAT(h_.audit_rows(), IsEmpty());
  EXPECT_THAT(h_.checkpoints(), IsEmpty());

  // Called alone after the stop, the dispatcher says so and writes nothing either.
  std::optional<ResearchContext> none;
  const StepOutcome cut = h_.agent->run_tool(steps[0], none, base::OperatingMode::Offline);
  EXPECT_EQ(cut.output_summary, TavrixAgent::kStepCutByStop);
  EXPECT_FALSE(cut.success);
  EXPECT_EQ(h_.log->count("create_document"), 0U);
}

}  // namespace
}  // namespace tavrix::agent
