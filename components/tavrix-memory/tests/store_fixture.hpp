#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/memory/tavrix_memory.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::memory::testing {

// A second, plain SQLite connection to the store's file, for looking at and damaging rows the
// way another program would.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
    sqlite3_busy_timeout(db_, 5000);
  }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  ~RawDb() { sqlite3_close(db_); }

  // Runs statements; fails the test on error.
  void exec(std::string_view sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
    }
    sqlite3_free(error);
  }

  // The first column of the first row as text (nullopt for no row or NULL).
  std::optional<std::string> text(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    std::optional<std::string> out;
    if (sqlite3_prepare_v2(db_, std::string(sql).c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  std::int64_t count(std::string_view sql) { return std::stoll(text(sql).value_or("-1")); }

  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A store opened in its own temporary folder.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    store_.reset();
    auto opened = TavrixMemory::open(db_path(), key_path());
    ASSERT_TRUE(opened) << opened.error().message();
    store_.emplace(std::move(*opened));
  }

  [[nodiscard]] std::filesystem::path db_path() const { return dir_ / "tavrix_memory.sqlite"; }
  [[nodiscard]] std::filesystem::path key_path() const { return dir_ / "memory.key"; }
  TavrixMemory& store() { return *store_; }
  RawDb raw() { return RawDb(db_path()); }

  // Stores a memory and fails the test on error.
  MemoryItem add(std::string_view content, float importance = 0.9F, std::string_view tags = "tag",
                 std::string_view category = "fact") {
    auto item = store().store_memory(category, tags, importance, content);
    EXPECT_TRUE(item) << item.error().message();
    return item.value_or(MemoryItem{});
  }

  tavrix::testing::TempDir dir_;
  std::optional<TavrixMemory> store_;
};

}  // namespace tavrix::memory::testing
