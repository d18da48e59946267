/*
 * Checks what a plan step holds when it is built, which permission scope and risk its tool name
 * and args give it, which argument counts as its target, and how a device outcome becomes a step
 * outcome. Steps are made through build_plan_step, so the policy rows test the lookup as a step
 * receives it. Those rows are test parameters and run as separate tests, while the other tables
 * loop inside one test and label failures with the row's input.
 */
#include "tavrix/agent/plan_steps.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrix::agent {
namespace {

using base::Json;
using guard::PermissionScope;
using guard::RiskLevel;

// The index is not zero, so a builder that ignored it and left a zero behind would fail here.
TEST(BuildPlanStepTest, NewStepIsPendingWithNoOutcomeAndKeepsItsIndex) {
  const PlanStep step = build_plan_step(3, "web_search", "Look it up", Json{{"query", "x"}});
  EXPECT_EQ(step.index, 3u);
  EXPECT_EQ(step.tool, "web_search");
  EXPECT_EQ(step.description, "Look it up");
  // The extra parentheses are needed: the preprocessor splits macro arguments at commas inside
  // braces, but not at commas inside parentheses.
  EXPECT_EQ(step.args, (Json{{"query", "x"}}));
  EXPECT_EQ(step.scope, PermissionScope::WebBrowse);
  EXPECT_EQ(step.risk, RiskLevel::ReadOnly);
  EXPECT_EQ(step.status, StepStatus::Pending);
  EXPECT_FALSE(step.output_summary);
  EXPECT_FALSE(step.verified);
  EXPECT_FALSE(step.limitation);
  EXPECT_TRUE(step.artifacts.empty());
}

// One expected lookup: a step built for this tool must carry exactly this scope and this risk.
struct PolicyCase {
  std::string tool;
  PermissionScope scope;
  RiskLevel risk;
};

class ToolPolicyTest : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(ToolPolicyTest, StepCarriesTheToolsScopeAndRisk) {
  const PolicyCase& c = GetParam();
  // The description is empty and the args are null, so the scope and risk can come from the tool
  // name alone.
  const PlanStep step = build_plan_step(0, c.tool, "", nullptr);
  EXPECT_EQ(step.scope, c.scope) << "tool '" << c.tool << "'";
  EXPECT_EQ(step.risk, c.risk) << "tool '" << c.tool << "'";
}

// Scope and risk vary independently and need separate checks. The two whatsapp tools share
// MessagingSend but differ in risk, and the preview and apply forms of organize_directory differ
// in both.
INSTANTIATE_TEST_SUITE_P(
    AgentTable, ToolPolicyTest,
    ::testing::Values(
        PolicyCase{"open_app", PermissionScope::AppLaunch, RiskLevel::SafeLocal},
        PolicyCase{"open_browser_search", PermissionScope::AppLaunch, RiskLevel::SafeLocal},
        PolicyCase{"p2p_sync", PermissionScope::P2PSync, RiskLevel::Consequential},
        PolicyCase{"web_search", PermissionScope::WebBrowse, RiskLevel::ReadOnly},
        PolicyCase{"research_suppliers", PermissionScope::WebBrowse, RiskLevel::ReadOnly},
        PolicyCase{"read_emails", PermissionScope::EmailRead, RiskLevel::ReadOnly},
        // The agent's row wins over the device table's messaging_send / SafeLocal.
        PolicyCase{"email_draft", PermissionScope::EmailSend, RiskLevel::Consequential},
        PolicyCase{"respond_only", PermissionScope::SpeechRecognition, RiskLevel::ReadOnly},
        PolicyCase{"whatsapp_prepare", PermissionScope::MessagingSend, RiskLevel::SafeLocal},
        PolicyCase{"whatsapp_send", PermissionScope::MessagingSend, RiskLevel::Consequential},
        PolicyCase{"memory_remember", PermissionScope::FileWrite, RiskLevel::SafeLocal},
        PolicyCase{"create_document", PermissionScope::FileWrite, RiskLevel::SafeLocal},
        PolicyCase{"organize_directory_preview", PermissionScope::FileRead, RiskLevel::ReadOnly},
        PolicyCase{"organize_directory_apply", PermissionScope::FileWrite,
                   RiskLevel::Consequential}));

// The first three names are not in the agent's own rows and take the device table's values. The
// rest match nothing and get the strictest pair, SystemAdmin with Critical. Names are matched
// exactly: a change of letter case or a missing suffix, as in "OPEN_APP" or "organize_directory",
// makes a tool unknown, and so does the empty name.
INSTANTIATE_TEST_SUITE_P(
    DeviceTableAndUnknown, ToolPolicyTest,
    ::testing::Values(
        PolicyCase{"type_text", PermissionScope::AccessibilityInput, RiskLevel::Consequential},
        PolicyCase{"set_clipboard", PermissionScope::FileWrite, RiskLevel::Consequential},
        PolicyCase{"list_apps", PermissionScope::AppLaunch, RiskLevel::SafeLocal},
        PolicyCase{"OPEN_APP", PermissionScope::SystemAdmin, RiskLevel::Critical},
        PolicyCase{"Open_App", PermissionScope::SystemAdmin, RiskLevel::Critical},
        PolicyCase{"organize_directory", PermissionScope::SystemAdmin, RiskLevel::Critical},
        PolicyCase{"rm -rf /", PermissionScope::SystemAdmin, RiskLevel::Critical},
        PolicyCase{"", PermissionScope::SystemAdmin, RiskLevel::Critical}));

// Only the JSON boolean true under confirm_send raises the risk; the string "true", the number 1
// and args that are not an object leave it at SafeLocal. The flag works in one direction and for
// one tool: false does not lower whatsapp_send, and true does not raise open_app.
TEST(BuildPlanStepTest, WhatsAppPrepareThatAlsoSendsIsJudgedAsASend) {
  const struct {
    std::string_view tool;
    std::string_view args;
    RiskLevel risk;
  } cases[] = {
      {"whatsapp_prepare", R"({"confirm_send":true})", RiskLevel::Consequential},
      {"whatsapp_prepare", R"({"confirm_send":"true"})", RiskLevel::SafeLocal},
      {"whatsapp_prepare", R"({"confirm_send":1})", RiskLevel::SafeLocal},
      {"whatsapp_prepare", R"({"confirm_send":false})", RiskLevel::SafeLocal},
      {"whatsapp_prepare", R"([true])", RiskLevel::SafeLocal},
      {"whatsapp_send", R"({"confirm_send":false})", RiskLevel::Consequential},
      {"open_app", R"({"confirm_send":true})", RiskLevel::SafeLocal},
  };
  for (const auto& c : cases) {
    const PlanStep step = build_plan_step(0, std::string(c.tool), "", Json::parse(c.args));
    EXPECT_EQ(step.risk, c.risk) << c.tool << " " << c.args;
    // The scope is compared with the plain lookup by name, which shows that the args can change
    // the risk but not the scope.
    EXPECT_EQ(step.scope, tool_policy(c.tool).scope) << c.tool;
  }
}

// Preference belongs to the key and not to its place in the JSON: recipient wins even when it is
// written last. A value that is not a string, or is only white space, is passed over. In the
// longest row recipient is blank, to is null, path and app have the wrong type and filename is
// empty, so query gives "q". The chosen text is returned with its own spaces, and the tool name is
// the fallback when no key fits or the args are not an object.
TEST(ExtractStepTargetTest, PicksTheFirstNonBlankStringByKeyPreference) {
  const struct {
    std::string_view args;
    std::string_view tool;
    std::string_view target;
  } cases[] = {
      {R"({"to":"   ","path":"/Users/a/Projects"})", "t", "/Users/a/Projects"},
      {R"({"recipient":" Ana "})", "t", " Ana "},
      {R"({"app":7,"query":"cheap flights"})", "t", "cheap flights"},
      {R"({"to":"b@x.org","recipient":"a@x.org"})", "t", "a@x.org"},
      {R"({"query":"q","filename":"f.md","app":"Notes","path":"~/p","to":"t@x","recipient":"r"})",
       "t", "r"},
      {R"({"filename":"f.md","query":"q"})", "t", "f.md"},
      {R"({"recipient":"\u2003\n\t","to":null,"path":["a"],"app":{},"filename":"", "query":"q"})",
       "t", "q"},
      {R"({"recipient":"\u00a0x"})", "t", "\u00a0x"},
      {R"({"message":"hello"})", "send", "send"},
      {"null", "open_app", "open_app"},
      {R"(["recipient","Ana"])", "open_app", "open_app"},
      {R"("Ana")", "open_app", "open_app"},
      {R"({})", "", ""},
  };
  for (const auto& c : cases) {
    PlanStep step = build_plan_step(0, std::string(c.tool), "", Json::parse(c.args));
    EXPECT_EQ(extract_step_target(step), c.target) << c.args;
  }
}

TEST(StepOutcomeTest, FromHandsKeepsTheOutcomeAndDropsActionAndData) {
  // Each field gets a value of its own, including the action and data that must not reach the step
  // outcome.
  hands::HandsOutcome outcome;
  outcome.action = "create_document";
  outcome.summary = "Saved report.md";
  outcome.artifacts = {"/out/report.md"};
  outcome.limitation = "Not opened";
  outcome.data = Json{{"bytes", 12}};
  outcome.success = true;
  outcome.verified = true;
  const StepOutcome step = StepOutcome::from_hands(outcome);
  EXPECT_EQ(step, (StepOutcome{"Saved report.md", {"/out/report.md"}, "Not opened", true, true}));

  // The same object is converted again after three fields change, so this also shows that the
  // first conversion left its summary and artifacts in place.
  outcome.success = false;
  outcome.verified = false;
  outcome.limitation.reset();
  EXPECT_EQ(StepOutcome::from_hands(outcome),
            (StepOutcome{"Saved report.md", {"/out/report.md"}, std::nullopt, false, false}));
}

}  // namespace
}  // namespace tavrix::agent
