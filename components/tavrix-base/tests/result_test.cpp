#include "tavrix/base/result.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

namespace tavrix::base {
namespace {

// A component-style error: its own kinds, implicitly built from a base error so TAVRIX_TRY can
// return base failures from the component's functions.
struct WidgetError {
  enum class Kind { Base, Parse };
  WidgetError(const Error& e) : kind(Kind::Base), text(e.message()), base_kind(e.kind()) {}
  WidgetError(Kind k, std::string t) : kind(k), text(std::move(t)) {}
  Kind kind;
  std::string text;
  ErrorKind base_kind = ErrorKind::Unsupported;
};

Result<int> digit(char c) {
  if (c < '0' || c > '9') {
    return std::unexpected(Error(ErrorKind::InvalidInput, std::string("not a digit: ") + c));
  }
  return c - '0';
}

Result<void> check_small(int value) {
  if (value > 9) return std::unexpected(Error(ErrorKind::TooLarge, "too large"));
  return {};
}

// Sums digits until the first bad one; `visited` shows where evaluation stopped.
Result<int> sum_digits(std::string_view text, int& visited) {
  int total = 0;
  for (char c : text) {
    ++visited;
    total += TAVRIX_TRY(digit(c));
  }
  TAVRIX_TRY(check_small(total));
  return total;
}

std::expected<int, WidgetError> widget_sum(std::string_view text) {
  int visited = 0;
  const int total = TAVRIX_TRY(sum_digits(text, visited));
  return total * 10;
}

std::expected<int, WidgetError> widget_sum_mapped(std::string_view text) {
  int visited = 0;
  const int total = TAVRIX_TRY_MAP(sum_digits(text, visited), [](const Error& e) {
    return WidgetError(WidgetError::Kind::Parse, "widget: " + e.message());
  });
  return total;
}

std::expected<void, WidgetError> widget_check(int value) {
  TAVRIX_TRY_MAP(check_small(value),
                 [](const Error& e) { return WidgetError(WidgetError::Kind::Parse, e.message()); });
  return {};
}

Result<std::unique_ptr<int>> boxed(int value) {
  return std::make_unique<int>(value);
}

Result<int> unbox(int value) {
  std::unique_ptr<int> box = TAVRIX_TRY(boxed(value));
  return *box + 1;
}

TEST(ResultTest, FromErrnoBuildsIoErrorWithSystemText) {
  const Error e = Error::from_errno(ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_EQ(e.sys_errno(), ENOENT);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(ENOEXEC), "Exec format error (os error 8)");
}

TEST(ResultTest, TryPassesValuesAndStopsAtFirstError) {
  int visited = 0;
  auto ok = sum_digits("123", visited);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 6);

  visited = 0;
  auto bad = sum_digits("1x3", visited);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(visited, 2);  // returned at the bad digit, the third was never read
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(bad.error().message(), "not a digit: x");

  visited = 0;
  auto large = sum_digits("99", visited);  // the error of a void result propagates too
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().kind(), ErrorKind::TooLarge);
}

TEST(ResultTest, TryConvertsIntoComponentErrors) {
  EXPECT_EQ(widget_sum("12").value(), 30);

  auto converted = widget_sum("a");
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error().kind, WidgetError::Kind::Base);
  EXPECT_EQ(converted.error().base_kind, ErrorKind::InvalidInput);
  EXPECT_EQ(converted.error().text, "not a digit: a");

  auto mapped = widget_sum_mapped("9z");
  ASSERT_FALSE(mapped.has_value());
  EXPECT_EQ(mapped.error().kind, WidgetError::Kind::Parse);
  EXPECT_EQ(mapped.error().text, "widget: not a digit: z");
  EXPECT_EQ(widget_sum_mapped("45").value(), 9);

  EXPECT_TRUE(widget_check(3).has_value());
  auto void_mapped = widget_check(30);
  ASSERT_FALSE(void_mapped.has_value());
  EXPECT_EQ(void_mapped.error().text, "too large");
}

TEST(ResultTest, TryMovesOutMoveOnlyValues) {
  EXPECT_EQ(unbox(41).value(), 42);
}

}  // namespace
}  // namespace tavrix::base
