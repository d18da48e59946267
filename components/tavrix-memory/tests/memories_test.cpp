// Memories: storing, listing, updating, deleting and clearing, with the full-text index in step.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <thread>

#include "store_fixture.hpp"
#include "tavrix/base/time.hpp"

namespace tavrix::memory::testing {
namespace {

// The two helpers look at the store from both sides: indexed() reads the full-text table over a
// raw connection, listed_contents() goes through the store's own listing. A test that uses both
// notices when a write reaches the memory table but not the index, or the reverse.
class MemoriesTest : public StoreTest {
 protected:
  // Ids of memories whose index row matches `word` (a plain FTS5 query).
  std::vector<std::string> indexed(std::string_view word) {
    std::vector<std::string> ids;
    // Kept in a local so that the connection outlives the statement, which is finalized before db
    // is destroyed.
    auto db = raw();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db.handle(),
                       "SELECT id FROM memories_fts WHERE memories_fts MATCH ?1 ORDER BY id", -1,
                       &stmt, nullptr);
    // The length is passed because a string_view need not end in a null byte, and SQLITE_TRANSIENT
    // makes SQLite take its own copy of the text.
    sqlite3_bind_text(stmt, 1, word.data(), static_cast<int>(word.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    return ids;
  }

  std::vector<std::string> listed_contents(std::int64_t limit = -1) {
    std::vector<std::string> out;
    // Naming the list keeps it alive through the loop, instead of iterating over something inside
    // the temporary result that value() is called on.
    const auto listed = store().list_memories(limit).value();
    for (const MemoryItem& item : listed) out.push_back(item.content);
    return out;
  }
};

TEST_F(MemoriesTest, StoredMemoryListsFirstWithItsValues) {
  const MemoryItem first = add("older", 0.5F);
  const MemoryItem item = add("Likes green tea", 0.85F, "drinks,tea", "preference");
  // The id is a UUID in its 36-character text form. Index 14 is the version digit, and 4 marks a
  // random UUID.
  EXPECT_EQ(item.id.size(), 36U);
  EXPECT_EQ(item.id[14], '4');
  EXPECT_EQ(item.created_at, item.updated_at);

  const auto listed = store().list_memories(10).value();
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].id, item.id);
  EXPECT_EQ(listed[0].content, "Likes green tea");
  EXPECT_EQ(listed[0].category, "preference");
  EXPECT_EQ(listed[0].tags, "drinks,tea");
  EXPECT_EQ(listed[0].importance, 0.85F);
  EXPECT_EQ(listed[0].created_at, item.created_at);
  EXPECT_EQ(listed[1].id, first.id);

  auto db = raw();
  // The column holds the float widened to a double, so 0.85F is stored as 0.8500000238418579.
  // Narrowing it again gives the same float, which is why the exact comparison of
  // listed[0].importance above holds.
  EXPECT_EQ(
      db.text("SELECT printf('%.16g', importance) FROM memories WHERE id = '" + item.id + "'"),
      "0.8500000238418579");
  // The same instant has two spellings: the database text ends in +00:00, while the JSON checked
  // below ends in Z.
  const auto stored_at = db.text("SELECT created_at FROM memories WHERE id = '" + item.id + "'");
  EXPECT_EQ(stored_at, base::format_rfc3339(item.created_at, base::UtcSuffix::PlusZero));
  // The searchable text is the tags with their comma turned into a space, followed by the content.
  // The category is not part of it.
  EXPECT_EQ(db.text("SELECT searchable_text FROM memories_fts WHERE id = '" + item.id + "'"),
            "drinks tea Likes green tea");

  const std::string json = base::dump_compact(memory_item_json(listed[0]));
  // Comparing the whole string pins the key order and the number format as well: the importance
  // appears as 0.85, not as the widened double.
  EXPECT_EQ(json, "{\"id\":\"" + item.id +
                      "\",\"category\":\"preference\",\"tags\":\"drinks,tea\",\"content\":"
                      "\"Likes green tea\",\"importance\":0.85,\"created_at\":\"" +
                      base::format_rfc3339(item.created_at, base::UtcSuffix::Z) +
                      "\",\"updated_at\":\"" +
                      base::format_rfc3339(item.updated_at, base::UtcSuffix::Z) + "\"}");
}

TEST_F(MemoriesTest, NonFiniteImportance) {
  auto nan = store().store_memory("c", "t", std::numeric_limits<float>::quiet_NaN(), "nan");
  ASSERT_FALSE(nan);  // SQLite stores NaN as NULL, which the column refuses
  EXPECT_EQ(nan.error().kind(), MemoryErrorKind::Sqlite);
  // The refused store must not leave an index row behind for a memory that does not exist.
  EXPECT_EQ(raw().count("SELECT COUNT(*) FROM memories_fts"), 0);

  add("infinite", std::numeric_limits<float>::infinity());
  add("finite", 1.0F);
  const auto listed = store().list_memories(-1).value();
  // The list is newest first, so index 1 is the infinite memory. JSON has no spelling for
  // infinity, so null takes its place.
  EXPECT_NE(base::dump_compact(memory_item_json(listed.at(1))).find("\"importance\":null"),
            std::string::npos);
  // A query of "?" yields no search terms, so recall falls back to the order of importance, where
  // infinity outranks 1.0.
  EXPECT_EQ(store().retrieve_context("?", 1).value().at(0).content, "infinite");
  EXPECT_TRUE(store().export_memories_json().value()["memories"][1]["importance"].is_null());
}

TEST_F(MemoriesTest, ListLimits) {
  add("a1");
  add("a2");
  add("a3");
  // Zero is a real limit and gives an empty list. A negative limit means no limit, and one above
  // the number of memories returns what there is.
  EXPECT_EQ(listed_contents(0), std::vector<std::string>{});
  EXPECT_EQ(listed_contents(2), (std::vector<std::string>{"a3", "a2"}));
  EXPECT_EQ(listed_contents(-1), (std::vector<std::string>{"a3", "a2", "a1"}));
  EXPECT_EQ(listed_contents(100).size(), 3U);
}

TEST_F(MemoriesTest, UnreadableRowsAreLeftOutAndBadTimesReadAsNow) {
  const MemoryItem damaged = add("damaged");
  const MemoryItem bad_time = add("bad time");
  const MemoryItem good = add("good");
  auto db = raw();
  // Thirty zero bytes do not decrypt, so this row stays in the table but drops out of the listing.
  db.exec("UPDATE memories SET ciphertext = zeroblob(30) WHERE id = '" + damaged.id + "'");
  // Values of another storage class than the column's cannot be read either.
  for (const char* change :
       {"importance = 'high'", "tags = x'6869'", "nonce = CAST(nonce AS TEXT)"}) {
    // Each change gets a memory of its own, so one unreadable column is enough to leave a row out
    // and no case hides another.
    const MemoryItem mistyped = add("mistyped");
    db.exec(std::string("UPDATE memories SET ") + change + " WHERE id = '" + mistyped.id + "'");
  }
  db.exec("UPDATE memories SET created_at = 'yesterday', updated_at = 'zz' WHERE id = '" +
          bad_time.id + "'");
  // Taken before the listing because an unparseable time is replaced by the time of reading, which
  // therefore cannot be earlier than this.
  const auto before = base::utc_now();
  const auto listed = store().list_memories(-1).value();
  // Six memories were added. The damaged one and the three mistyped ones are left out, which
  // leaves bad_time and good.
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].id, bad_time.id);  // 'zz' sorts after every real time
  EXPECT_GE(listed[0].created_at, before);
  EXPECT_GE(listed[0].updated_at, before);
  EXPECT_EQ(listed[1].id, good.id);

  // Rows written under another key are left out too.
  std::filesystem::remove(key_path());
  // Both rows listed above were readable a moment ago. With the key file gone, the next memory is
  // written under another key and is the one row that can still be read, although the old rows
  // remain in the table.
  const MemoryItem fresh = add("fresh key");
  const auto after = store().list_memories(-1).value();
  ASSERT_EQ(after.size(), 1U);
  EXPECT_EQ(after[0].id, fresh.id);
}

TEST_F(MemoriesTest, UpdateReplacesTextAndIndexButKeepsImportanceAndCreation) {
  const MemoryItem item = add("walks the dog daily", 0.95F, "pets");
  // Makes sure the clock moves on between the two writes, since the new update time is required to
  // be strictly later below.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto updated = store().update_memory(item.id, "habit", "cats", "feeds the cat nightly");
  ASSERT_TRUE(updated) << updated.error().message();
  // The result has two layers: the outer one tells whether the call worked, the inner optional
  // whether a memory with that id was found.
  ASSERT_TRUE(updated->has_value());
  EXPECT_EQ((*updated)->importance, 0.95F);
  EXPECT_EQ((*updated)->created_at, item.created_at);
  EXPECT_GT((*updated)->updated_at, item.updated_at);
  EXPECT_EQ((*updated)->content, "feeds the cat nightly");

  // Reads the memory back, so that the values returned by the update are also shown to be the
  // stored ones.
  const auto listed = store().list_memories(1).value().at(0);
  EXPECT_EQ(listed.importance, 0.95F);
  EXPECT_EQ(listed.created_at, item.created_at);
  EXPECT_EQ(listed.updated_at, (*updated)->updated_at);
  EXPECT_EQ(listed.category, "habit");
  EXPECT_EQ(listed.tags, "cats");
  EXPECT_EQ(listed.content, "feeds the cat nightly");

  // A word of the old content and the old tag must both stop matching. The row count of 1 below
  // shows that the index row was replaced, not joined by a second one.
  EXPECT_EQ(indexed("dog"), std::vector<std::string>{});
  EXPECT_EQ(indexed("pets"), std::vector<std::string>{});
  EXPECT_EQ(indexed("nightly"), std::vector<std::string>{item.id});
  EXPECT_EQ(raw().count("SELECT COUNT(*) FROM memories_fts"), 1);
}

TEST_F(MemoriesTest, UpdateOfAnUnknownIdOrASecretChangesNothing) {
  const MemoryItem item = add("original text", 0.9F, "t");
  auto db = raw();
  // Joins the contents of both tables into one string, so any change to either shows up as a
  // difference. The ciphertext is included as hex, and the rowid reveals an index row that was
  // removed and written again under another number. group_concat gives NULL over no rows, hence
  // value_or.
  const auto snapshot = [&] {
    return db.text(
                 "SELECT group_concat(category || tags || hex(ciphertext) || updated_at) FROM "
                 "memories")
               .value_or("") +
           db.text("SELECT group_concat(rowid || id || tags || searchable_text) FROM memories_fts")
               .value_or("");
  };
  const std::string before = snapshot();

  // An unknown id is not an error: the call succeeds and the inner optional is empty.
  auto missing = store().update_memory("no-such-id", "c", "t", "x");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // Updating to secret content is refused outright, whereas storing a new memory with such content
  // is accepted and merely keeps the content out of the index, as
  // SecretContentIsStoredButOnlyItsTagsAreIndexed shows.
  auto secret = store().update_memory(item.id, "c", "t", "my password is swordfish");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().kind(), MemoryErrorKind::SensitiveBlocked);
  EXPECT_EQ(secret.error().message(),
            "Blocked storing sensitive secret/payment/password content in memory");
  EXPECT_EQ(snapshot(), before);

  // The filter looks at the content only.
  EXPECT_TRUE(store().update_memory(item.id, "my password is", "pin is", "harmless").value());
}

TEST_F(MemoriesTest, DeleteRemovesTheMemoryAndItsIndexRow) {
  const MemoryItem item = add("delete me soon");
  const MemoryItem kept = add("keep me");
  EXPECT_TRUE(store().delete_memory(item.id).value());
  // Deleting an id that is already gone succeeds with false instead of failing.
  EXPECT_FALSE(store().delete_memory(item.id).value());
  EXPECT_EQ(indexed("soon"), std::vector<std::string>{});
  EXPECT_EQ(indexed("keep"), std::vector<std::string>{kept.id});
  EXPECT_EQ(listed_contents(), std::vector<std::string>{"keep me"});
}

// The bytes of the store's files as they lie in the folder: the database, its log and the
// log's index.
std::string store_files(const std::filesystem::path& dir) {
  std::string all;
  // A log or log index that does not exist adds nothing, because a stream that could not be opened
  // reads as already at its end.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::ifstream in(dir / (std::string(kMemoryDbFileName) + suffix), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

// Uses plain TEST instead of the fixture because the store has to live in a child process. Killing
// that process means no destructor runs and the database is not closed, so the words must already
// be gone from the files when the change returns.
TEST(RemovedWordsTest, NoFileOfTheStoreHoldsTheWordsOfARemovedMemoryAfterAKill) {
  struct Case {
    const char* what;
    // Runs in the child and returns whether the change took effect. False makes the child exit
    // without answering.
    std::function<bool(const TavrixMemory&, const std::string& id)> change;
    std::vector<std::string> gone;  // stems: the index keeps words stemmed and lower-case
    std::vector<std::string> kept;
  };
  // Each entry is a stored word without its last letter, so searching for it finds the whole word
  // as well as a shortened form. "quokkavaul", for example, is found inside "quokkavault".
  const std::vector<std::string> removed_words{"quokkavaul", "marzipanorbi", "zephyrquil"};
  const std::vector<Case> cases = {
      {"delete",
       [](const TavrixMemory& store, const std::string& id) {
         // An error and an unknown id both become false here, since either means that nothing was
         // removed.
         return store.delete_memory(id).value_or(false);
       },
       removed_words,
       {"orlavisk"}},
      {"update",
       [](const TavrixMemory& store, const std::string& id) {
         // value_or turns a failed update into an empty optional, so has_value() is true only when
         // a memory was really rewritten.
         return store.update_memory(id, "fact", "fresh", "rhubarbcomet now")
             .value_or(std::nullopt)
             .has_value();
       },
       removed_words,
       {"orlavisk", "rhubarbcome"}},
      {"clear",
       [](const TavrixMemory& store, const std::string&) {
         return store.clear_all_memories().has_value();
       },
       {"quokkavaul", "marzipanorbi", "zephyrquil", "orlavisk"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so no bytes of an earlier case can be found in the files.
    tavrix::testing::TempDir dir;
    // The child writes its answer to answer[1] and the parent reads it from answer[0]. Each closes
    // the end it does not use. The parent must close its write end, or read would not see the end
    // of the pipe when the child exits early.
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child writes the memories, closes the store (its log goes into the database file),
      // opens it again, makes the change, answers and waits to be killed.
      ::close(answer[0]);
      const auto open = [&] {
        return TavrixMemory::open(dir / kMemoryDbFileName, dir / kMemoryKeyFileName);
      };
      std::string id;
      {
        // The inner block ends the first store's life before the second open, so the change has to
        // remove words that already lie in the database file and not just in the log.
        auto store = open();
        // _exit leaves the forked copy of the test program at once, without running exit handlers
        // or flushing buffers inherited from the parent. The codes 2, 3 and 4 tell which step
        // failed.
        if (!store) ::_exit(2);
        auto removed =
            store->store_memory("fact", "zephyrquill", 0.9F, "quokkavault and marzipanorbit");
        auto kept = store->store_memory("fact", "home", 0.5F, "the lighthouse orlavisk");
        if (!removed || !kept) ::_exit(3);
        // Copied out because removed goes away with this block, while the change below still needs
        // the id.
        id = removed->id;
      }
      auto store = open();
      if (!store || !c.change(*store, id)) ::_exit(4);
      (void)!::write(answer[1], "done", 4);
      // The loop is needed because pause returns after a handled signal. The store stays open in
      // this scope until the kill.
      for (;;) ::pause();
    }
    ::close(answer[1]);
    char reply[4] = {};
    // The answer comes within seconds; a child that hangs is killed after 30.
    pollfd ready{.fd = answer[0], .events = POLLIN, .revents = 0};
    // poll returns 0 on a timeout, which gives -1 here. If the child has exited, the pipe counts
    // as ready and read returns 0. In both cases the comparison with 4 below fails.
    const ssize_t got =
        ::poll(&ready, 1, 30'000) == 1 ? ::read(answer[0], reply, sizeof reply) : -1;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(answer[0]);
    // status is the raw wait value, so on Linux a child that left through _exit(3) is shown as
    // 768, which is 3 * 256.
    ASSERT_EQ(got, 4) << "child status " << status;
    // Shows that the child was still running when it was killed and did not end in an orderly way
    // first.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // The child has been waited for, so nothing writes to the files while they are read.
    const std::string bytes = store_files(dir.path());
    for (const std::string& word : c.gone) {
      EXPECT_EQ(bytes.find(word), std::string::npos) << word;
    }
    // Finding the surviving words shows that the files do hold index words in readable form.
    // Without this, the absence of the removed words could simply mean that the search looks in
    // the wrong place.
    for (const std::string& word : c.kept) {
      EXPECT_NE(bytes.find(word), std::string::npos) << word;
    }
  }
}

// One row is put into each kind of table first, so that the counts below tell cleared tables (0)
// from untouched ones (1).
TEST_F(MemoriesTest, ClearRemovesMemoriesIndexAndPatternsOnly) {
  add("one");
  ASSERT_TRUE(store().observe_pattern("workflow", "open_app", "open the app"));
  ASSERT_TRUE(store().record_turn("s", "user", "hello", nullptr));
  ASSERT_TRUE(store().save_task_checkpoint("t1", "running", "{}"));
  ASSERT_TRUE(store().set_preference("k", "v"));
  ASSERT_TRUE(store().clear_all_memories());
  ASSERT_TRUE(store().clear_all_memories());  // an empty store clears too
  auto db = raw();
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM memories"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM memories_fts"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM learned_patterns"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM conversation_turns"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM task_checkpoints"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM preferences"), 1);
}

TEST_F(MemoriesTest, SecretContentIsStoredButOnlyItsTagsAreIndexed) {
  const MemoryItem item = add("my password is swordfish42", 0.9F, "login,bank");
  EXPECT_EQ(store().list_memories(1).value().at(0).content, "my password is swordfish42");
  // Holds the tags alone: "login,bank" becomes "login bank", and nothing of the content follows.
  EXPECT_EQ(raw().text("SELECT searchable_text FROM memories_fts WHERE id = '" + item.id + "'"),
            "login bank");
  EXPECT_EQ(indexed("swordfish42"), std::vector<std::string>{});
  EXPECT_EQ(indexed("bank"), std::vector<std::string>{item.id});
}

// Every multi-statement write runs in one transaction: when its index statement fails, the
// memory row is left exactly as it was.
TEST_F(MemoriesTest, AFailingIndexWriteRollsTheWholeOperationBack) {
  const MemoryItem item = add("stable text", 0.9F, "stable");
  auto db = raw();
  // Covers both tables, so a memory row written before the refused index write would show up as a
  // difference.
  const auto snapshot = [&] {
    return db.text(
                 "SELECT group_concat(id || category || tags || hex(ciphertext) || updated_at) "
                 "FROM memories")
               .value_or("") +
           "|" +
           db.text("SELECT group_concat(rowid || id || searchable_text) FROM memories_fts")
               .value_or("");
  };
  const std::string before = snapshot();

  // SQLite does not allow triggers on virtual tables, so the trigger sits on memories_fts_content,
  // the ordinary table in which FTS5 keeps its rows. An insert into the index then fails from
  // within.
  db.exec(
      "CREATE TRIGGER fail_index_insert BEFORE INSERT ON memories_fts_content "
      "BEGIN SELECT RAISE(ABORT, 'index refused'); END;");
  auto stored = store().store_memory("c", "t", 0.9F, "never half stored");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), MemoryErrorKind::Sqlite);
  auto updated = store().update_memory(item.id, "c2", "t2", "never half updated");
  ASSERT_FALSE(updated);
  EXPECT_EQ(snapshot(), before);
  db.exec("DROP TRIGGER fail_index_insert");

  // The second trigger refuses removals instead, which blocks both deleting one memory and
  // clearing the store.
  db.exec(
      "CREATE TRIGGER fail_index_delete BEFORE DELETE ON memories_fts_content "
      "BEGIN SELECT RAISE(ABORT, 'index kept'); END;");
  ASSERT_FALSE(store().delete_memory(item.id));
  ASSERT_FALSE(store().clear_all_memories());
  EXPECT_EQ(snapshot(), before);
  db.exec("DROP TRIGGER fail_index_delete");

  // With the trigger gone the same delete succeeds, so the failed operations left no transaction
  // open that would block later writes.
  EXPECT_TRUE(store().delete_memory(item.id).value());
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM memories_fts"), 0);
}

TEST_F(MemoriesTest, ConcurrentWritersAndReadersShareTheStore) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        auto item = store().store_memory("c", "t", 0.9F, "thread " + std::to_string(t));
        // An ASSERT returns from the lambda it stands in, so a failure ends this thread's loop but
        // not the other threads. The missing memories then also show in the total.
        ASSERT_TRUE(item) << item.error().message();
        ASSERT_TRUE(store().list_memories(5));
        ASSERT_TRUE(store().retrieve_context("thread", 3));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads with ten memories each make 40. The index must reach the same number, or a write
  // lost its index row.
  EXPECT_EQ(store().list_memories(-1).value().size(), 40U);
  EXPECT_EQ(raw().count("SELECT COUNT(*) FROM memories_fts"), 40);
}

}  // namespace
}  // namespace tavrix::memory::testing
