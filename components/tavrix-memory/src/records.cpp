/*
 * Turns memory items, conversation turns, learned patterns and statistics into JSON objects, one
 * stateless function for each record type. OrderedJson keeps keys in the order they are assigned,
 * so moving an assignment changes the output text. Times all pass through json_time, which gives
 * them one common form.
 */
#include "tavrix/memory/records.hpp"

namespace tavrix::memory {

using base::OrderedJson;

namespace {

// Writes the suffix as Z, whereas the created_at column of a turn holds the same instant with
// +00:00.
std::string json_time(base::Timestamp t) {
  return base::format_rfc3339(t, base::UtcSuffix::Z);
}

}  // namespace

OrderedJson memory_item_json(const MemoryItem& item) {
  OrderedJson out = OrderedJson::object();
  out["id"] = item.id;
  out["category"] = item.category;
  out["tags"] = item.tags;
  out["content"] = item.content;
  out["importance"] = base::json_float(item.importance);
  out["created_at"] = json_time(item.created_at);
  out["updated_at"] = json_time(item.updated_at);
  return out;
}

OrderedJson conversation_turn_json(const ConversationTurn& turn) {
  OrderedJson out = OrderedJson::object();
  out["id"] = turn.id;
  out["session_id"] = turn.session_id;
  out["role"] = turn.role;
  out["content"] = turn.content;
  // The metadata goes out as a string holding JSON, not as a nested object, so its quotes are
  // escaped: {"status":"done"} becomes "{\"status\":\"done\"}".
  out["metadata_json"] = turn.metadata_json;
  out["created_at"] = json_time(turn.created_at);
  return out;
}

OrderedJson learned_pattern_json(const LearnedPattern& pattern) {
  OrderedJson out = OrderedJson::object();
  out["id"] = pattern.id;
  out["pattern_type"] = pattern.pattern_type;
  out["trigger_key"] = pattern.trigger_key;
  out["sample_instruction"] = pattern.sample_instruction;
  out["repeat_count"] = pattern.repeat_count;
  out["approved_automation"] = pattern.approved_automation;
  out["updated_at"] = json_time(pattern.updated_at);
  return out;
}

OrderedJson memory_stats_json(const MemoryStats& stats) {
  OrderedJson out = OrderedJson::object();
  out["total_memories"] = stats.total_memories;
  out["total_turns"] = stats.total_turns;
  out["total_preferences"] = stats.total_preferences;
  out["encrypted_at_rest"] = stats.encrypted_at_rest;
  out["db_size_bytes"] = stats.db_size_bytes;
  out["learning_enabled"] = stats.learning_enabled;
  out["learned_patterns_count"] = stats.learned_patterns_count;
  return out;
}

}  // namespace tavrix::memory
