#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tavrix/base/sqlite.hpp"
#include "tavrix/guard/tavrix_guard.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::guard::testing {

// A seeded guard store in its own temporary folder, plus a second connection to the same file
// through which a test edits rows behind the guard's back (tampering, odd rows, dropped tables).
class GuardStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { guard_ = open_guard(); }

  std::shared_ptr<TavrixGuard> open_guard() {
    auto guard = TavrixGuard::open(dir_.path());
    EXPECT_TRUE(guard.has_value()) << guard.error().message();
    auto seeded = (*guard)->seed_default_permissions();
    EXPECT_TRUE(seeded.has_value()) << seeded.error().message();
    return *guard;
  }

  // Drops the guard and builds it again on the same files, as a restart of the app would.
  void reopen() {
    guard_.reset();
    guard_ = open_guard();
  }

  // Runs SQL on a separate connection to the guard store.
  void sql(std::string_view statements) {
    auto db = base::Database::open(dir_ / TavrixGuard::kStoreFileName);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    auto done = db->exec(statements);
    ASSERT_TRUE(done.has_value()) << done.error().message() << " in: " << statements;
  }

  // The first column of the first row of a query on a separate connection, or "" when none.
  std::string query(std::string_view select) {
    auto db = base::Database::open(dir_ / TavrixGuard::kStoreFileName);
    EXPECT_TRUE(db.has_value());
    auto value = db->query_text(select);
    EXPECT_TRUE(value.has_value()) << value.error().message();
    return value && *value ? **value : std::string();
  }

  const TavrixGuard& guard() const { return *guard_; }

  tavrix::testing::TempDir dir_;
  std::shared_ptr<TavrixGuard> guard_;
};

// Unwraps a guard result; an error ends the test (GoogleTest reports the exception's text).
template <typename T>
T ok(GuardResult<T> result) {
  if (!result) throw std::runtime_error("unexpected guard error: " + result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

}  // namespace tavrix::guard::testing
