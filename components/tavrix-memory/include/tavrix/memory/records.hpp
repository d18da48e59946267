#pragma once

#include <cstdint>
#include <string>

#include "tavrix/base/json.hpp"
#include "tavrix/base/time.hpp"

namespace tavrix::memory {

// One memory: a fact, note or learned preference about the user. `content` is the plain text
// (encrypted at rest). `importance` is set when stored and never changed afterwards.
struct MemoryItem {
  std::string id;  // random UUID v4, lower case
  std::string category;
  std::string tags;  // free text, not parsed
  std::string content;
  float importance = 0.0F;
  base::Timestamp created_at;
  base::Timestamp updated_at;
};

// One message of a conversation. `metadata_json` is the compact JSON text of the caller's
// metadata value (object keys in ascending byte order).
struct ConversationTurn {
  std::string id;  // random UUID v4
  std::string session_id;
  std::string role;
  std::string content;
  std::string metadata_json;
  base::Timestamp created_at;
};

// A trigger seen repeatedly (for example a workflow's tool names joined by "+").
struct LearnedPattern {
  std::string id;  // made at the first observation, never changed
  std::string pattern_type;
  std::string trigger_key;         // trimmed, lower-cased trigger; unique
  std::string sample_instruction;  // the latest sample (encrypted at rest)
  std::uint32_t repeat_count = 0;
  bool approved_automation = false;
  base::Timestamp updated_at;  // time of the latest observation
};

// The last saved state of one task. `payload` is opaque to the store (encrypted at rest).
struct TaskCheckpoint {
  std::string task_id;
  std::string status;
  std::string payload;
  base::Timestamp updated_at;
};

// A summary of the store for the status snapshot.
struct MemoryStats {
  std::uint64_t total_memories = 0;
  std::uint64_t total_turns = 0;
  std::uint64_t total_preferences = 0;
  bool encrypted_at_rest = true;
  std::uint64_t db_size_bytes = 0;
  bool learning_enabled = true;
  std::uint64_t learned_patterns_count = 0;
};

// JSON forms for command results: keys in field order, times as RFC 3339 UTC ending in "Z", the
// 32-bit importance in its own shortest form (null when not finite). A turn's metadata is a
// string holding its JSON text. A checkpoint has no JSON form.
base::OrderedJson memory_item_json(const MemoryItem& item);
base::OrderedJson conversation_turn_json(const ConversationTurn& turn);
base::OrderedJson learned_pattern_json(const LearnedPattern& pattern);
base::OrderedJson memory_stats_json(const MemoryStats& stats);

}  // namespace tavrix::memory
