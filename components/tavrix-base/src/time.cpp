#include "tavrix/base/time.hpp"

#include <chrono>
#include <cstdint>
#include <string>

#include "tavrix/base/unicode.hpp"

namespace tavrix::base {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

void put_digits(std::string& out, std::int64_t value, int width) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 20);
  for (int pad = n; pad < width; ++pad) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

struct Civil {
  int year;
  unsigned month, day;
  std::int64_t hour, minute, second;
  std::int64_t nanos;  // 0..999'999'999
};

Civil to_civil(Timestamp t) {
  // Split into whole days and the time into the day on the nanosecond count itself: the
  // midnight that starts the earliest day lies before the Timestamp range, so it cannot be
  // converted back to nanoseconds.
  constexpr std::int64_t kDayNanos = 86'400'000'000'000;
  std::int64_t day_count = t.time_since_epoch().count() / kDayNanos;
  std::int64_t nanos_in_day = t.time_since_epoch().count() % kDayNanos;
  if (nanos_in_day < 0) {
    nanos_in_day += kDayNanos;
    --day_count;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days{days{day_count}}};
  const nanoseconds in_day{nanos_in_day};  // [0, 24h)
  const auto secs = floor<seconds>(in_day);
  return Civil{static_cast<int>(ymd.year()),     static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()), secs.count() / 3600,
               secs.count() / 60 % 60,           secs.count() % 60,
               (in_day - secs).count()};
}

// Timestamps hold int64 nanoseconds (years 1677 to 2262); seconds outside this window would
// overflow on conversion.
constexpr std::int64_t kMaxSeconds = INT64_MAX / 1'000'000'000 - 1;
constexpr std::int64_t kMinSeconds = INT64_MIN / 1'000'000'000 + 1;

// Reads exactly `width` ASCII digits at `pos`.
bool read_digits(std::string_view text, std::size_t pos, std::size_t width, int& value) {
  if (pos + width > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char ch = text[pos + i];
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + (ch - '0');
  }
  return true;
}

Error time_error(std::string_view text, std::string_view why) {
  // Outside text goes into the message: bounded and made valid UTF-8.
  constexpr std::size_t kShown = 64;
  std::string shown = sanitize_utf8(take_scalars(text, kShown));
  if (text.size() > shown.size() && count_scalars(text) > kShown) shown += "...";
  std::string message = "invalid RFC 3339 date-time \"";
  message += shown;
  message += "\": ";
  message += why;
  return Error(ErrorKind::InvalidInput, std::move(message));
}

}  // namespace

Timestamp utc_now() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339(Timestamp t, UtcSuffix suffix) {
  const Civil c = to_civil(t);
  std::string out;
  out.reserve(36);
  put_digits(out, c.year, 4);
  out.push_back('-');
  put_digits(out, c.month, 2);
  out.push_back('-');
  put_digits(out, c.day, 2);
  out.push_back('T');
  put_digits(out, c.hour, 2);
  out.push_back(':');
  put_digits(out, c.minute, 2);
  out.push_back(':');
  put_digits(out, c.second, 2);
  if (c.nanos != 0) {
    out.push_back('.');
    if (c.nanos % 1'000'000 == 0) {
      put_digits(out, c.nanos / 1'000'000, 3);
    } else if (c.nanos % 1'000 == 0) {
      put_digits(out, c.nanos / 1'000, 6);
    } else {
      put_digits(out, c.nanos, 9);
    }
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return out;
}

std::string format_file_stamp(Timestamp t) {
  const Civil c = to_civil(t);
  std::string out;
  out.reserve(15);
  put_digits(out, c.year, 4);
  put_digits(out, c.month, 2);
  put_digits(out, c.day, 2);
  out.push_back('_');
  put_digits(out, c.hour, 2);
  put_digits(out, c.minute, 2);
  put_digits(out, c.second, 2);
  return out;
}

std::int64_t unix_millis(Timestamp t) {
  return floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Grammar (RFC 3339 section 5.6): YYYY-MM-DD ("T"|"t") hh:mm:ss ["." 1-9 digits]
// ("Z"|"z"|("+"|"-") hh:mm). A leap second (ss = 60) is accepted in any minute and, as plain
// arithmetic on the fields gives, reads as the first second of the following minute.
Result<Timestamp> parse_rfc3339(std::string_view text) {
  int year, month, day, hour, minute, second;
  if (!read_digits(text, 0, 4, year) || text.size() < 5 || text[4] != '-' ||
      !read_digits(text, 5, 2, month) || text.size() < 8 || text[7] != '-' ||
      !read_digits(text, 8, 2, day)) {
    return std::unexpected(time_error(text, "expected a date YYYY-MM-DD"));
  }
  if (text.size() < 11 || (text[10] != 'T' && text[10] != 't')) {
    return std::unexpected(time_error(text, "expected 'T' after the date"));
  }
  if (!read_digits(text, 11, 2, hour) || text.size() < 14 || text[13] != ':' ||
      !read_digits(text, 14, 2, minute) || text.size() < 17 || text[16] != ':' ||
      !read_digits(text, 17, 2, second)) {
    return std::unexpected(time_error(text, "expected a time hh:mm:ss"));
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    // RFC 3339 allows any number of fraction digits; those beyond nanoseconds are dropped.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++digits <= 9) nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (digits == 0) return std::unexpected(time_error(text, "empty fraction"));
    for (std::size_t pad = digits; pad < 9; ++pad) nanos *= 10;
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    int off_hour, off_minute;
    if (!read_digits(text, pos + 1, 2, off_hour) || pos + 3 >= text.size() ||
        text[pos + 3] != ':' || !read_digits(text, pos + 4, 2, off_minute)) {
      return std::unexpected(time_error(text, "expected an offset +hh:mm or -hh:mm"));
    }
    if (off_hour > 23 || off_minute > 59) {
      return std::unexpected(time_error(text, "offset out of range"));
    }
    offset_minutes = sign * (off_hour * 60 + off_minute);
    pos += 6;
  } else {
    return std::unexpected(time_error(text, "expected an offset 'Z', +hh:mm or -hh:mm"));
  }
  if (pos != text.size()) {
    return std::unexpected(time_error(text, "unexpected characters after the offset"));
  }

  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::unexpected(time_error(text, "no such date"));
  if (hour > 23 || minute > 59 || second > 60) {
    return std::unexpected(time_error(text, "time out of range"));
  }

  const std::int64_t day_count = std::chrono::sys_days{ymd}.time_since_epoch().count();
  const std::int64_t secs = day_count * 86'400 + hour * 3'600 + minute * 60 + second -
                            static_cast<std::int64_t>(offset_minutes) * 60;
  if (secs < kMinSeconds || secs > kMaxSeconds) {
    return std::unexpected(time_error(text, "outside the representable years 1677 to 2262"));
  }
  return Timestamp{seconds{secs}} + nanoseconds{nanos};
}

}  // namespace tavrix::base
