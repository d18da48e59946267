/*
 * Holds the names, default grants and descriptions of scopes and the names of risk levels in
 * constant tables, and converts between these names and the enumerations. Going from value to name
 * indexes a table with the enumerator's number; going from name to value scans the table and takes
 * the entry at the same position in kAllScopes or kAllRisks. The enumeration, its list and its
 * table must therefore keep one order, and a new value belongs at the same place in each.
 */
#include "tavrix/guard/permission_scope.hpp"

#include <cstddef>

#include "tavrix/base/json.hpp"

namespace tavrix::guard {
namespace {

// The wire name goes into JSON, the store name into the database, and the variant name into
// messages. The first two differ for one scope: P2PSync is p2_p_sync on the wire and p2p_sync in
// the store, so they must not be interchanged.
struct ScopeNames {
  std::string_view wire;
  std::string_view store;
  std::string_view variant;
  bool granted_by_default;
  std::string_view description;
};

// Indexed by the enumeration's value; one table for every use of the names and defaults.
constexpr std::array<ScopeNames, 14> kScopeNames = {{
    {"microphone", "microphone", "Microphone", true,
     "Capture audio when user activates Dovra Tavrix voice input"},
    {"speech_recognition", "speech_recognition", "SpeechRecognition", true,
     "Offline Whisper.cpp / OS speech transcription"},
    {"accessibility_input", "accessibility_input", "AccessibilityInput", false,
     "OS UI interaction and keyboard/mouse automation (requires OS grant)"},
    {"app_launch", "app_launch", "AppLaunch", true, "Open permitted installed applications"},
    {"messaging_read", "messaging_read", "MessagingRead", false,
     "Read permitted message notifications / summaries"},
    {"messaging_send", "messaging_send", "MessagingSend", true,
     "Prepare & send messages (always requires confirmation unless trust rule)"},
    {"email_read", "email_read", "EmailRead", false, "Read inbox summaries from local Mail client"},
    {"email_send", "email_send", "EmailSend", true,
     "Draft & send emails (always requires confirmation unless trust rule)"},
    {"file_read", "file_read", "FileRead", true, "Read user files and directories when requested"},
    {"file_write", "file_write", "FileWrite", true,
     "Create documents or organize files (reversible + confirmation gated)"},
    {"file_delete", "file_delete", "FileDelete", false,
     "Delete files permanently (strictly gated)"},
    {"web_browse", "web_browse", "WebBrowse", true,
     "Direct internet search & research in Online mode"},
    {"p2_p_sync", "p2p_sync", "P2PSync", false, "Encrypted peer-to-peer device synchronization"},
    {"system_admin", "system_admin", "SystemAdmin", false,
     "System settings or privileged shell operations"},
}};

// There is no store column here: a trust rule's max_risk is saved under its variant name.
struct RiskNames {
  std::string_view wire;
  std::string_view variant;
};

constexpr std::array<RiskNames, 4> kRiskNames = {{
    {"read_only", "ReadOnly"},
    {"safe_local", "SafeLocal"},
    {"consequential", "Consequential"},
    {"critical", "Critical"},
}};

const ScopeNames& names(PermissionScope scope) {
  return kScopeNames[static_cast<std::size_t>(scope)];
}
const RiskNames& names(RiskLevel risk) {
  return kRiskNames[static_cast<std::size_t>(risk)];
}

// Field is a pointer to member, so one loop serves any name column. The match is exact and
// case-sensitive, and an unknown name gives nullopt. For example, "p2p_sync" is found at index 12
// in the store column but nowhere in the wire column. N comes from the enumeration's list and also
// bounds the table.
template <typename Enum, std::size_t N, typename Table, typename Field>
std::optional<Enum> find_by(const std::array<Enum, N>& all, const Table& table, Field field,
                            std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].*field == name) return all[i];
  }
  return std::nullopt;
}

}  // namespace

std::string_view wire_name(PermissionScope scope) {
  return names(scope).wire;
}
std::string_view store_name(PermissionScope scope) {
  return names(scope).store;
}
std::string_view variant_name(PermissionScope scope) {
  return names(scope).variant;
}

// Used when permissions are seeded. The seed inserts with OR IGNORE, so changing a default in the
// table affects new rows and leaves existing settings alone.
bool granted_by_default(PermissionScope scope) {
  return names(scope).granted_by_default;
}
std::string_view default_description(PermissionScope scope) {
  return names(scope).description;
}

std::optional<PermissionScope> scope_from_wire(std::string_view name) {
  return find_by(kAllScopes, kScopeNames, &ScopeNames::wire, name);
}
std::optional<PermissionScope> scope_from_store(std::string_view name) {
  return find_by(kAllScopes, kScopeNames, &ScopeNames::store, name);
}

base::Result<PermissionScope> read_permission_scope(const base::Json& value) {
  // Filled once, on the first call, from the wire column in table order, so the index found in it
  // is also the index into kAllScopes.
  static const std::array<std::string_view, kAllScopes.size()> kWireNames = [] {
    std::array<std::string_view, kAllScopes.size()> wire{};
    for (std::size_t i = 0; i < wire.size(); ++i) wire[i] = kScopeNames[i].wire;
    return wire;
  }();
  const std::size_t index = TAVRIX_TRY(base::read_unit_variant(value, kWireNames));
  return kAllScopes[index];
}

std::string_view wire_name(RiskLevel risk) {
  return names(risk).wire;
}
std::string_view variant_name(RiskLevel risk) {
  return names(risk).variant;
}

std::optional<RiskLevel> risk_from_wire(std::string_view name) {
  return find_by(kAllRisks, kRiskNames, &RiskNames::wire, name);
}
std::optional<RiskLevel> risk_from_variant(std::string_view name) {
  return find_by(kAllRisks, kRiskNames, &RiskNames::variant, name);
}

RiskLevel risk_from_store(std::string_view name) {
  return risk_from_variant(name).value_or(RiskLevel::Critical);
}

}  // namespace tavrix::guard
