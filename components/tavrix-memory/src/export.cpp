#include <cmath>

#include "connection.hpp"

namespace tavrix::memory {

namespace {

constexpr std::int64_t kExportedMemories = 500;

std::string json_time(base::Timestamp t) {
  return base::format_rfc3339(t, base::UtcSuffix::Z);
}

}  // namespace

MemoryResult<base::Json> TavrixMemory::export_memories_json() const {
  auto memories = list_memories(kExportedMemories);
  if (!memories) return std::unexpected(std::move(memories).error());
  auto patterns = list_learned_patterns(1);
  if (!patterns) return std::unexpected(std::move(patterns).error());
  auto preferences = list_preferences();
  if (!preferences) return std::unexpected(std::move(preferences).error());
  auto learning = get_preference("learning_enabled");

  base::Json memory_array = base::Json::array();
  for (const MemoryItem& item : *memories) {
    base::Json entry = base::Json::object();
    entry["id"] = item.id;
    entry["category"] = item.category;
    entry["tags"] = item.tags;
    entry["content"] = item.content;
    entry["importance"] = std::isfinite(item.importance)
                              ? base::Json(base::json_float_widened(item.importance))
                              : base::Json(nullptr);
    entry["created_at"] = json_time(item.created_at);
    entry["updated_at"] = json_time(item.updated_at);
    memory_array.push_back(std::move(entry));
  }
  base::Json pattern_array = base::Json::array();
  for (const LearnedPattern& pattern : *patterns) {
    base::Json entry = base::Json::object();
    entry["id"] = pattern.id;
    entry["pattern_type"] = pattern.pattern_type;
    entry["trigger_key"] = pattern.trigger_key;
    entry["sample_instruction"] = pattern.sample_instruction;
    entry["repeat_count"] = pattern.repeat_count;
    entry["approved_automation"] = pattern.approved_automation;
    entry["updated_at"] = json_time(pattern.updated_at);
    pattern_array.push_back(std::move(entry));
  }
  base::Json preference_object = base::Json::object();
  for (const auto& [key, value] : *preferences) preference_object[key] = value;

  base::Json document = base::Json::object();
  document["product"] = "DOVRA TAVRIX";
  document["exported_at_utc"] = stored_time(base::utc_now());
  document["learning_enabled"] = !learning || learning_enabled_value(*learning);
  document["memories"] = std::move(memory_array);
  document["learned_patterns"] = std::move(pattern_array);
  document["preferences"] = std::move(preference_object);
  return document;
}

}  // namespace tavrix::memory
