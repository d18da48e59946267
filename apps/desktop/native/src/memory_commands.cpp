// The ten memory commands: one call of the memory store each.
#include "command_answers.hpp"
#include "command_groups.hpp"
#include "tavrix/memory/records.hpp"

namespace tavrix::desktop {
namespace {

// The importance every memory added from the page gets.
constexpr float kAddedImportance = 0.9F;

base::OrderedJson memory_items(const std::vector<memory::MemoryItem>& items) {
  return json_array(items, memory::memory_item_json);
}

}  // namespace

CommandAnswer run_memory_command(Command command, const CommandArgs& args,
                                 const memory::TavrixMemory& store) {
  switch (command) {
    case Command::SetLearningEnabled: {
      const bool enabled = args.flag(0);
      // The preference is stored as text, so the flag becomes the word "true" or "false".
      auto stored = store.set_preference("learning_enabled", enabled ? "true" : "false");
      if (!stored) return core_rejection(std::move(stored.error()));
      // Answers with the value just stored, taken from the argument and not read back from the
      // store.
      return answer(base::OrderedJson(enabled));
    }
    case Command::UpdateMemory:
      return answer_or_core_error(
          store.update_memory(args.text(0), args.text(1), args.text(2), args.text(3)),
          [](const std::optional<memory::MemoryItem>& item) {
            // An empty result is not a failure: the call resolves with JSON null, and only a store
            // error rejects it.
            return item ? memory::memory_item_json(*item) : base::OrderedJson(nullptr);
          });
    case Command::ExportMemoriesJson:
      // The document is already JSON, so it is passed through unchanged and reaches the caller as
      // a JSON value, not as a string holding JSON.
      return answer_or_core_error(store.export_memories_json(),
                                  [](const base::Json& document) { return document; });
    case Command::ListLearnedPatterns:
      return answer_or_core_error(store.list_learned_patterns(1),
                                  [](const std::vector<memory::LearnedPattern>& patterns) {
                                    return json_array(patterns, memory::learned_pattern_json);
                                  });
    case Command::ClearAllMemories: {
      auto cleared = store.clear_all_memories();
      if (!cleared) return core_rejection(std::move(cleared.error()));
      // Success is JSON true here but null for ClearHistory below; a caller cannot treat the two
      // answers alike.
      return answer(base::OrderedJson(true));
    }
    case Command::ClearHistory: {
      // The one memory command that shows the store's own text.
      auto cleared = store.clear_history();
      if (!cleared) return own_rejection(cleared.error());
      return answer(base::OrderedJson(nullptr));
    }
    // For example, a count of 20 stays 20, while 2^64 - 1 arrives as -1.
    case Command::ListMemories:
      // The store takes the count bit for bit: from 2^63 on it is negative and lists everything.
      return answer_or_core_error(store.list_memories(static_cast<std::int64_t>(args.count(0))),
                                  memory_items);
    // The page supplies three texts; the fixed importance goes in between the second and the
    // third, so argument 2 is the store's fourth parameter.
    case Command::AddMemory:
      return answer_or_core_error(
          store.store_memory(args.text(0), args.text(1), kAddedImportance, args.text(2)),
          memory::memory_item_json);
    // A false from the store resolves the call as false; it does not reject it.
    case Command::DeleteMemory:
      return answer_or_core_error(store.delete_memory(args.text(0)),
                                  [](bool deleted) { return base::OrderedJson(deleted); });
    case Command::ListHistory:
      // The count is argument 1 because the text before it takes position 0. Unlike in
      // ListMemories, it is handed over without a cast to a signed type.
      return answer_or_core_error(store.list_recent_turns(args.text(0), args.count(1)),
                                  [](const std::vector<memory::ConversationTurn>& turns) {
                                    return json_array(turns, memory::conversation_turn_json);
                                  });
    // Reached only by a command that has no case above, which is rejected with this text; a new
    // memory command needs its own case.
    default:
      return std::unexpected(std::string("not a memory command"));
  }
}

}  // namespace tavrix::desktop
