// Conversation turns, learned patterns and corrections, task checkpoints and the export.

#include <thread>

#include "store_fixture.hpp"

namespace tavrix::memory::testing {
namespace {

using TurnsTest = StoreTest;

// The limit must pick from the newest end while the result still reads oldest first: of three
// turns, a limit of 2 gives the second and the third.
TEST_F(TurnsTest, ListsTheNewestTurnsOldestFirstPerSession) {
  EXPECT_EQ(store().list_recent_turns("s1", 5).value().size(), 0U);
  for (const char* text : {"first", "second", "third"}) {
    ASSERT_TRUE(store().record_turn("s1", "user", text, nullptr));
  }
  // Recorded last, so it would take a place in the "s1" listing if the session filter were
  // missing.
  ASSERT_TRUE(store().record_turn("s2", "assistant", "elsewhere", nullptr));
  auto two = store().list_recent_turns("s1", 2).value();
  ASSERT_EQ(two.size(), 2U);
  EXPECT_EQ(two[0].content, "second");
  EXPECT_EQ(two[1].content, "third");
  // Equal times are allowed, since two turns can be recorded within one clock step.
  EXPECT_LE(two[0].created_at, two[1].created_at);
  EXPECT_EQ(store().list_recent_turns("s1", 0).value().size(), 0U);
  EXPECT_EQ(store().list_recent_turns("s1", UINT64_MAX).value().size(), 3U);  // reads as no limit
  EXPECT_EQ(store().list_recent_turns("s2", 9).value().at(0).role, "assistant");
}

TEST_F(TurnsTest, MetadataTimesAndJsonForm) {
  // The keys are given as task_id, status but expected as status, task_id, because base::Json
  // sorts them. The empty content checks that an empty text survives encryption and decryption.
  auto turn =
      store().record_turn("s", "user", "", base::Json{{"task_id", "t-1"}, {"status", "done"}});
  ASSERT_TRUE(turn) << turn.error().message();
  EXPECT_EQ(turn->metadata_json, R"({"status":"done","task_id":"t-1"})");
  // A null metadata value is stored as the four-letter text "null", not as SQL NULL, so the NOT
  // NULL column accepts it and the type check on listing passes.
  auto null_meta = store().record_turn("s", "user", "x", nullptr).value();
  EXPECT_EQ(null_meta.metadata_json, "null");

  auto listed = store().list_recent_turns("s", 10).value();
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].content, "");
  EXPECT_EQ(listed[0].metadata_json, R"({"status":"done","task_id":"t-1"})");
  EXPECT_EQ(listed[0].created_at, turn->created_at);

  // Reads the column directly to pin the stored form. Listings order by this text, so rows written
  // in differing forms could sort wrongly.
  const auto stored =
      raw().text("SELECT created_at FROM conversation_turns WHERE id = '" + turn->id + "'");
  EXPECT_EQ(stored, base::format_rfc3339(turn->created_at, base::UtcSuffix::PlusZero));
  // Comparing the whole text also fixes the key order, the escaped metadata string and the Z
  // suffix.
  EXPECT_EQ(
      base::dump_compact(conversation_turn_json(listed[0])),
      R"({"id":")" + turn->id +
          R"(","session_id":"s","role":"user","content":"","metadata_json":"{\"status\":\"done\",\"task_id\":\"t-1\"}","created_at":")" +
          base::format_rfc3339(turn->created_at, base::UtcSuffix::Z) + R"("})");
}

TEST_F(TurnsTest, BadRowsAreLeftOutAndClearEmptiesEverySession) {
  ASSERT_TRUE(store().record_turn("s", "user", "old readable", nullptr));
  // Gives "broken" a later time than "old readable", so that it takes the second place in the
  // listing below.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto broken = store().record_turn("s", "user", "broken", nullptr).value();
  auto odd_time = store().record_turn("s", "user", "odd time", nullptr).value();
  // With its nonce replaced, the row still has the right column types but no longer decrypts.
  raw().exec("UPDATE conversation_turns SET nonce = zeroblob(13) WHERE id = '" + broken.id + "'");
  // Times are compared as text, and 's' sorts after the digit that starts a real time, so this row
  // becomes the newest.
  raw().exec("UPDATE conversation_turns SET created_at = 'soon' WHERE id = '" + odd_time.id + "'");
  // Taken before the listing because an unreadable time is expected to come back as a time no
  // earlier than the read itself.
  const auto before = base::utc_now();
  auto listed = store().list_recent_turns("s", 2).value();
  // The order is "odd time", "broken", "old readable". LIMIT 2 takes the first two, "broken" is
  // dropped, and "old readable" does not move up to replace it.
  ASSERT_EQ(listed.size(), 1U);  // the broken row used one of the two places
  EXPECT_EQ(listed[0].content, "odd time");
  EXPECT_GE(listed[0].created_at, before);

  ASSERT_TRUE(store().record_turn("other", "user", "x", nullptr));
  ASSERT_TRUE(store().clear_history());
  // The second call meets an empty table and must succeed as well.
  ASSERT_TRUE(store().clear_history());
  EXPECT_EQ(store().list_recent_turns("s", 10).value().size(), 0U);
  EXPECT_EQ(store().list_recent_turns("other", 10).value().size(), 0U);
}

using PatternsTest = StoreTest;

// Triggers are trimmed and lower-cased before they are compared, so both spellings here reach the
// same row.
TEST_F(PatternsTest, ObservationsCountUnderTheNormalisedTrigger) {
  auto first = store().observe_pattern("workflow", "  Open_App+Web_Search", "open safari").value();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->trigger_key, "open_app+web_search");
  EXPECT_EQ(first->repeat_count, 1U);
  EXPECT_FALSE(first->approved_automation);
  auto second = store().observe_pattern("other", "open_app+WEB_search\t", "open firefox").value();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  // A repeat raises the count and replaces the sample, but the type of the first observation
  // stays, even though "other" was passed.
  EXPECT_EQ(second->pattern_type, "workflow");
  EXPECT_EQ(second->repeat_count, 2U);
  EXPECT_EQ(second->sample_instruction, "open firefox");

  // The argument is the lowest repeat count to list, not a number of rows.
  const auto listed = store().list_learned_patterns(1).value();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].sample_instruction, "open firefox");
  EXPECT_EQ(listed[0].updated_at, second->updated_at);
  EXPECT_EQ(
      base::dump_compact(learned_pattern_json(listed[0])),
      R"({"id":")" + first->id +
          R"(","pattern_type":"workflow","trigger_key":"open_app+web_search","sample_instruction":"open firefox","repeat_count":2,"approved_automation":false,"updated_at":")" +
          base::format_rfc3339(second->updated_at, base::UtcSuffix::Z) + R"("})");
}

TEST_F(PatternsTest, ShortTriggersSecretsAndTheLearningSwitch) {
  struct Case {
    const char* trigger;
    const char* sample;
    bool stored;
  };
  // The trigger needs at least 3 bytes after trimming: "  AB  " shrinks to 2 and is refused, while
  // "éa" has two letters but 3 UTF-8 bytes and is stored.
  const Case cases[] = {
      {"ab", "s", false},
      {"  AB  ", "s", false},
      {"abc", "s", true},
      {"éa", "s", true},
      {"xyz", "my password is hunter2", false},
      {"my password is", "fine", true},  // only the sample is filtered
  };
  for (const Case& c : cases) {
    auto observed = store().observe_pattern("workflow", c.trigger, c.sample);
    // A refused observation is still a success; it holds an empty optional instead of a pattern.
    ASSERT_TRUE(observed) << c.trigger;
    EXPECT_EQ(observed->has_value(), c.stored) << c.trigger;
  }
  // The stored triggers are "abc", "éa" and "my password is".
  EXPECT_EQ(raw().count("SELECT COUNT(*) FROM learned_patterns"), 3);

  // Just the exact text "false" turns learning off; other spellings and "0" leave it on. The
  // switch governs both observations and corrections.
  for (const auto& [value, learns] : std::vector<std::pair<const char*, bool>>{
           {"false", false}, {"False", true}, {"FALSE", true}, {"0", true}}) {
    ASSERT_TRUE(store().set_preference("learning_enabled", value));
    EXPECT_EQ(store().observe_pattern("workflow", "qqq", "s").value().has_value(), learns) << value;
    EXPECT_EQ(store().record_user_correction("style", "be brief").value().has_value(), learns)
        << value;
  }
}

TEST_F(PatternsTest, ListingFiltersOrdersAndCapsAtThirty) {
  // Three more patterns than the cap of 30, so the cap shows in the listings below.
  for (int i = 0; i < 33; ++i) {
    ASSERT_TRUE(store().observe_pattern("workflow", "trigger" + std::to_string(i), "s"));
  }
  // Together with the first observation this brings trigger5 to a count of 4. Observing trigger7
  // before trigger9 makes trigger9 the newer of the two with a count of 2.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store().observe_pattern("workflow", "trigger5", "s"));
  ASSERT_TRUE(store().observe_pattern("workflow", "trigger7", "s"));
  ASSERT_TRUE(store().observe_pattern("workflow", "trigger9", "s"));

  const auto repeated = store().list_learned_patterns(2).value();
  ASSERT_EQ(repeated.size(), 3U);
  EXPECT_EQ(repeated[0].trigger_key, "trigger5");
  EXPECT_EQ(repeated[0].repeat_count, 4U);
  EXPECT_EQ(repeated[1].trigger_key, "trigger9");  // equal counts: newest first
  EXPECT_EQ(repeated[2].trigger_key, "trigger7");
  EXPECT_EQ(store().list_learned_patterns(0).value().size(), 30U);
  // Same result as for 0, because a pattern starts with a count of 1: all 33 match and 30 are
  // returned.
  EXPECT_EQ(store().list_learned_patterns(1).value().size(), 30U);

  // A ciphertext that cannot be decrypted removes its row from the listing without failing it, so
  // three repeated patterns become two.
  raw().exec("UPDATE learned_patterns SET ciphertext = x'00' WHERE trigger_key = 'trigger5'");
  EXPECT_EQ(store().list_learned_patterns(2).value().size(), 2U);
}

// A correction is stored as an ordinary memory with a fixed category and importance, and its kind
// is appended to the tags. It can therefore be listed and recalled like other memories.
TEST_F(PatternsTest, CorrectionsBecomeLearnedPreferenceMemories) {
  auto stored = store().record_user_correction("conversation_style", "Keep answers short");
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ((*stored)->category, "learned_preference");
  EXPECT_EQ((*stored)->tags, "correction feedback conversation_style");
  EXPECT_EQ((*stored)->importance, 0.95F);
  EXPECT_EQ(store().list_memories(1).value().at(0).content, "Keep answers short");
  EXPECT_EQ(store().retrieve_context("answers", 1).value().at(0).id, (*stored)->id);

  // The text and the kind are both filtered: "pin is" is refused as a kind even with a harmless
  // text. A refusal here is an error, whereas observe_pattern answers a secret with an empty
  // result.
  for (const auto& [kind, text] : std::vector<std::pair<const char*, const char*>>{
           {"style", "my password is hunter2"}, {"pin is", "harmless"}}) {
    auto refused = store().record_user_correction(kind, text);
    ASSERT_FALSE(refused) << kind;
    EXPECT_EQ(refused.error().kind(), MemoryErrorKind::SensitiveBlocked);
  }
  // Lists without a limit to show that the refused corrections left nothing behind.
  EXPECT_EQ(store().list_memories(-1).value().size(), 1U);
}

using CheckpointsTest = StoreTest;

TEST_F(CheckpointsTest, SaveReplaceLoadNewestFirstAndDelete) {
  EXPECT_EQ(store().load_task_checkpoints(25).value().size(), 0U);
  // More checkpoints than the limit of 25 used below, so the oldest ones must fall away.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(store().save_task_checkpoint("task-" + std::to_string(i), "running",
                                             "{\"n\":" + std::to_string(i) + "}"));
  }
  // Saving under a known id replaces the row, so the count stays at 30. It also renews the update
  // time, which moves task-3 ahead of task-29. The empty payload must come back as an empty text.
  ASSERT_TRUE(store().save_task_checkpoint("task-3", "awaiting_confirmation", ""));
  EXPECT_EQ(raw().count("SELECT COUNT(*) FROM task_checkpoints"), 30);

  const auto loaded = store().load_task_checkpoints(25).value();
  ASSERT_EQ(loaded.size(), 25U);
  EXPECT_EQ(loaded[0].task_id, "task-3");
  EXPECT_EQ(loaded[0].status, "awaiting_confirmation");
  EXPECT_EQ(loaded[0].payload, "");
  EXPECT_EQ(loaded[1].task_id, "task-29");
  EXPECT_EQ(loaded[1].payload, "{\"n\":29}");
  for (std::size_t i = 1; i < loaded.size(); ++i) {
    EXPECT_GE(loaded[i - 1].updated_at, loaded[i].updated_at);
  }
  EXPECT_EQ(store().load_task_checkpoints(0).value().size(), 0U);

  raw().exec("UPDATE task_checkpoints SET ciphertext = zeroblob(20) WHERE task_id = 'task-29'");
  // 'later' begins with a letter, so as text it sorts after the stored times and puts task-28
  // first.
  raw().exec("UPDATE task_checkpoints SET updated_at = 'later' WHERE task_id = 'task-28'");
  // The limit takes task-28, task-3 and task-29 in that order; task-29 is then dropped, and no
  // older checkpoint fills its place.
  const auto after = store().load_task_checkpoints(3).value();
  ASSERT_EQ(after.size(), 2U);  // 'later' sorts first; task-29 no longer decrypts
  EXPECT_EQ(after[0].task_id, "task-28");
  EXPECT_EQ(after[1].task_id, "task-3");

  ASSERT_TRUE(store().delete_task_checkpoint("task-3"));
  // Deleting an id that is already gone, or was never saved, succeeds and changes nothing, so one
  // row in total disappears: 30 becomes 29.
  ASSERT_TRUE(store().delete_task_checkpoint("task-3"));
  ASSERT_TRUE(store().delete_task_checkpoint("never-saved"));
  EXPECT_EQ(raw().count("SELECT COUNT(*) FROM task_checkpoints"), 29);
}

// A row holding a value of another storage class than its column's is left out of its listing,
// like a row that does not decrypt; the other rows are still listed.
using MistypedRowsTest = StoreTest;

TEST_F(MistypedRowsTest, MistypedColumnsLeaveTheirRowOutOfEveryListing) {
  ASSERT_TRUE(store().record_turn("s", "user", "kept turn", nullptr));
  const auto bad_turn = store().record_turn("s", "user", "bad turn", nullptr).value();
  ASSERT_TRUE(store().observe_pattern("workflow", "kept_trigger", "s"));
  ASSERT_TRUE(store().observe_pattern("workflow", "bad_trigger", "s"));
  ASSERT_TRUE(store().save_task_checkpoint("kept-task", "running", "{}"));
  ASSERT_TRUE(store().save_task_checkpoint("bad-task", "running", "{}"));
  auto db = raw();
  // SQLite does not convert a blob stored in a TEXT column, so the value keeps its blob type and
  // fails the column check. The status update below works the same way.
  db.exec("UPDATE conversation_turns SET metadata_json = x'6e756c6c' WHERE id = '" + bad_turn.id +
          "'");
  // 'many' cannot be converted to a number, so the INTEGER column keeps it as text.
  db.exec("UPDATE learned_patterns SET repeat_count = 'many' WHERE trigger_key = 'bad_trigger'");
  db.exec("UPDATE task_checkpoints SET status = x'72756e' WHERE task_id = 'bad-task'");

  const auto turns = store().list_recent_turns("s", 10).value();
  ASSERT_EQ(turns.size(), 1U);
  EXPECT_EQ(turns[0].content, "kept turn");
  const auto patterns = store().list_learned_patterns(0).value();
  ASSERT_EQ(patterns.size(), 1U);
  EXPECT_EQ(patterns[0].trigger_key, "kept_trigger");
  // Reading the mistyped row back after an observation is a database failure.
  db.exec(
      "UPDATE learned_patterns SET approved_automation = 'no' WHERE trigger_key = 'kept_trigger'");
  // A listing can leave a bad row out, but an observation has this single row to return, so it
  // reports an error instead.
  auto read_back = store().observe_pattern("workflow", "kept_trigger", "s");
  ASSERT_FALSE(read_back);
  EXPECT_EQ(read_back.error().kind(), MemoryErrorKind::Sqlite);
  const auto checkpoints = store().load_task_checkpoints(10).value();
  ASSERT_EQ(checkpoints.size(), 1U);
  EXPECT_EQ(checkpoints[0].task_id, "kept-task");
}

using ExportTest = StoreTest;

TEST_F(ExportTest, SortedKeysWidenedImportanceAndBothTimeSuffixes) {
  // The defaults must be present because the checks at the end of this test look for them in the
  // exported text.
  ASSERT_TRUE(store().seed_default_preferences());
  const MemoryItem item = add("likes tea", 0.85F, "drinks", "preference");
  ASSERT_TRUE(store().observe_pattern("workflow", "open_app", "open notes"));
  auto document = store().export_memories_json();
  ASSERT_TRUE(document) << document.error().message();
  // Ids and times differ on every run, so the text is checked in pieces around them. Sorted keys
  // make exported_at_utc the first key and product the last.
  const std::string text = base::dump_compact(*document);

  EXPECT_TRUE(text.starts_with(R"({"exported_at_utc":")")) << text;
  const std::string exported_at = (*document)["exported_at_utc"];
  // The export time ends in +00:00, while the times inside the records end in Z.
  EXPECT_TRUE(exported_at.ends_with("+00:00"));
  EXPECT_NE(text.find(R"(,"learned_patterns":[{"approved_automation":false,"id":")"),
            std::string::npos);
  EXPECT_NE(
      text.find(
          R"("repeat_count":1,"sample_instruction":"open notes","trigger_key":"open_app","updated_at":")"),
      std::string::npos);
  // 0.85 has no exact float form; widened to double, the stored 0.85F prints as
  // 0.8500000238418579.
  EXPECT_NE(
      text.find(
          R"(],"learning_enabled":true,"memories":[{"category":"preference","content":"likes tea","created_at":")" +
          base::format_rfc3339(item.created_at, base::UtcSuffix::Z) + R"(","id":")" + item.id +
          R"(","importance":0.8500000238418579,"tags":"drinks","updated_at":")"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("preferences":{"hands_free_listening":"false","learning_enabled":"true")"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with(
      R"("voice_enabled":"true","wake_phrase":"zto mcqon prqyag"},"product":"DOVRA TAVRIX"})"))
      << text;
}

TEST_F(ExportTest, LearningFlagAndTheFiveHundredMemoryBound) {
  ASSERT_TRUE(store().seed_default_preferences());
  // The value is compared as it stands, without trimming or case folding, so " false" with a
  // leading space leaves learning on.
  for (const auto& [value, enabled] : std::vector<std::pair<const char*, bool>>{
           {"false", false}, {"False", true}, {" false", true}}) {
    ASSERT_TRUE(store().set_preference("learning_enabled", value));
    EXPECT_EQ((*store().export_memories_json())["learning_enabled"], enabled) << value;
  }
  auto empty = store().export_memories_json().value();
  // With nothing stored, both lists are exported as empty arrays, not as null or missing keys.
  EXPECT_EQ(empty["memories"], base::Json::array());
  EXPECT_EQ(empty["learned_patterns"], base::Json::array());
  // Still the ten defaults, since setting learning_enabled replaced its row instead of adding one.
  EXPECT_EQ(empty["preferences"].size(), 10U);

  auto db = raw();
  // One transaction spares a commit for each copy. A plain BEGIN takes no lock until its first
  // statement, so the add through the store at i == 0 can still write.
  db.exec("BEGIN");
  for (int i = 0; i < 505; ++i) {
    // Copies of one encrypted row with increasing update times.
    if (i == 0) {
      add("row");
      continue;
    }
    char stamp[64];
    // Fixed-width fields keep text order equal to time order: i = 7 gives 00.007 and i = 504 gives
    // 00.504.
    std::snprintf(stamp, sizeof stamp, "2030-01-01T00:00:%02d.%03d+00:00", i / 1000, i % 1000);
    // The NOT LIKE filter selects just the original row, so each pass inserts one copy; without
    // it, earlier copies would be selected too and the new id would be inserted twice.
    db.exec("INSERT INTO memories SELECT 'copy-" + std::to_string(i) +
            "', category, tags, nonce, ciphertext, importance, created_at, '" + stamp +
            "' FROM memories WHERE id NOT LIKE 'copy-%'");
  }
  db.exec("COMMIT");
  const auto exported = store().export_memories_json().value()["memories"];
  ASSERT_EQ(exported.size(), 500U);
  EXPECT_EQ(exported[0]["id"], "copy-504");
  // Newest first, index 0 is copy-504 and index 499 is copy-5. Copies 1 to 4 and the original fall
  // outside the bound of 500.
  EXPECT_EQ(exported[499]["id"], "copy-5");
}

}  // namespace
}  // namespace tavrix::memory::testing
