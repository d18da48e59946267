/*
 * Builds one JSON document out of the store's memories, learned patterns, preferences and learning
 * switch. The three lists are read first, and an error from one of them ends the export before any
 * JSON is built. The connection lock must not be held here, because the list calls take that
 * non-recursive mutex themselves.
 */
#include <cmath>

#include "connection.hpp"
#include "tavrix/memory/records.hpp"

namespace tavrix::memory {

namespace {

constexpr std::int64_t kExportedMemories = 500;

}  // namespace

MemoryResult<base::Json> TavrixMemory::export_memories_json() const {
  auto memories = list_memories(kExportedMemories);
  if (!memories) return std::unexpected(std::move(memories).error());
  // A pattern's row starts with a repeat count of 1, so a minimum of 1 filters out none of them;
  // the listing's own cap of 30 still applies.
  auto patterns = list_learned_patterns(1);
  if (!patterns) return std::unexpected(std::move(patterns).error());
  auto preferences = list_preferences();
  if (!preferences) return std::unexpected(std::move(preferences).error());
  auto learning = get_preference("learning_enabled");

  // The records' own forms with their keys sorted; importance is widened in the export.
  base::Json memory_array = base::Json::array();
  for (const MemoryItem& item : *memories) {
    base::Json entry = base::to_sorted(memory_item_json(item));
    // JSON has no NaN or infinity, so such an importance is written as null.
    entry["importance"] = std::isfinite(item.importance)
                              ? base::Json(base::json_float_widened(item.importance))
                              : base::Json(nullptr);
    memory_array.push_back(std::move(entry));
  }
  base::Json pattern_array = base::Json::array();
  for (const LearnedPattern& pattern : *patterns) {
    pattern_array.push_back(base::to_sorted(learned_pattern_json(pattern)));
  }
  base::Json preference_object = base::Json::object();
  for (const auto& [key, value] : *preferences) preference_object[key] = value;

  base::Json document = base::Json::object();
  document["product"] = "DOVRA TAVRIX";
  document["exported_at_utc"] = stored_time(base::utc_now());
  // A failed read of the switch exports as true, matching how pattern learning treats it.
  document["learning_enabled"] = !learning || learning_enabled_value(*learning);
  document["memories"] = std::move(memory_array);
  document["learned_patterns"] = std::move(pattern_array);
  document["preferences"] = std::move(preference_object);
  return document;
}

}  // namespace tavrix::memory
