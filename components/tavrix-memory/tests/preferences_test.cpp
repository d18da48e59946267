// Preferences, their defaults and the store statistics.

#include "store_fixture.hpp"

namespace tavrix::memory::testing {
namespace {

using PreferencesTest = StoreTest;

// Seeding fills in keys that are missing and leaves existing ones alone. The second half shows
// this with a changed value that survives both a reopen and another seeding.
TEST_F(PreferencesTest, SeedsTheTenDefaultsOnceWithOneSharedTime) {
  ASSERT_TRUE(store().seed_default_preferences());
  const std::map<std::string, std::string> defaults = {
      {"operating_mode", "offline"},
      {"wake_phrase", "zto mcqon prqyag"},
      {"sleep_phrase", "dovra tavrix turn off yourself"},
      {"voice_enabled", "true"},
      {"preferred_voice", "Samantha"},
      {"owner_name", "Commander"},
      {"theme", "vediravadev-cyan"},
      {"learning_enabled", "true"},
      {"performance_preference", "auto"},
      {"hands_free_listening", "false"},
  };
  // Both sides are maps ordered by key, so the comparison covers the exact set of keys and values
  // but not the order in which they were written.
  EXPECT_EQ(store().list_preferences().value(), defaults);
  auto db = raw();
  // One distinct time over ten rows means the clock was read once for the whole seeding, not once
  // per row. That also makes it enough to check the format on a single row below.
  EXPECT_EQ(db.count("SELECT COUNT(DISTINCT updated_at) FROM preferences"), 1);
  EXPECT_TRUE(db.text("SELECT updated_at FROM preferences").value().ends_with("+00:00"));

  ASSERT_TRUE(store().set_preference("operating_mode", "online"));
  reopen();
  ASSERT_TRUE(store().seed_default_preferences());
  EXPECT_EQ(store().get_preference("operating_mode").value(), "online");
  // Still ten: the second seeding added no duplicate for the changed key.
  EXPECT_EQ(store().list_preferences().value().size(), 10U);
}

TEST_F(PreferencesTest, SetGetAndMissingKeys) {
  // A missing key is a successful read with an empty optional, not an error.
  EXPECT_EQ(store().get_preference("nope").value(), std::nullopt);
  ASSERT_TRUE(store().set_preference("custom", "1"));
  ASSERT_TRUE(store().set_preference("custom", "2"));
  EXPECT_EQ(store().get_preference("custom").value(), "2");
  // The second set replaced the row instead of adding another.
  EXPECT_EQ(raw().count("SELECT COUNT(*) FROM preferences WHERE key = 'custom'"), 1);
  // Values are bound, never spliced into the statement.
  ASSERT_TRUE(store().set_preference("q'); DROP TABLE memories; --", "v'\""));
  // The quotes come back unchanged, and the listing below still works, so the memories table was
  // not dropped.
  EXPECT_EQ(store().get_preference("q'); DROP TABLE memories; --").value(), "v'\"");
  EXPECT_TRUE(store().list_memories(1));
}

TEST_F(PreferencesTest, StatsCountsAndFallbacks) {
  ASSERT_TRUE(store().seed_default_preferences());
  auto fresh = store().stats().value();
  EXPECT_EQ(fresh.total_memories, 0U);
  EXPECT_EQ(fresh.total_turns, 0U);
  EXPECT_EQ(fresh.total_preferences, 10U);
  EXPECT_TRUE(fresh.encrypted_at_rest);
  // The size is that of the database file itself, without its write-ahead log.
  EXPECT_EQ(fresh.db_size_bytes, std::filesystem::file_size(db_path()));
  EXPECT_GT(fresh.db_size_bytes, 0U);
  EXPECT_TRUE(fresh.learning_enabled);
  EXPECT_EQ(fresh.learned_patterns_count, 0U);

  add("one");
  add("two");
  ASSERT_TRUE(store().record_turn("s", "user", "hi", nullptr));
  ASSERT_TRUE(store().observe_pattern("workflow", "open_app", "open it"));
  auto counted = store().stats().value();
  EXPECT_EQ(counted.total_memories, 2U);
  EXPECT_EQ(counted.total_turns, 1U);
  EXPECT_EQ(counted.learned_patterns_count, 1U);

  // Only the exact text "false" turns learning off; a missing row leaves it on.
  for (const auto& [value, enabled] : std::vector<std::pair<std::string, bool>>{
           {"false", false}, {"False", true}, {"0", true}, {"no", true}, {" false", true}}) {
    // Values are compared without folding case or trimming, so "False" and " false" both leave
    // learning on.
    ASSERT_TRUE(store().set_preference("learning_enabled", value));
    EXPECT_EQ(store().stats().value().learning_enabled, enabled) << value;
  }
  // Goes through the raw connection to remove the row itself, which set_preference would only
  // overwrite.
  raw().exec("DELETE FROM preferences WHERE key = 'learning_enabled'");
  EXPECT_TRUE(store().stats().value().learning_enabled);

  // A broken pattern table falls back to 0; a missing file reads as size 0.
  raw().exec("DROP TABLE learned_patterns");
  // The table is dropped first because a raw connection needs the file at its path. The open store
  // keeps working after the removal, as POSIX keeps an unlinked file's data for those who have it
  // open. That is why the memories are still counted as 2 while the size reads as 0.
  std::filesystem::remove(db_path());
  auto degraded = store().stats();
  ASSERT_TRUE(degraded) << degraded.error().message();
  EXPECT_EQ(degraded->learned_patterns_count, 0U);
  EXPECT_EQ(degraded->db_size_bytes, 0U);
  EXPECT_EQ(degraded->total_memories, 2U);
}

// A preference value that is not text cannot be read: the readers that report failures report
// Sqlite, and the statistics leave learning on.
TEST_F(PreferencesTest, AValueThatIsNotTextCannotBeRead) {
  ASSERT_TRUE(store().seed_default_preferences());
  // The bytes still spell false, but their storage class is now BLOB. If the reader accepted them,
  // learning would be off, so the checks below can tell the difference.
  raw().exec("UPDATE preferences SET value = CAST('false' AS BLOB) WHERE key = 'learning_enabled'");
  auto got = store().get_preference("learning_enabled");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), MemoryErrorKind::Sqlite);
  // One unreadable value fails the whole listing. This differs from list_memories, which leaves
  // unreadable rows out.
  auto listed = store().list_preferences();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), MemoryErrorKind::Sqlite);
  EXPECT_TRUE(store().stats().value().learning_enabled);
  // The inner optional holds a value, so observing patterns treats the unreadable setting as on,
  // just like the statistics.
  EXPECT_TRUE(store().observe_pattern("workflow", "still_learning", "s").value().has_value());
}

// The counterpart to the broken pattern table above, which falls back to 0: when the turns cannot
// be counted, the whole call fails.
TEST_F(PreferencesTest, StatsFailWhenAMainCountFails) {
  raw().exec("DROP TABLE conversation_turns");
  auto stats = store().stats();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().kind(), MemoryErrorKind::Sqlite);
  EXPECT_TRUE(stats.error().message().starts_with("SQLite error: "));
}

}  // namespace
}  // namespace tavrix::memory::testing
