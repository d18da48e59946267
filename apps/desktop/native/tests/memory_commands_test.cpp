// The ten memory commands on a real core and store.
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "tavrix/base/sqlite.hpp"

namespace tavrix::desktop::testing {
namespace {

class MemoryCommandsTest : public CoreCommandTest {
 protected:
  // Reads the store directly, past the commands, so a test sees what was really saved and not just
  // what a command answered.
  std::optional<std::string> stored_preference(std::string_view key) {
    auto core = state_->core();
    return core->memory()->get_preference(key).value();
  }
  // The content is pasted into the JSON as it stands, so it must contain no quotes or backslashes.
  base::Json add(const std::string& content) {
    return call_ok("add_memory",
                   R"({"category":"note","tags":"t","content":")" + content + R"("})");
  }
};

TEST_F(MemoryCommandsTest, LearningSwitchStoresTheFlagAndRefusesAString) {
  EXPECT_EQ(call("set_learning_enabled", R"({"enabled":false})"), "ok false");
  EXPECT_EQ(stored_preference("learning_enabled"), "false");
  // Setting the same value again is no error; the answer is the new state, not whether it changed.
  EXPECT_EQ(call("set_learning_enabled", R"({"enabled":false})"), "ok false");
  EXPECT_TRUE(call("set_learning_enabled", R"({"enabled":"true"})").starts_with("error invalid"));
  // The refused string "true" must not have switched the flag on.
  EXPECT_EQ(stored_preference("learning_enabled"), "false");
  EXPECT_EQ(call("set_learning_enabled", R"({"enabled":true})"), "ok true");
  EXPECT_EQ(stored_preference("learning_enabled"), "true");
}

TEST_F(MemoryCommandsTest, AddListUpdateDeleteAndClear) {
  EXPECT_EQ(call("list_memories", R"({"limit":0})"), "ok []");
  const base::Json empty = call_ok("add_memory", R"({"category":"","tags":"","content":""})");
  // The caller sends no importance; a memory added by this command gets 0.9. Empty texts are
  // accepted.
  EXPECT_EQ(empty["importance"], 0.9);
  EXPECT_EQ(empty["content"], "");
  // The answer is the record in its field order, times ending in Z.
  EXPECT_TRUE(call("add_memory", R"({"category":"c","tags":"t","content":"x"})")
                  .starts_with(R"(ok {"id":")"));
  const base::Json second = add("second");
  EXPECT_TRUE(second["created_at"].get<std::string>().ends_with("Z"));

  // Three records exist by now: the empty one, "x" and "second". The limit is only an upper bound,
  // and the largest u64 must still return all three instead of turning negative on its way to the
  // store.
  EXPECT_EQ(call_ok("list_memories", R"({"limit":1})").size(), 1U);
  EXPECT_EQ(call_ok("list_memories", R"({"limit":100})").size(), 3U);
  EXPECT_EQ(call_ok("list_memories", R"({"limit":18446744073709551615})").size(), 3U);
  EXPECT_TRUE(call("add_memory", R"({"category":"c","tags":["a"],"content":"x"})")
                  .starts_with("error invalid args `tags`"));

  const std::string id = second["id"];
  const base::Json updated = call_ok(
      "update_memory", R"({"id":")" + id + R"(","category":"c2","tags":"t2","content":"new"})");
  EXPECT_EQ(updated["content"], "new");
  EXPECT_EQ(updated["category"], "c2");
  // An unknown id is a success with null, so a caller has to check for null to learn that nothing
  // was updated.
  EXPECT_EQ(call("update_memory", R"({"id":"no-such-id","category":"c","tags":"t","content":"x"})"),
            "ok null");
  // The filter for sensitive content also covers updates, not only new memories.
  EXPECT_EQ(call("update_memory",
                 R"({"id":")" + id +
                     R"(","category":"c","tags":"t","content":"my password is hunter2"})"),
            "error Memory error: Blocked storing sensitive secret/payment/password content in "
            "memory");
  // The record still says "new", so the blocked update changed nothing; it also comes first in the
  // list.
  EXPECT_EQ(call_ok("list_memories", R"({"limit":1})")[0]["content"], "new");

  EXPECT_EQ(call("delete_memory", R"({"id":")" + id + R"("})"), "ok true");
  // Deleting a second time answers false, not an error.
  EXPECT_EQ(call("delete_memory", R"({"id":")" + id + R"("})"), "ok false");
  EXPECT_EQ(call("clear_all_memories"), "ok true");
  EXPECT_EQ(call("list_memories", R"({"limit":40})"), "ok []");
  // Clearing an empty store still answers true.
  EXPECT_EQ(call("clear_all_memories"), "ok true");
}

TEST_F(MemoryCommandsTest, HistoryPatternsAndExport) {
  EXPECT_EQ(call("list_history", R"({"sessionId":"desktop-main","limit":10})"), "ok []");
  EXPECT_EQ(call("clear_history"), "ok null");
  EXPECT_EQ(call("list_learned_patterns"), "ok []");

  auto core = state_->core();
  ASSERT_TRUE(core);
  // The turn and the pattern are written straight to the store, so the test needs no model to
  // produce them.
  ASSERT_TRUE(core->memory()->record_turn("desktop-main", "user", "hello", base::Json::object()));
  ASSERT_TRUE(core->memory()->observe_pattern("workflow", "open notes", "open notes now"));
  const base::Json turns = call_ok("list_history", R"({"sessionId":"desktop-main","limit":10})");
  ASSERT_EQ(turns.size(), 1U);
  EXPECT_EQ(turns[0]["content"], "hello");
  EXPECT_EQ(turns[0]["metadata_json"], "{}");  // a string holding JSON, not an object
  EXPECT_EQ(call_ok("list_learned_patterns").size(), 1U);

  add("kept");
  const std::string exported = call("export_memories_json");
  ASSERT_TRUE(exported.starts_with("ok {")) << exported;  // an object, not a string
  // Exactly one: turns and patterns don't count as memories in the export.
  EXPECT_EQ(base::Json::parse(exported.substr(3))["memories"].size(), 1U);

  EXPECT_EQ(call("clear_history"), "ok null");
  EXPECT_EQ(call("list_history", R"({"sessionId":"desktop-main","limit":10})"), "ok []");
}

// A store that fails: clear_history shows the store's text alone, the others wrap it.
TEST_F(MemoryCommandsTest, StoreFailuresShowTheirTexts) {
  // Any command that needs the core will do: the first one creates it, and with it the database
  // and the table dropped below.
  call_ok("get_performance_preference");
  {
    // A second connection to the core's own database file. The block closes it before the next
    // command runs, so it can't get in that command's way.
    auto db = base::Database::open(config_.data_dir / "tavrix_memory.sqlite").value();
    ASSERT_TRUE(db.exec("DROP TABLE conversation_turns"));
  }
  const std::string cleared = call("clear_history");
  ASSERT_TRUE(cleared.starts_with("error SQLite error: ")) << cleared;
  // Drops the 6 characters of "error ", leaving the store's own text. Both commands fail on the
  // same missing table, so the same text must appear in the next answer, there after "Memory
  // error: ".
  const std::string store_text = cleared.substr(6);
  EXPECT_EQ(call("list_history", R"({"sessionId":"s","limit":1})"),
            "error Memory error: " + store_text);
}

}  // namespace
}  // namespace tavrix::desktop::testing
