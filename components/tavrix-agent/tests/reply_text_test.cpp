/*
 * Pins the exact wording of two texts made for the user: the preview of an action that needs
 * consent, and the final reply for a task report. The preview depends on the step's tool,
 * description and args. The reply depends on each step's status, description, summary and
 * limitation, unless a confirmation is pending. Whole strings are compared, so a changed space or
 * quote fails a row.
 */
#include "tavrix/agent/reply_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tavrix/agent/plan_steps.hpp"

namespace tavrix::agent {
namespace {

using base::Json;

// A template's default stands in for an argument that is missing or not a string, while an empty
// string is kept: "to" as "" previews as '', but null previews as '(unspecified)'. Values are
// inserted without escaping, so quotes inside a message stay as they are. A tool without a
// template, including one that differs only in letter case, shows its description followed by the
// args as compact JSON with sorted keys, which is why "a" comes before "max" and "query".
TEST(ConfirmationPreviewTest, FillsTheToolsTemplateFromStringArgs) {
  const struct {
    std::string_view tool;
    std::string_view description;
    std::string_view args;
    std::string_view preview;
  } cases[] = {
      {"organize_directory_apply", "", R"({})",
       "Move non-hidden files inside '~/Desktop' into categorized folders (with reversible undo "
       "manifest)"},
      {"organize_directory_apply", "", R"({"path":"~/Downloads"})",
       "Move non-hidden files inside '~/Downloads' into categorized folders (with reversible undo "
       "manifest)"},
      {"email_draft", "", R"({"to":""})",
       "Stage/Compose email to '' | Subject: \"Dovra Tavrix Draft\""},
      {"email_draft", "", R"({"to":null,"subject":"Q3 <b>numbers</b>"})",
       "Stage/Compose email to '(unspecified)' | Subject: \"Q3 <b>numbers</b>\""},
      {"email_draft", "", R"("a@x.org")",
       "Stage/Compose email to '(unspecified)' | Subject: \"Dovra Tavrix Draft\""},
      {"whatsapp_send", "", R"({"recipient":"Ana"})", "Send WhatsApp message to 'Ana': \"\""},
      {"whatsapp_send", "", R"({"recipient":42,"message":"it's \"late\""})",
       "Send WhatsApp message to 'Contact': \"it's \"late\"\""},
      {"whatsapp_send", "", R"({"recipient":["Ana"],"message":{"text":"hi"}})",
       "Send WhatsApp message to 'Contact': \"\""},
      {"web_search", "Research online sources", "null", "Research online sources (null)"},
      {"web_search", "Search", R"({"query":"a \"b\"","max":3,"a":[1.5,true]})",
       R"(Search ({"a":[1.5,true],"max":3,"query":"a \"b\""}))"},
      {"Whatsapp_send", "Other", R"({"recipient":"Ana"})", R"(Other ({"recipient":"Ana"}))"},
      {"", "", R"({})", " ({})"},
  };
  for (const auto& c : cases) {
    const PlanStep step =
        build_plan_step(0, std::string(c.tool), std::string(c.description), Json::parse(c.args));
    EXPECT_EQ(format_confirmation_preview(step), c.preview) << c.tool << " " << c.args;
  }
}

// Tool and args are the same for every step, so reply lines can differ only through the status and
// texts passed in.
PlanStep step_with(StepStatus status, std::string description,
                   std::optional<std::string> summary = std::nullopt,
                   std::optional<std::string> limitation = std::nullopt) {
  PlanStep step = build_plan_step(0, "create_document", std::move(description), Json::object());
  step.status = status;
  step.output_summary = std::move(summary);
  step.limitation = std::move(limitation);
  return step;
}

TEST(FinalReplyTest, PendingConfirmationGivesOnlyTheConfirmationLine) {
  TaskExecutionReport report;
  report.steps = {step_with(StepStatus::Completed, "Read", "Read 5 headers"),
                  step_with(StepStatus::Failed, "Draft")};
  // This record names email_draft although both steps were built as create_document, so the
  // expected line can only come from the record and its stored preview, not from the steps.
  report.pending_confirmation = PendingConfirmation{1,
                                                    "email_draft",
                                                    guard::PermissionScope::EmailSend,
                                                    guard::RiskLevel::Consequential,
                                                    "Consequential action",
                                                    "",
                                                    "Stage/Compose email to '' | Subject: \"Hi\""};
  EXPECT_EQ(synthesize_final_reply(report),
            "Confirmation required before executing 'email_draft': Stage/Compose email to '' | "
            "Subject: \"Hi\"");
}

// A line shows the summary if there is one and the description otherwise. The failed step has no
// summary, so it reads "[FAILED] Draft mail", and its limitation follows on a line of its own.
// Lines are joined by newlines, with none after the last.
TEST(FinalReplyTest, OneLinePerStepWithNotesUnderTheirSteps) {
  TaskExecutionReport report;
  report.steps = {
      step_with(StepStatus::Completed, "Write", "Saved brief.md"),
      step_with(StepStatus::Failed, "Draft mail", std::nullopt, "Mail is not configured"),
      step_with(StepStatus::Skipped, "Send"),
  };
  EXPECT_EQ(synthesize_final_reply(report),
            "[OK] Saved brief.md\n[FAILED] Draft mail\nNote: Mail is not configured\n"
            "[SKIPPED] Send");
}

// What counts is whether a text is present, not whether it is empty. Step "b" has an empty summary
// and gives "[OK] " without falling back to its description, and the empty limitation of "d" still
// gives a "Note: " line.
TEST(FinalReplyTest, EveryStatusHasItsLabelAndAnEmptySummaryIsStillUsed) {
  TaskExecutionReport report;
  report.steps = {
      step_with(StepStatus::Pending, "a"),
      step_with(StepStatus::Completed, "b", ""),
      step_with(StepStatus::AwaitingConfirmation, "c"),
      step_with(StepStatus::Recovered, "d", "done on retry", ""),
      step_with(StepStatus::Failed, "e"),
      step_with(StepStatus::Skipped, "f"),
  };
  EXPECT_EQ(synthesize_final_reply(report),
            "[PENDING] a\n[OK] \n[NEEDS CONFIRMATION] c\n[RECOVERED] done on retry\nNote: \n"
            "[FAILED] e\n[SKIPPED] f");
}

TEST(FinalReplyTest, NoStepsGivesTheEmptyText) {
  EXPECT_EQ(synthesize_final_reply(TaskExecutionReport{}), "");
}

}  // namespace
}  // namespace tavrix::agent
