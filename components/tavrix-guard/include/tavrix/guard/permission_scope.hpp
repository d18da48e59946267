#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tavrix/base/result.hpp"

namespace tavrix::guard {

// The fourteen permission scopes, in their fixed order.
enum class PermissionScope {
  Microphone,
  SpeechRecognition,
  AccessibilityInput,
  AppLaunch,
  MessagingRead,
  MessagingSend,
  EmailRead,
  EmailSend,
  FileRead,
  FileWrite,
  FileDelete,
  WebBrowse,
  P2PSync,
  SystemAdmin,
};

// How much an action can change, lowest first.
enum class RiskLevel {
  ReadOnly,
  SafeLocal,
  Consequential,
  Critical,
};

inline constexpr std::array<PermissionScope, 14> kAllScopes = {
    PermissionScope::Microphone,
    PermissionScope::SpeechRecognition,
    PermissionScope::AccessibilityInput,
    PermissionScope::AppLaunch,
    PermissionScope::MessagingRead,
    PermissionScope::MessagingSend,
    PermissionScope::EmailRead,
    PermissionScope::EmailSend,
    PermissionScope::FileRead,
    PermissionScope::FileWrite,
    PermissionScope::FileDelete,
    PermissionScope::WebBrowse,
    PermissionScope::P2PSync,
    PermissionScope::SystemAdmin,
};

inline constexpr std::array<RiskLevel, 4> kAllRisks = {
    RiskLevel::ReadOnly, RiskLevel::SafeLocal, RiskLevel::Consequential, RiskLevel::Critical};

// Each scope has three names: the wire name in JSON arguments, results and checkpoints
// ("p2_p_sync"), the store name in the guard store, audit rows and the audit hash ("p2p_sync"),
// and the variant name in decision reasons ("P2PSync").
std::string_view wire_name(PermissionScope scope);
std::string_view store_name(PermissionScope scope);
std::string_view variant_name(PermissionScope scope);
// Byte-exact lookups; nullopt for anything else ("p2p_sync" is not a wire name).
std::optional<PermissionScope> scope_from_wire(std::string_view name);
std::optional<PermissionScope> scope_from_store(std::string_view name);
// The store-name reader under its domain name: exact, case-sensitive; "p2_p_sync" and variant
// names give nullopt.
inline std::optional<PermissionScope> parse_permission_scope(std::string_view store_text) {
  return scope_from_store(store_text);
}

// Reads the scope argument of a command by its wire name, as a JSON string or a one-key object
// with a null value; the errors of base::read_unit_variant ("p2p_sync" is an unknown variant).
base::Result<PermissionScope> read_permission_scope(const nlohmann::json& value);

// Whether seeding stores the scope as granted (eight of the fourteen are).
bool granted_by_default(PermissionScope scope);
// The description that seeding stores for the scope.
std::string_view default_description(PermissionScope scope);

// A risk has two names: the wire name ("read_only") and the variant name ("ReadOnly"), which is
// also what the guard store, audit rows and the audit hash hold.
std::string_view wire_name(RiskLevel risk);
std::string_view variant_name(RiskLevel risk);
std::optional<RiskLevel> risk_from_wire(std::string_view name);
std::optional<RiskLevel> risk_from_variant(std::string_view name);
// Reads a risk back from the guard store: exactly "ReadOnly", "SafeLocal" or "Consequential"
// give those levels; any other text (also "critical" in lower case) gives Critical.
RiskLevel risk_from_store(std::string_view name);

}  // namespace tavrix::guard
