#pragma once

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

// Runs one plan step against the agent's engines: picks the tool by its exact name, reads its
// args leniently and turns every failure into an unsuccessful outcome. Holds references only;
// lives for one call.
class ToolRunner {
 public:
  ToolRunner(const memory::TavrixMemory& memory, brain::BrainProvider& brain,
             const AgentTools& tools)
      : memory_(memory), brain_(brain), tools_(tools) {}

  StepOutcome run(const PlanStep& step, std::optional<ResearchContext>& research,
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
  StepOutcome create_document(const PlanStep& step,
                              const std::optional<ResearchContext>& research) const;
  StepOutcome web_research(const PlanStep& step, std::optional<ResearchContext>& research,
                           base::OperatingMode mode) const;
  StepOutcome p2p_sync(const PlanStep& step, base::OperatingMode mode) const;

  // The text a document is written with when its content is blank.
  std::string document_fallback_content(std::string_view title,
                                        const std::optional<ResearchContext>& research) const;

  const memory::TavrixMemory& memory_;
  brain::BrainProvider& brain_;
  const AgentTools& tools_;
};

}  // namespace tavrix::agent
