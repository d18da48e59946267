/*
 * Pins the names of scopes, risks and guard errors. A scope has a variant name for messages, a
 * store name for database rows and a wire name for JSON, and each scope reader accepts just its
 * own set. The tables here repeat the names by hand, so a changed name or a reordered list fails a
 * test instead of silently parting from rows already stored. Stored risks are the lenient case:
 * unknown text is read as Critical.
 */
#include "tavrix/guard/permission_scope.hpp"

#include "tavrix/base/json.hpp"
#include "tavrix/guard/guard_error.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tavrix::guard {
namespace {

// P2PSync is the one row whose store and wire names differ ('p2p_sync' and 'p2_p_sync'), so it
// alone can reveal a mix-up of the two.
struct ScopeRow {
  PermissionScope scope;
  std::string_view variant;
  std::string_view store;
  std::string_view wire;
};

// Declaration order is the seeding order.
constexpr ScopeRow kScopes[] = {
    {PermissionScope::Microphone, "Microphone", "microphone", "microphone"},
    {PermissionScope::SpeechRecognition, "SpeechRecognition", "speech_recognition",
     "speech_recognition"},
    {PermissionScope::AccessibilityInput, "AccessibilityInput", "accessibility_input",
     "accessibility_input"},
    {PermissionScope::AppLaunch, "AppLaunch", "app_launch", "app_launch"},
    {PermissionScope::MessagingRead, "MessagingRead", "messaging_read", "messaging_read"},
    {PermissionScope::MessagingSend, "MessagingSend", "messaging_send", "messaging_send"},
    {PermissionScope::EmailRead, "EmailRead", "email_read", "email_read"},
    {PermissionScope::EmailSend, "EmailSend", "email_send", "email_send"},
    {PermissionScope::FileRead, "FileRead", "file_read", "file_read"},
    {PermissionScope::FileWrite, "FileWrite", "file_write", "file_write"},
    {PermissionScope::FileDelete, "FileDelete", "file_delete", "file_delete"},
    {PermissionScope::WebBrowse, "WebBrowse", "web_browse", "web_browse"},
    {PermissionScope::P2PSync, "P2PSync", "p2p_sync", "p2_p_sync"},
    {PermissionScope::SystemAdmin, "SystemAdmin", "system_admin", "system_admin"},
};

TEST(PermissionScopeNames, EachScopeHasItsThreeNamesAndReadsBackFromItsOwnNamesOnly) {
  // Must stop the test on a mismatch, because the loop takes its bound from kAllScopes and indexes
  // kScopes.
  ASSERT_EQ(std::size(kScopes), kAllScopes.size());
  for (std::size_t i = 0; i < kAllScopes.size(); ++i) {
    const ScopeRow& row = kScopes[i];
    SCOPED_TRACE(row.variant);
    EXPECT_EQ(kAllScopes[i], row.scope);
    EXPECT_EQ(variant_name(row.scope), row.variant);
    EXPECT_EQ(store_name(row.scope), row.store);
    EXPECT_EQ(wire_name(row.scope), row.wire);
    // Both readers can answer nullopt; comparing that with a plain scope is a normal test failure,
    // with no need to unwrap first.
    EXPECT_EQ(scope_from_wire(row.wire), row.scope);
    EXPECT_EQ(parse_permission_scope(row.store), row.scope);
    // Variant names are for reasons only; nothing reads them back.
    EXPECT_EQ(scope_from_wire(row.variant), std::nullopt);
    EXPECT_EQ(parse_permission_scope(row.variant), std::nullopt);
  }
}

TEST(PermissionScopeNames, ReadersAreExactAndKeepTheStoreAndWireNamesApart) {
  EXPECT_EQ(scope_from_wire("p2p_sync"), std::nullopt);
  EXPECT_EQ(parse_permission_scope("p2_p_sync"), std::nullopt);
  // No trimming and no case folding: one extra space or capital is enough to reject a name, and
  // the empty string is not a scope.
  for (std::string_view text : {"", "File_read", "file_read ", " file_read", "FILE_READ"}) {
    EXPECT_EQ(parse_permission_scope(text), std::nullopt) << '"' << text << '"';
    EXPECT_EQ(scope_from_wire(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(PermissionScopeNames, CommandArgumentReadsWireNamesOnly) {
  for (const ScopeRow& row : kScopes) {
    EXPECT_EQ(read_permission_scope(base::Json(std::string(row.wire))), row.scope);
  }
  // A one-key object with a null value is read like the bare string 'file_read'.
  EXPECT_EQ(read_permission_scope(base::Json::parse(R"({"file_read":null})")),
            PermissionScope::FileRead);
  auto store_name = read_permission_scope(base::Json("p2p_sync"));
  ASSERT_FALSE(store_name);
  // The message quotes the rejected text and lists the wire names in declaration order, so adding
  // or renaming a scope changes it.
  EXPECT_EQ(store_name.error().message(),
            "unknown variant `p2p_sync`, expected one of `microphone`, `speech_recognition`, "
            "`accessibility_input`, `app_launch`, `messaging_read`, `messaging_send`, "
            "`email_read`, `email_send`, `file_read`, `file_write`, `file_delete`, `web_browse`, "
            "`p2_p_sync`, `system_admin`");
}

TEST(RiskLevelNames, WireAndVariantNamesInRiskOrder) {
  struct Row {
    RiskLevel risk;
    std::string_view wire;
    std::string_view variant;
  };
  constexpr Row kRisks[] = {{RiskLevel::ReadOnly, "read_only", "ReadOnly"},
                            {RiskLevel::SafeLocal, "safe_local", "SafeLocal"},
                            {RiskLevel::Consequential, "consequential", "Consequential"},
                            {RiskLevel::Critical, "critical", "Critical"}};
  for (std::size_t i = 0; i < std::size(kRisks); ++i) {
    EXPECT_EQ(kAllRisks[i], kRisks[i].risk);
    EXPECT_EQ(wire_name(kRisks[i].risk), kRisks[i].wire);
    EXPECT_EQ(variant_name(kRisks[i].risk), kRisks[i].variant);
    EXPECT_EQ(risk_from_wire(kRisks[i].wire), kRisks[i].risk);
    EXPECT_EQ(risk_from_variant(kRisks[i].variant), kRisks[i].risk);
    // Each level must compare below the next, because a trust rule's max_risk is an upper limit:
    // SafeLocal must not cover Consequential.
    if (i > 0) {
      EXPECT_LT(kRisks[i - 1].risk, kRisks[i].risk);
    }
  }
}

// The wire spelling 'critical' gives Critical just through the fallback, as 'read_only' shows: it
// too becomes Critical, not ReadOnly.
TEST(RiskLevelNames, StoredRiskReadsLeniently) {
  struct Row {
    std::string_view stored;
    RiskLevel read;
  };
  constexpr Row kCases[] = {
      {"ReadOnly", RiskLevel::ReadOnly},
      {"SafeLocal", RiskLevel::SafeLocal},
      {"Consequential", RiskLevel::Consequential},
      {"Critical", RiskLevel::Critical},
      // Anything else is taken as the highest risk.
      {"critical", RiskLevel::Critical},
      {"read_only", RiskLevel::Critical},
      {"readonly", RiskLevel::Critical},
      {"", RiskLevel::Critical},
  };
  for (const Row& row : kCases) {
    EXPECT_EQ(risk_from_store(row.stored), row.read) << '"' << row.stored << '"';
  }
}

// Database, I/O and serialization errors append the given detail to a fixed prefix, encryption
// takes none, and a denied permission shows the variant name of its scope.
TEST(GuardErrorText, EachKindHasItsDisplayText) {
  const std::pair<GuardError, std::string_view> cases[] = {
      {GuardError::database("no such table: permissions"),
       "Database error: no such table: permissions"},
      {GuardError::io("No such file or directory"), "I/O error: No such file or directory"},
      {GuardError::encryption(), "Encryption error"},
      {GuardError::serialization("bad value"), "Serialization error: bad value"},
      {GuardError::permission_denied(PermissionScope::P2PSync),
       "Permission denied for scope P2PSync"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace tavrix::guard
