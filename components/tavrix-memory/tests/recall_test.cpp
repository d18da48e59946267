// Context recall: full-text hits first, then the most important others.

#include <random>
#include <unordered_set>

#include "store_fixture.hpp"
#include "text_pieces.hpp"

namespace tavrix::memory::testing {
namespace {

class RecallTest : public StoreTest {
 protected:
  std::vector<std::string> recall(std::string_view query, std::size_t limit) {
    auto items = store().retrieve_context(query, limit);
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. After a
    // failure the loop below runs over an empty vector.
    EXPECT_TRUE(items) << items.error().message();
    std::vector<std::string> contents;
    for (const MemoryItem& item : items.value_or(std::vector<MemoryItem>{})) {
      contents.push_back(item.content);
    }
    return contents;
  }

  // Recall computed independently with the plain join and top-up queries on a second
  // connection; ids in order.
  std::vector<std::string> reference_ids(std::string_view query, std::size_t limit) {
    // Builds an OR of prefix searches: two terms a and b become "a* OR b*". At most six terms are
    // taken, the cap that OnlyTheFirstSixTermsAndFortyWordsCount checks on the store.
    std::string match;
    for (const std::string& term : fts_query_terms(query, 6)) {
      match += (match.empty() ? "" : " OR ") + term + "*";
    }
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    // Opened on the first call and kept for later ones, since the oracle tests run hundreds of
    // reference queries.
    if (!reference_db_) reference_db_.emplace(db_path());
    RawDb& db = *reference_db_;
    // Runs one of the two queries and appends ids that are not in the result yet. The limit is
    // parameter 2 when there is a match expression and parameter 1 when there is none, which the
    // running index takes care of.
    auto collect = [&](const char* sql, bool with_match) {
      sqlite3_stmt* stmt = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db.handle(), sql, -1, &stmt, nullptr), SQLITE_OK);
      int index = 1;
      if (with_match) sqlite3_bind_text(stmt, index++, match.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(limit));
      while (ids.size() < limit && sqlite3_step(stmt) == SQLITE_ROW) {
        std::string id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // insert reports whether the id is new, so a hit from the first query is not repeated by
        // the top-up.
        if (seen.insert(id).second) ids.push_back(std::move(id));
      }
      sqlite3_finalize(stmt);
    };
    if (!match.empty()) {
      collect(
          "SELECT m.id FROM memories m JOIN memories_fts f ON m.id = f.id WHERE memories_fts "
          "MATCH ?1 ORDER BY m.importance DESC, m.updated_at DESC LIMIT ?2",
          true);
    }
    // Asking for the full limit again is enough. With a limit of 3 and 2 hits, the top-up reads up
    // to 3 rows, of which at most 2 are repeats, so a third id is found if there is one.
    if (ids.size() < limit) {
      collect("SELECT id FROM memories ORDER BY importance DESC, updated_at DESC LIMIT ?1", false);
    }
    return ids;
  }

  std::optional<RawDb> reference_db_;

  std::vector<std::string> recalled_ids(std::string_view query, std::size_t limit) {
    std::vector<std::string> ids;
    const auto items = store().retrieve_context(query, limit).value();
    for (const MemoryItem& item : items) ids.push_back(item.id);
    return ids;
  }
};

using Contents = std::vector<std::string>;

TEST_F(RecallTest, HitsComeFirstThenTheMostImportantOthersWithoutRepeats) {
  // The importances deliberately do not follow the order of storing, so a result in insertion
  // order would fail. The dentist at 0.8 also outranks three of the hits in the first query, yet
  // has to come after them.
  add("router wifi name is CastleNet", 0.5F, "home");
  add("birthday of mum is in May", 0.99F, "family");
  add("favourite colour is teal", 0.7F, "likes");
  add("dentist on Friday", 0.8F, "health");
  add("spare wifi extender in the drawer", 0.6F, "home");

  // "is*" and "wifi*" match four memories, most important first; the fifth comes from the top-up.
  EXPECT_EQ(recall("what is my wifi name, please?", 5),
            (Contents{"birthday of mum is in May", "favourite colour is teal",
                      "spare wifi extender in the drawer", "router wifi name is CastleNet",
                      "dentist on Friday"}));
  // Hits in their own order (importance first), then the top-up without the hits.
  EXPECT_EQ(recall("wifi", 4),
            (Contents{"spare wifi extender in the drawer", "router wifi name is CastleNet",
                      "birthday of mum is in May", "dentist on Friday"}));
  // One hit fills the limit, so the birthday at 0.99 does not get in.
  EXPECT_EQ(recall("wifi", 1), Contents{"spare wifi extender in the drawer"});
  // Prefixes, stems, tags and categories all match.
  EXPECT_EQ(recall("dent", 1), Contents{"dentist on Friday"});
  // Matches through the tag "likes" and ignores case; the content does not hold the word.
  EXPECT_EQ(recall("LIKE", 1), Contents{"favourite colour is teal"});
  // The plural finds "colour" because the index compares stems.
  EXPECT_EQ(recall("colours", 1), Contents{"favourite colour is teal"});
  EXPECT_EQ(recall("fact mum", 2), (Contents{"birthday of mum is in May", "dentist on Friday"}));
}

TEST_F(RecallTest, QueriesWithoutTermsAndLimitZero) {
  add("low", 0.1F);
  add("high older", 0.9F);
  add("high newer", 0.9F);
  add("mid", 0.5F);
  // Without search terms the whole result is the top-up: by importance, and the newer one first
  // where importance is equal.
  EXPECT_EQ(recall("?", 3), (Contents{"high newer", "high older", "mid"}));
  EXPECT_EQ(recall("I a", 10), (Contents{"high newer", "high older", "mid", "low"}));
  EXPECT_EQ(recall("", 2), (Contents{"high newer", "high older"}));
  for (const char* query : {"", "?", "low", "high mid low"}) {
    EXPECT_EQ(recall(query, 0), Contents{}) << query;
  }
  // The largest size_t is a valid limit and means whatever there is, here four memories.
  EXPECT_EQ(recall("low", static_cast<std::size_t>(-1)).size(), 4U);
}

TEST_F(RecallTest, OnlyTheFirstSixTermsAndFortyWordsCount) {
  add("zebra stripes", 0.1F);
  add("filler", 0.9F);
  EXPECT_EQ(recall("zebra", 1), Contents{"zebra stripes"});
  // The terms aa to ff use up all six places, so zebra is never searched for and the most
  // important memory is returned instead.
  EXPECT_EQ(recall("aa bb cc dd ee ff zebra", 1), Contents{"filler"});
  // Single letters take no place: aa, bb, cc, dd and ee are five terms and zebra is the sixth.
  EXPECT_EQ(recall("I a b aa bb cc dd ee zebra", 1), Contents{"zebra stripes"});
  // Repeated words do take places, so six times "go" pushes zebra out.
  EXPECT_EQ(recall("go go go go go go zebra", 1), Contents{"filler"});

  std::string long_text;
  for (int i = 0; i < 39; ++i) long_text += "word" + std::to_string(i) + " ";
  add(long_text + "quokka", 0.2F, "tg");  // the tag is piece one, so quokka is piece 41
  add("word0 word1 wombat", 0.2F, "tg");
  // The word lies past the indexed part, so there is no hit and filler wins with 0.9 against 0.2.
  // The wombat check below shows that a short memory with the same tag and importance is found.
  EXPECT_EQ(recall("quokka", 1), Contents{"filler"});
  EXPECT_EQ(recall("wombat", 1).at(0).ends_with("wombat"), true);
}

TEST_F(RecallTest, RowsThatDoNotDecryptAreNeverReturned) {
  // The two unreadable memories have the highest importance, so they would come first among the
  // hits and in the top-up if they were returned.
  const MemoryItem broken_hit = add("broken wifi note", 0.99F);
  const MemoryItem broken_other = add("broken other", 0.98F);
  add("good wifi note", 0.5F);
  add("good other", 0.4F);
  raw().exec("UPDATE memories SET ciphertext = zeroblob(40) WHERE id IN ('" + broken_hit.id +
             "', '" + broken_other.id + "')");
  EXPECT_EQ(recall("wifi", 4), (Contents{"good wifi note", "good other"}));
}

TEST_F(RecallTest, AMemoryWithoutItsIndexRowIsFoundOnlyByTheTopUp) {
  const MemoryItem item = add("orphan wifi", 0.3F);
  add("other", 0.9F);
  // Only the index row goes. The memory itself stays, and the top-up, which ranks by importance,
  // can still find it.
  raw().exec("DELETE FROM memories_fts WHERE id = '" + item.id + "'");
  EXPECT_EQ(recall("wifi", 1), Contents{"other"});
  EXPECT_EQ(recall("wifi", 2), (Contents{"other", "orphan wifi"}));
}

// Builds a store from a small vocabulary with shared prefixes, a few importance levels, updates
// and deletions, and compares recall with the plain join for many queries and limits.
class RecallOracleTest : public RecallTest {
 protected:
  // The generator is passed by reference and seeded by the caller with a fixed number, so a
  // failing run can be repeated with the same build.
  void fill(std::mt19937& rng) {
    // Many words share beginnings or stems, such as tea, teacher and team, so prefix searches
    // overlap. The single letter, the accented words and the number cover the edges of splitting
    // text into terms.
    const std::vector<std::string> words = {
        "tea",    "teacher", "team", "ten",  "tennis", "run",       "running", "runner",
        "ran",    "car",     "cart", "card", "garden", "gardening", "wifi",    "wine",
        "window", "winter",  "dog",  "dots", "mum",    "music",     "muse",    "office",
        "often",  "offer",   "x",    "é",    "naïve",  "42"};
    // 0.9F appears twice and is therefore drawn twice as often, which gives many ties that the
    // update time has to settle. Zero and a negative level are included too.
    const float levels[] = {0.3F, 0.5F, 0.9F, 0.9F, 0.95F, 0.123F, 1.0F, 0.0F, -0.5F};
    std::vector<std::string> ids;
    auto phrase = [&](int n) {
      std::string out;
      for (int i = 0; i < n; ++i) out += words[rng() % words.size()] + " ";
      return out;
    };
    for (int i = 0; i < 240; ++i) {
      ids.push_back(add(phrase(1 + static_cast<int>(rng() % 8)), levels[rng() % 9],
                        phrase(static_cast<int>(rng() % 3)))
                        .id);
      // ids keeps deleted entries, so an update or delete may pick an id that no longer exists.
      // The call still succeeds then, and ASSERT_TRUE looks only at the outer result.
      if (i % 7 == 3) {
        ASSERT_TRUE(store().update_memory(ids[rng() % ids.size()], "fact", phrase(1),
                                          phrase(1 + static_cast<int>(rng() % 5))));
      }
      if (i % 11 == 5) {
        ASSERT_TRUE(store().delete_memory(ids[rng() % ids.size()]));
      }
    }
    queries_.clear();
    for (int i = 0; i < 100; ++i) {
      std::string query;
      // One to eight words, so some queries exceed the six terms that count.
      for (int w = 0, n = 1 + static_cast<int>(rng() % 8); w < n; ++w) {
        const std::string& word = words[rng() % words.size()];
        // About one word in four is cut to its first two bytes to search by a short prefix, for
        // example "te" for tennis. The two bytes of "é" in UTF-8 stay whole.
        query += (rng() % 4 == 0 ? word.substr(0, 2) : word) + (rng() % 2 ? " " : ", ");
      }
      queries_.push_back(query);
    }
  }

  void expect_matches_reference() {
    for (const std::string& query : queries_) {
      // Small limits tend to be filled by hits alone, while large ones tend to need the top-up, so
      // both parts and the seam between them are compared.
      for (std::size_t limit : {1U, 3U, 8U, 40U}) {
        ASSERT_EQ(recalled_ids(query, limit), reference_ids(query, limit))
            << "query '" << query << "' limit " << limit;
      }
    }
  }

  std::vector<std::string> queries_;
};

TEST_F(RecallOracleTest, RankedIndexAgreesWithThePlainJoin) {
  std::mt19937 rng(20240501);
  fill(rng);
  expect_matches_reference();
}

// A database whose index rows were numbered in insertion order (as a plain FTS insert does) is
// still recalled exactly.
TEST_F(RecallOracleTest, AnIndexNumberedInInsertionOrderStillRecallsExactly) {
  std::mt19937 rng(7);
  fill(rng);
  // The statements share one exec because a temporary table is visible only to the connection that
  // made it. The random order leaves the new row numbers unrelated to importance or time.
  raw().exec(
      "CREATE TEMP TABLE saved AS SELECT id, category, tags, searchable_text FROM memories_fts;"
      "DELETE FROM memories_fts;"
      "INSERT INTO memories_fts (id, category, tags, searchable_text) "
      "SELECT id, category, tags, searchable_text FROM saved ORDER BY random();");
  // At most 240 rows were put back and numbered from 1, so a maximum below 1000 confirms that the
  // index now has plain insertion numbers.
  ASSERT_LT(raw().count("SELECT MAX(rowid) FROM memories_fts"), 1000);
  expect_matches_reference();
  // New writes keep working alongside the old rows.
  add("teacher garden", 0.9F);
  expect_matches_reference();
}

// A stored update time that sorts after the clock's (a clock set back, a row changed by another
// program, a time that does not parse) leaves new memories with their true times, and recall
// keeps the order of the stored times.
TEST_F(RecallOracleTest, AStoredTimeAheadOfTheClockKeepsTimesTrueAndTheOrderExact) {
  // One value is a valid time far ahead and the other is no time at all. Compared as text, both
  // sort after anything the clock produces now.
  for (const char* ahead_time : {"2200-01-01T00:00:00+00:00", "zz"}) {
    SCOPED_TRACE(ahead_time);
    ASSERT_TRUE(store().clear_all_memories());
    const MemoryItem ahead = add("tea ahead", 0.9F);
    raw().exec(std::string("UPDATE memories SET updated_at = '") + ahead_time + "' WHERE id = '" +
               ahead.id + "'");
    // The two clock readings bracket the new memories, so their times must be the real ones and
    // not pushed past the stored time that lies ahead.
    const auto before = base::utc_now();
    const MemoryItem later = add("tea later", 0.9F);
    const MemoryItem newest = add("tea newest", 0.9F);
    const auto after = base::utc_now();
    EXPECT_GE(later.created_at, before);
    EXPECT_LE(newest.created_at, after);
    // The order follows the stored text, so the older memory still leads the list.
    EXPECT_EQ(store().list_memories(1).value().at(0).id, ahead.id);
    add("tea other level", 0.5F);
    queries_ = {"tea", "tea ahead", "newest"};
    expect_matches_reference();
    // The first three tie at 0.9, so the time decides: the one set ahead, then the newest, then
    // the later one. The memory at 0.5 falls outside the limit.
    EXPECT_EQ(recall("tea", 3), (Contents{"tea ahead", "tea newest", "tea later"}));

    // With that row rewritten, later writes and recall stay exact.
    ASSERT_TRUE(store().update_memory(ahead.id, "fact", "tag", "tea rewritten").value());
    add("tea last", 0.9F);
    expect_matches_reference();
    // The rewrite replaced the time that lay ahead with a current one, so the memory added
    // afterwards now comes first.
    EXPECT_EQ(recall("tea", 2), (Contents{"tea last", "tea rewritten"}));
  }
}

}  // namespace
}  // namespace tavrix::memory::testing
