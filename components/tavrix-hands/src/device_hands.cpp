#include "tavrix/hands/device_hands.hpp"

#include <array>
#include <utility>

#include "tavrix/base/files.hpp"

namespace tavrix::hands {
namespace {

using guard::PermissionScope;
using guard::RiskLevel;

struct PolicyRow {
  std::string_view action;
  ActionPolicy policy;
};

constexpr auto kPolicyTable = std::to_array<PolicyRow>({
    {"open_app", {PermissionScope::AppLaunch, RiskLevel::SafeLocal}},
    {"list_apps", {PermissionScope::AppLaunch, RiskLevel::SafeLocal}},
    {"read_clipboard", {PermissionScope::AppLaunch, RiskLevel::SafeLocal}},
    {"open_browser_search", {PermissionScope::AppLaunch, RiskLevel::SafeLocal}},
    {"type_text", {PermissionScope::AccessibilityInput, RiskLevel::Consequential}},
    {"email_send", {PermissionScope::EmailSend, RiskLevel::Consequential}},
    // The planner answers "email_draft" from its own table; this row only keeps the device
    // view of a draft (a staged message) for direct callers.
    {"email_draft", {PermissionScope::MessagingSend, RiskLevel::SafeLocal}},
    {"whatsapp_draft", {PermissionScope::MessagingSend, RiskLevel::SafeLocal}},
    {"whatsapp_send", {PermissionScope::MessagingSend, RiskLevel::Consequential}},
    {"set_clipboard", {PermissionScope::FileWrite, RiskLevel::Consequential}},
    {"create_document", {PermissionScope::FileWrite, RiskLevel::SafeLocal}},
    {"read_email_summary", {PermissionScope::FileRead, RiskLevel::ReadOnly}},
    {"organize_directory_preview", {PermissionScope::FileRead, RiskLevel::ReadOnly}},
    {"organize_directory_apply", {PermissionScope::FileWrite, RiskLevel::Consequential}},
});

constexpr ActionPolicy kUnknownAction{PermissionScope::SystemAdmin, RiskLevel::Critical};

}  // namespace

DeviceHands::DeviceHands(std::filesystem::path output_dir,
                         std::optional<std::filesystem::path> mac_helper_path,
                         DeviceHandsOptions options)
    : output_dir_(std::move(output_dir)),
      mac_helper_path_(std::move(mac_helper_path)),
      options_(std::move(options)) {
  // A folder that cannot be made now is reported by the first action that writes into it.
  (void)base::create_dirs(output_dir_, 0777);
}

ActionPolicy DeviceHands::required_policy(std::string_view action) {
  for (const PolicyRow& row : kPolicyTable) {
    if (row.action == action) return row.policy;
  }
  return kUnknownAction;
}

}  // namespace tavrix::hands
