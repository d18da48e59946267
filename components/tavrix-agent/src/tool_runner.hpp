#pragma once

#include <atomic>
#include <optional>
#include <string_view>

#include "tavrix/agent/plan_steps.hpp"
#include "tavrix/agent/research_context.hpp"
#include "tavrix/agent/task_model.hpp"
#include "tavrix/agent/tool_ports.hpp"
#include "tavrix/base/operating_mode.hpp"
#include "tavrix/brain/brain_provider.hpp"
#include "tavrix/memory/tavrix_memory.hpp"

namespace tavrix::agent {

// A step's run: its outcome, or none when the application's stop cut its work short, in which
// case the step has written nothing.
using StepRun = std::optional<StepOutcome>;

// Runs one plan step against the agent's engines: picks the tool by its exact name, reads its
// args leniently and turns every failure into an unsuccessful outcome. `stopping` is the agent's
// stop flag (TavrixAgent::stop_tasks): a model call that fails once it is set was cut by the
// closing engine, so its step writes no stand-in text and the run is none. Holds references
// only; lives for one call.
class ToolRunner {
 public:
  ToolRunner(const memory::TavrixMemory& memory, brain::BrainProvider& brain,
             const AgentTools& tools, const std::atomic<bool>& stopping)
      : memory_(memory), brain_(brain), tools_(tools), stopping_(stopping) {}

  StepRun run(const PlanStep& step, std::optional<ResearchContext>& research,
              base::OperatingMode mode) const;

 private:
  StepOutcome respond_only(const PlanStep& step) const;
  StepOutcome memory_remember(const PlanStep& step) const;
  StepOutcome open_app(const PlanStep& step) const;
  StepOutcome open_browser_search(const PlanStep& step) const;
  StepOutcome read_emails(const PlanStep& step) const;
  StepOutcome email_draft(const PlanStep& step,
                          const std::optional<ResearchContext>& research) const;
  StepOutcome whatsapp_prepare(const PlanStep& step) const;
  StepOutcome whatsapp_send(const PlanStep& step) const;
  StepOutcome organize_preview(const PlanStep& step) const;
  StepOutcome organize_apply(const PlanStep& step) const;
  StepRun create_document(const PlanStep& step,
                          const std::optional<ResearchContext>& research) const;
  StepOutcome web_research(const PlanStep& step, std::optional<ResearchContext>& research,
                           base::OperatingMode mode) const;
  StepOutcome p2p_sync(const PlanStep& step, base::OperatingMode mode) const;

  // The text a document is written with when its content is blank; none when the stop cut the
  // model's answer short.
  std::optional<std::string> document_fallback_content(
      std::string_view title, const std::optional<ResearchContext>& research) const;

  const memory::TavrixMemory& memory_;
  brain::BrainProvider& brain_;
  const AgentTools& tools_;
  const std::atomic<bool>& stopping_;
};

}  // namespace tavrix::agent
