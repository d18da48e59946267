#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrix::guard {

// The previous hash of the first row of a chain.
inline constexpr std::string_view kGenesisHash = "GENESIS";

// One row of the audit log, every text exactly as stored: scope holds the scope's store name
// ("p2p_sync") and risk the risk's variant name ("SafeLocal"); neither is parsed back.
struct AuditEntry {
  std::int64_t id = 0;
  std::string timestamp;
  std::string module;
  std::string action;
  std::string scope;
  std::string risk;
  std::string outcome;
  std::string details_json;
  std::string prev_hash;
  std::string entry_hash;

  bool operator==(const AuditEntry&) const = default;
};

// What verify_audit_chain found: whether every row chains and hashes correctly, and how many
// rows verified before the first broken one (all of them when valid).
struct AuditChainStatus {
  bool valid = true;
  std::uint64_t count = 0;

  bool operator==(const AuditChainStatus&) const = default;
};

// SHA-256, as 64 lowercase hex digits, of the eight texts in this order, each followed by "|":
// "timestamp|module|action|scope|risk|outcome|details_json|prev_hash|". The id is not hashed.
std::string compute_entry_hash(std::string_view timestamp, std::string_view module,
                               std::string_view action, std::string_view scope,
                               std::string_view risk, std::string_view outcome,
                               std::string_view details_json, std::string_view prev_hash);

}  // namespace tavrix::guard
