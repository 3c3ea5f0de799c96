/*
 * Formats UTC instants as text and parses RFC 3339 text back into them. Most formatters first
 * split the instant into calendar fields. Parsing goes the other way: it checks the layout by
 * position, then the field ranges, and combines the parts into nanoseconds since 1970 with the
 * offset removed. Text that fails a check yields nullopt.
 */
#include "core/time.h"

#include <limits>

#include <fmt/format.h>

namespace murmelo::core {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

struct CivilTime {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  long hour = 0;
  long minute = 0;
  long second = 0;
  std::int64_t nanos = 0;  // 0 to 999'999'999
};

// floor, not truncation, so instants before 1970 land on the right day and second.
CivilTime split(UtcTime t) {
  // One nanosecond before 1970 floors to 1969-12-31, and the remainder is then 23:59:59.999999999,
  // never negative.
  const auto day_start = std::chrono::floor<days>(t);
  const std::chrono::year_month_day ymd{day_start};
  const std::chrono::hh_mm_ss<nanoseconds> hms{t - day_start};
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = hms.hours().count();
  c.minute = hms.minutes().count();
  c.second = static_cast<long>(hms.seconds().count());
  c.nanos = hms.subseconds().count();
  return c;
}

std::string date_time(const CivilTime& c) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

// Reads exactly `count` ASCII digits at `pos`; returns -1 when any is missing.
long digits(std::string_view text, std::size_t pos, std::size_t count) {
  // Too short a text also gives -1, so a successful read proves that the text reaches at least pos
  // + count.
  if (pos + count > text.size()) return -1;
  long value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char ch = text[i];
    if (ch < '0' || ch > '9') return -1;
    value = value * 10 + (ch - '0');
  }
  return value;
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

}  // namespace

std::string rfc3339_micros_z(UtcTime t) {
  const CivilTime c = split(t);
  // Digits below a microsecond are cut, not rounded: 1'999 ns prints as .000001.
  return fmt::format("{}.{:06}Z", date_time(c), c.nanos / 1000);
}

std::string rfc3339_text(UtcTime t, std::string_view offset) {
  const CivilTime c = split(t);
  std::string out = date_time(c);
  // Picks the shortest of no, three, six or nine fraction digits that loses nothing: 500'000'000
  // ns gives .500, and 1'500 ns gives .000001500.
  if (c.nanos == 0) {
    // whole second: no fraction
  } else if (c.nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", c.nanos / 1'000'000);
  } else if (c.nanos % 1000 == 0) {
    out += fmt::format(".{:06}", c.nanos / 1000);
  } else {
    out += fmt::format(".{:09}", c.nanos);
  }
  out += offset;
  return out;
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  const long year = digits(text, 0, 4);
  const long month = digits(text, 5, 2);
  const long day = digits(text, 8, 2);
  // The digit checks come first: a day read at 8 proves ten bytes, so indexing 4 and 7 stays in
  // bounds.
  if (year < 0 || month < 0 || day < 0 || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (text.size() < 19 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) return std::nullopt;
  const long hour = digits(text, 11, 2);
  const long minute = digits(text, 14, 2);
  const long second = digits(text, 17, 2);
  if (hour < 0 || minute < 0 || second < 0 || text[13] != ':' || text[16] != ':') return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < text.size() && is_digit(text[pos])) {
      // A tenth fraction digit is refused, since nanoseconds cannot hold it.
      if (++count > 9) return std::nullopt;
      nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".25" is read as 25 and multiplied by ten seven
    // times, giving 250'000'000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }

  long offset_seconds = 0;
  if (pos >= text.size()) return std::nullopt;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const long off_hour = digits(text, pos + 1, 2);
    const long off_minute = digits(text, pos + 4, 2);
    // Minutes read at pos + 4 prove that pos + 3 exists, so the colon is tested last.
    if (off_hour < 0 || off_minute < 0 || text[pos + 3] != ':') return std::nullopt;
    if (off_hour > 23 || off_minute > 59) return std::nullopt;
    offset_seconds = (off_hour * 60 + off_minute) * 60;
    if (text[pos] == '-') offset_seconds = -offset_seconds;
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the offset, not even a space.
  if (pos != text.size()) return std::nullopt;

  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(year)},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // ok() rejects dates such as 30 February. A leap second written as 60 is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  // Seconds first, in a type that cannot overflow for any four-digit year; then the range of UtcTime.
  const std::int64_t day_count = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // Local time minus its offset is UTC: 00:30 at +01:00 becomes 23:30 of the previous day.
  const std::int64_t seconds = day_count * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  // One second of margin leaves room for the fraction added below, so the product plus nanos
  // cannot overflow 64 bits.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return std::nullopt;
  return UtcTime{nanoseconds{seconds * 1'000'000'000 + nanos}};
}

// Fixed-width fields, largest unit first, make stamps with four-digit years sort by time as plain
// text. 2024-03-05 07:08:09.042 becomes 20240305-070809-042.
std::string recording_stamp(UtcTime t) {
  const CivilTime c = split(t);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{:03}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, c.nanos / 1'000'000);
}

std::int64_t unix_seconds(UtcTime t) {
  // Floor keeps instants before 1970 in order: half a second before it gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

std::string utc_date(UtcTime t) {
  const CivilTime c = split(t);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

}  // namespace murmelo::core
