#include "tavrix/hands/device_hands.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrix::hands {
namespace {

using guard::PermissionScope;
using guard::RiskLevel;

struct PolicyCase {
  std::string action;
  PermissionScope scope;
  RiskLevel risk;
};

void PrintTo(const PolicyCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.action);
}

class RequiredPolicyTest : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(RequiredPolicyTest, GivesTheScopeAndRiskOfTheAction) {
  const PolicyCase& c = GetParam();
  EXPECT_EQ(DeviceHands::required_policy(c.action), (ActionPolicy{c.scope, c.risk}))
      << "action '" << c.action << "'";
}

INSTANTIATE_TEST_SUITE_P(
    KnownActions, RequiredPolicyTest,
    ::testing::Values(
        PolicyCase{"open_app", PermissionScope::AppLaunch, RiskLevel::SafeLocal},
        PolicyCase{"list_apps", PermissionScope::AppLaunch, RiskLevel::SafeLocal},
        PolicyCase{"read_clipboard", PermissionScope::AppLaunch, RiskLevel::SafeLocal},
        PolicyCase{"open_browser_search", PermissionScope::AppLaunch, RiskLevel::SafeLocal},
        PolicyCase{"type_text", PermissionScope::AccessibilityInput, RiskLevel::Consequential},
        PolicyCase{"email_send", PermissionScope::EmailSend, RiskLevel::Consequential},
        PolicyCase{"email_draft", PermissionScope::MessagingSend, RiskLevel::SafeLocal},
        PolicyCase{"whatsapp_draft", PermissionScope::MessagingSend, RiskLevel::SafeLocal},
        PolicyCase{"whatsapp_send", PermissionScope::MessagingSend, RiskLevel::Consequential},
        PolicyCase{"set_clipboard", PermissionScope::FileWrite, RiskLevel::Consequential},
        PolicyCase{"create_document", PermissionScope::FileWrite, RiskLevel::SafeLocal},
        PolicyCase{"read_email_summary", PermissionScope::FileRead, RiskLevel::ReadOnly},
        PolicyCase{"organize_directory_preview", PermissionScope::FileRead, RiskLevel::ReadOnly},
        PolicyCase{"organize_directory_apply", PermissionScope::FileWrite,
                   RiskLevel::Consequential}));

// Near-misses of listed names must not borrow their row: the comparison is whole, exact and
// untrimmed, and anything unknown is treated as the most dangerous kind of action.
INSTANTIATE_TEST_SUITE_P(
    UnknownActions, RequiredPolicyTest,
    ::testing::Values(PolicyCase{"", PermissionScope::SystemAdmin, RiskLevel::Critical},
                      PolicyCase{"Open_App", PermissionScope::SystemAdmin, RiskLevel::Critical},
                      PolicyCase{"OPEN_APP", PermissionScope::SystemAdmin, RiskLevel::Critical},
                      PolicyCase{" open_app", PermissionScope::SystemAdmin, RiskLevel::Critical},
                      PolicyCase{"open_app ", PermissionScope::SystemAdmin, RiskLevel::Critical},
                      PolicyCase{"open", PermissionScope::SystemAdmin, RiskLevel::Critical},
                      PolicyCase{"open_app_now", PermissionScope::SystemAdmin, RiskLevel::Critical},
                      PolicyCase{"organize_directory", PermissionScope::SystemAdmin,
                                 RiskLevel::Critical},
                      PolicyCase{std::string("open_app\0x", 10), PermissionScope::SystemAdmin,
                                 RiskLevel::Critical},
                      PolicyCase{"web_search", PermissionScope::SystemAdmin, RiskLevel::Critical}));

}  // namespace
}  // namespace tavrix::hands
