#include "tavrix/base/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavrix::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

Timestamp at(year_month_day date, nanoseconds since_midnight = 0ns) {
  return Timestamp{sys_days{date}} + since_midnight;
}

TEST(TimeFormatTest, FractionOnlyWhenNeededWithFewestOf369Digits) {
  const Timestamp base = at(2024y / May / 1, 10h);
  struct Case {
    nanoseconds past;
    const char* z;
  };
  const Case cases[] = {
      {0ns, "2024-05-01T10:00:00Z"},
      {120ms, "2024-05-01T10:00:00.120Z"},
      {100ms, "2024-05-01T10:00:00.100Z"},
      {2us, "2024-05-01T10:00:00.000002Z"},
      {1500ns, "2024-05-01T10:00:00.000001500Z"},
      {1ns, "2024-05-01T10:00:00.000000001Z"},
      {999'999'999ns, "2024-05-01T10:00:00.999999999Z"},
      {1s + 10us, "2024-05-01T10:00:01.000010Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(base + c.past, UtcSuffix::Z), c.z);
    std::string plus = c.z;
    plus.replace(plus.size() - 1, 1, "+00:00");
    EXPECT_EQ(format_rfc3339(base + c.past, UtcSuffix::PlusZero), plus);
  }
}

TEST(TimeFormatTest, DatesAcrossTheEraEdges) {
  struct Case {
    Timestamp t;
    const char* text;
    const char* stamp;
  };
  const Case cases[] = {
      {Timestamp{}, "1970-01-01T00:00:00Z", "19700101_000000"},
      {Timestamp{} - 500ms, "1969-12-31T23:59:59.500Z", "19691231_235959"},
      {Timestamp{} - 1ns, "1969-12-31T23:59:59.999999999Z", "19691231_235959"},
      {at(1900y / March / 1, 1h + 2min + 3s), "1900-03-01T01:02:03Z", "19000301_010203"},
      {at(2038y / January / 19, 3h + 14min + 8s), "2038-01-19T03:14:08Z", "20380119_031408"},
      {at(2100y / February / 28, 23h + 59min + 59s + 1ms), "2100-02-28T23:59:59.001Z",
       "21000228_235959"},
      {at(2024y / February / 29, 12h), "2024-02-29T12:00:00Z", "20240229_120000"},
      // The first and last days of the range: the first day's midnight lies before the range.
      {Timestamp::min() + 15h, "1677-09-21T15:12:43.145224192Z", "16770921_151243"},
      {at(2262y / April / 11, 23h + 47min + 15s), "2262-04-11T23:47:15Z", "22620411_234715"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t, UtcSuffix::Z), c.text);
    EXPECT_EQ(format_file_stamp(c.t), c.stamp);
    EXPECT_EQ(parse_rfc3339(c.text).value(), c.t) << c.text;  // and back
  }
}

TEST(TimeParseTest, AcceptsAnyOffsetAndConvertsToUtc) {
  struct Case {
    const char* text;
    Timestamp expected;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", at(2024y / May / 1, 10h)},
      {"2024-05-01t10:00:00z", at(2024y / May / 1, 10h)},
      {"2024-05-01T10:00:00+00:00", at(2024y / May / 1, 10h)},
      {"2024-05-01T10:00:00-00:00", at(2024y / May / 1, 10h)},
      {"2024-05-01T15:30:00+05:30", at(2024y / May / 1, 10h)},
      {"2024-04-30T23:00:00-11:00", at(2024y / May / 1, 10h)},
      {"2024-05-01T00:30:00+23:59", at(2024y / April / 30, 31min)},
      {"2024-05-01T10:00:00.5Z", at(2024y / May / 1, 10h + 500ms)},
      {"2024-05-01T10:00:00.000001500Z", at(2024y / May / 1, 10h + 1500ns)},
      {"2024-05-01T10:00:00.123456789+01:00", at(2024y / May / 1, 9h + 123456789ns)},
      {"2024-05-01T10:00:00.1234567899999Z", at(2024y / May / 1, 10h + 123456789ns)},
      {"1969-07-20T20:17:40Z", Timestamp{} - 14182940s},
      {"1700-01-01T00:00:00Z", at(1700y / January / 1)},
      {"2261-12-31T23:59:59Z", at(2261y / December / 31, 23h + 59min + 59s)},
      // A leap second reads as the first second of the next minute.
      {"2016-12-31T23:59:60Z", at(2017y / January / 1)},
      {"2016-12-31T23:59:60.25Z", at(2017y / January / 1, 250ms)},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(TimeParseTest, RejectsMalformedAndOutOfRangeTexts) {
  const std::vector<std::string> cases = {
      "",
      "2024-05-01",
      "2024-05-01T10:00Z",
      "2024-05-01T10:00:00",   // no offset
      "2024-05-01 10:00:00Z",  // space for 'T'
      "2024-5-01T10:00:00Z",
      "24-05-01T10:00:00Z",
      "2024-05-01T10:00:00.Z",  // empty fraction
      "2024-05-01T10:00:00,5Z",
      "2024-05-01T10:00:00+0530",
      "2024-05-01T10:00:00+05",
      "2024-05-01T10:00:00ZZ",
      "2024-05-01T10:00:00Z ",
      " 2024-05-01T10:00:00Z",
      "2024-13-01T10:00:00Z",  // month 13
      "2024-00-01T10:00:00Z",
      "2024-02-30T10:00:00Z",  // Feb 30
      "2023-02-29T10:00:00Z",  // not a leap year
      "1900-02-29T10:00:00Z",  // century, not a leap year
      "2024-04-31T10:00:00Z",
      "2024-05-00T10:00:00Z",
      "2024-05-01T24:00:00Z",  // hour 24
      "2024-05-01T10:60:00Z",
      "2024-05-01T10:00:61Z",
      "2024-05-01T10:00:00+24:00",  // offset hour 24
      "2024-05-01T10:00:00+05:60",
      "+2024-05-01T10:00:00Z",
      "2024-05-01T1a:00:00Z",
      "9999-12-31T23:59:59Z",  // beyond the nanosecond range
      "0001-01-01T00:00:00Z",
      std::string("2024-05-01T10:00:00Z\0", 21),
  };
  for (const auto& text : cases) {
    auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidInput);
    EXPECT_NE(parsed.error().message().find("invalid RFC 3339 date-time"), std::string::npos);
  }
}

TEST(TimeParseTest, ErrorQuotesOnlyABoundedValidExcerpt) {
  const std::string hostile = "\xff" + std::string(10000, 'x');
  auto parsed = parse_rfc3339(hostile);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_LT(parsed.error().message().size(), 200u);
  EXPECT_NE(parsed.error().message().find("\uFFFD"), std::string::npos);
}

TEST(TimeTest, NowIsUtcSystemTimeAndMillisFloor) {
  const auto before = system_clock::now();
  const Timestamp now = utc_now();
  const auto after = system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);

  EXPECT_EQ(unix_millis(Timestamp{} + 1'234'567ns), 1);
  EXPECT_EQ(unix_millis(Timestamp{} - 1ns), -1);
  EXPECT_EQ(unix_millis(at(2024y / May / 1)), 1714521600000);
}

}  // namespace
}  // namespace tavrix::base
