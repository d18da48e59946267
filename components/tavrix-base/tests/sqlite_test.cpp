#include "tavrix/base/sqlite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::base {
namespace {

using ::testing::HasSubstr;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(path_);
    ASSERT_TRUE(opened) << opened.error().message();
    db_.emplace(std::move(*opened));
    ASSERT_TRUE(db_->exec("CREATE TABLE items (id TEXT PRIMARY KEY, body BLOB, n INTEGER);"));
  }

  std::int64_t count_items(Database& db) {
    return std::stoll(db.query_text("SELECT count(*) FROM items").value().value());
  }

  Result<void> insert(const std::string& id) {
    auto stmt = TAVRIX_TRY(db_->prepare("INSERT INTO items (id) VALUES (?1)"));
    stmt.bind(1, id);
    return stmt.run();
  }

  tavrix::testing::TempDir dir_;
  std::filesystem::path path_ = dir_ / "store.sqlite";
  std::optional<Database> db_;
};

TEST_F(SqliteTest, BoundValuesRoundTripWithTheirTypes) {
  ASSERT_TRUE(
      db_->exec("CREATE TABLE v (t TEXT, e TEXT, b BLOB, eb BLOB, lo INTEGER,"
                " hi INTEGER, d REAL, nul TEXT, opt TEXT, none TEXT)"));
  auto insert = db_->prepare("INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  ASSERT_TRUE(insert) << insert.error().message();
  const Bytes blob{0x00, 0xff, 0x10, 0x00};
  // The text holds SQL and a NUL byte: parameters keep it inert and whole.
  const std::string tricky("x'); DROP TABLE v; --\0tail", 25);
  insert->bind(1, tricky)
      .bind(2, std::string_view())
      .bind(3, ByteView(blob))
      .bind(4, ByteView())
      .bind(5, std::numeric_limits<std::int64_t>::min())
      .bind(6, std::numeric_limits<std::int64_t>::max())
      .bind(7, 0.7)
      .bind_null(8)
      .bind(9, std::optional<std::string>("set"))
      .bind(10, std::optional<std::string>());
  ASSERT_TRUE(insert->run());
  EXPECT_EQ(db_->changes(), 1);

  auto row = db_->prepare("SELECT * FROM v");
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->step().value());
  EXPECT_EQ(row->column_count(), 10);
  EXPECT_EQ(row->column_text(0), tricky);
  // Empty text and empty blob stay empty values, not NULL.
  EXPECT_EQ(row->column_type(1), ColumnType::Text);
  EXPECT_EQ(row->column_text(1), "");
  EXPECT_EQ(row->column_blob(2), blob);
  EXPECT_EQ(row->column_type(3), ColumnType::Blob);
  EXPECT_TRUE(row->column_blob(3).empty());
  EXPECT_EQ(row->column_int64(4), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(row->column_int64(5), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(row->column_type(6), ColumnType::Float);
  EXPECT_DOUBLE_EQ(row->column_double(6), 0.7);
  EXPECT_TRUE(row->is_null(7));
  EXPECT_EQ(row->column_text(8), "set");
  EXPECT_TRUE(row->is_null(9));
  EXPECT_FALSE(row->step().value());
  EXPECT_TRUE(db_->query_text("SELECT count(*) FROM sqlite_master WHERE name = 'v'").value() ==
              std::optional<std::string>("1"));
}

TEST_F(SqliteTest, RunResetsSoAStatementCanBeReused) {
  auto stmt = db_->prepare("INSERT INTO items (id, n) VALUES (?1, ?2)");
  ASSERT_TRUE(stmt);
  for (int i = 0; i < 3; ++i) {
    stmt->bind(1, "id" + std::to_string(i)).bind(2, i);
    ASSERT_TRUE(stmt->run()) << i;
    EXPECT_EQ(db_->last_insert_rowid(), i + 1);
  }
  EXPECT_EQ(count_items(*db_), 3);
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessages) {
  ASSERT_TRUE(insert("a"));
  auto duplicate = insert("a");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind(), ErrorKind::Sqlite);
  EXPECT_THAT(duplicate.error().message(), HasSubstr("UNIQUE constraint failed: items.id"));

  auto syntax = db_->prepare("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_THAT(syntax.error().message(), HasSubstr("syntax error"));

  auto exec = db_->exec("INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(exec);
  EXPECT_THAT(exec.error().message(), HasSubstr("no such table: nowhere"));

  // A bad bind is kept until the statement runs, and the statement then does nothing.
  auto stmt = db_->prepare("INSERT INTO items (id) VALUES (?1)");
  ASSERT_TRUE(stmt);
  stmt->bind(1, "b").bind(2, "out of range");
  auto run = stmt->run();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), ErrorKind::Sqlite);
  EXPECT_THAT(run.error().message(), HasSubstr("range"));
  EXPECT_EQ(count_items(*db_), 1);
}

TEST_F(SqliteTest, PrepareTakesExactlyOneStatement) {
  for (const char* sql : {"SELECT 1; DROP TABLE items", "SELECT 1; garbage", "", "  -- c\n"}) {
    auto stmt = db_->prepare(sql);
    ASSERT_FALSE(stmt) << sql;
    EXPECT_EQ(stmt.error().kind(), ErrorKind::Sqlite);
  }
  EXPECT_TRUE(db_->prepare("SELECT 1; -- trailing comment\n"));
  EXPECT_EQ(count_items(*db_), 0);  // the table is still there
}

TEST_F(SqliteTest, QueryTextDistinguishesValuesFromNothing) {
  EXPECT_EQ(db_->query_text("SELECT 'x'").value(), std::optional<std::string>("x"));
  EXPECT_EQ(db_->query_text("SELECT NULL").value(), std::nullopt);
  EXPECT_EQ(db_->query_text("SELECT id FROM items").value(), std::nullopt);
  EXPECT_EQ(db_->query_text("PRAGMA journal_mode = WAL").value(),
            std::optional<std::string>("wal"));
}

TEST_F(SqliteTest, OpenModesAndUriNames) {
  ASSERT_TRUE(insert("a"));
  auto read_only = Database::open(path_, SqliteOpen::ReadOnly);
  ASSERT_TRUE(read_only);
  EXPECT_EQ(count_items(*read_only), 1);
  auto write = read_only->exec("DELETE FROM items");
  ASSERT_FALSE(write);
  EXPECT_THAT(write.error().message(), HasSubstr("readonly"));

  // URI file names are understood: mode=ro makes even a read-write open read-only.
  auto uri = Database::open("file:" + path_.string() + "?mode=ro");
  ASSERT_TRUE(uri) << uri.error().message();
  EXPECT_FALSE(uri->exec("DELETE FROM items"));

  for (const auto& bad : {dir_ / "absent.sqlite", dir_ / "no/such/folder.sqlite"}) {
    const auto mode =
        bad.filename() == "absent.sqlite" ? SqliteOpen::ReadOnly : SqliteOpen::ReadWriteCreate;
    auto failed = Database::open(bad, mode);
    ASSERT_FALSE(failed) << bad;
    EXPECT_EQ(failed.error().kind(), ErrorKind::Sqlite);
    EXPECT_THAT(failed.error().message(), HasSubstr("unable to open database file"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent.sqlite"));
}

TEST_F(SqliteTest, BusyTimeoutGivesUpWithLockedError) {
  auto other = Database::open(path_, SqliteOpen::ReadWriteCreate, std::chrono::milliseconds(20));
  ASSERT_TRUE(other);
  ASSERT_TRUE(db_->exec("BEGIN IMMEDIATE"));
  auto blocked = other->exec("BEGIN IMMEDIATE");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ErrorKind::Sqlite);
  EXPECT_THAT(blocked.error().message(), HasSubstr("database is locked"));
  ASSERT_TRUE(db_->exec("COMMIT"));
  EXPECT_TRUE(other->exec("BEGIN IMMEDIATE; COMMIT;"));
}

// A component error that wraps the base error, as the stores' own error types do.
struct StoreError {
  explicit StoreError(const Error& e) : text("store: " + e.message()) {}
  explicit StoreError(std::string t) : text(std::move(t)) {}
  std::string text;
};

TEST_F(SqliteTest, TransactionCommitsTheBodysWork) {
  Result<int> result = db_->transaction([&]() -> Result<int> {
    TAVRIX_TRY(insert("a"));
    TAVRIX_TRY(insert("b"));
    return 2;
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 2);
  auto reader = Database::open(path_);
  ASSERT_TRUE(reader);
  EXPECT_EQ(count_items(*reader), 2);
}

TEST_F(SqliteTest, TransactionRollsBackWhenTheBodyFails) {
  // The body's own error type passes through unchanged.
  std::expected<void, StoreError> refused =
      db_->transaction([&]() -> std::expected<void, StoreError> {
        if (!insert("a")) return std::unexpected(StoreError("insert failed"));
        return std::unexpected(StoreError("refused after the first write"));
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "refused after the first write");

  // A statement failing half-way undoes the statements before it.
  Result<void> half = db_->transaction([&]() -> Result<void> {
    TAVRIX_TRY(insert("b"));
    TAVRIX_TRY(insert("b"));
    return {};
  });
  ASSERT_FALSE(half);
  EXPECT_THAT(half.error().message(), HasSubstr("UNIQUE"));
  EXPECT_EQ(count_items(*db_), 0);

  // The connection is left outside any transaction.
  EXPECT_TRUE(db_->transaction([&]() -> Result<void> { return insert("c"); }));
  EXPECT_EQ(count_items(*db_), 1);
}

TEST_F(SqliteTest, TransactionRollsBackWhenCommitFails) {
  // A deferred foreign key is only checked at COMMIT.
  ASSERT_TRUE(
      db_->exec("PRAGMA foreign_keys = ON;"
                "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER"
                " REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"));
  std::expected<int, StoreError> result = db_->transaction([&]() -> std::expected<int, StoreError> {
    TAVRIX_TRY_MAP(insert("a"), StoreError);
    TAVRIX_TRY_MAP(db_->exec("INSERT INTO child VALUES (1, 42)"), StoreError);
    return 1;
  });
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().text, HasSubstr("store: FOREIGN KEY constraint failed"));
  EXPECT_EQ(count_items(*db_), 0);
  EXPECT_EQ(db_->query_text("SELECT count(*) FROM child").value(), std::optional<std::string>("0"));
  EXPECT_TRUE(db_->transaction([&]() -> Result<void> { return insert("b"); }));
}

TEST_F(SqliteTest, TransactionReportsABeginThatCannotTakeTheLock) {
  auto other = Database::open(path_, SqliteOpen::ReadWriteCreate, std::chrono::milliseconds(0));
  ASSERT_TRUE(other);
  ASSERT_TRUE(db_->exec("BEGIN IMMEDIATE"));
  bool ran = false;
  std::expected<void, StoreError> result =
      other->transaction([&]() -> std::expected<void, StoreError> {
        ran = true;
        return {};
      });
  ASSERT_FALSE(result);
  EXPECT_FALSE(ran);
  EXPECT_EQ(result.error().text, "store: database is locked");
  ASSERT_TRUE(db_->exec("ROLLBACK"));
}

TEST_F(SqliteTest, Fts5WithPorterUnicodeTokenizerIsAvailable) {
  ASSERT_TRUE(db_->exec(
      "CREATE VIRTUAL TABLE notes USING fts5(id UNINDEXED, body, tokenize='porter unicode61')"));
  auto add = db_->prepare("INSERT INTO notes (id, body) VALUES (?1, ?2)");
  ASSERT_TRUE(add);
  ASSERT_TRUE(add->bind(1, "n1").bind(2, "Running quickly past the CAFÉ").run());
  ASSERT_TRUE(add->bind(1, "n2").bind(2, "nothing relevant").run());
  for (const char* query : {"\"run\"", "\"café\"", "\"runs\""}) {
    auto match = db_->prepare("SELECT id FROM notes WHERE notes MATCH ?1");
    ASSERT_TRUE(match);
    match->bind(1, query);
    ASSERT_TRUE(match->step().value()) << query;
    EXPECT_EQ(match->column_text(0), "n1") << query;
    EXPECT_FALSE(match->step().value()) << query;
  }
}

TEST_F(SqliteTest, MovedHandlesKeepWorking) {
  auto stmt = db_->prepare("INSERT INTO items (id) VALUES (?1)");
  ASSERT_TRUE(stmt);
  Statement moved = std::move(*stmt);
  Database db = std::move(*db_);
  db_.reset();
  ASSERT_TRUE(moved.bind(1, "a").run());
  EXPECT_EQ(count_items(db), 1);
}

}  // namespace
}  // namespace tavrix::base
