/*
 * Pins down how instants are written as text, parsed back and reduced to seconds, dates and file
 * stamps. Most cases are built from a date and a time of day by one helper, or as a small offset
 * from a shared base instant. Instants just before 1970 recur because their nanosecond count is
 * negative, where rounding towards zero would land in the wrong second or day.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace murmelo {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The time of day is a plain duration since midnight UTC, so hours, minutes and nanoseconds can be
// added up in the call.
core::UtcTime at(year_month_day date, nanoseconds time_of_day) {
  return core::UtcTime{sys_days{date}} + time_of_day;
}

// A whole second, so a case can add its fraction without a carry.
const core::UtcTime kBase = at(2025y / 3 / 4, 5h + 6min + 7s);

TEST(Rfc3339Text, FractionHasTheFewestDigitsThatHoldIt) {
  struct Case {
    nanoseconds fraction;
    const char* expected;
  };
  // The fraction is written with 0, 3, 6 or 9 digits: 120 ms stays ".120" and is not shortened to
  // ".12", and 123456700 ns needs nine digits because it is no whole number of microseconds.
  const Case cases[] = {
      {0ns, "2025-03-04T05:06:07+00:00"},
      {123ms, "2025-03-04T05:06:07.123+00:00"},
      {120ms, "2025-03-04T05:06:07.120+00:00"},
      {123456us, "2025-03-04T05:06:07.123456+00:00"},
      {123456700ns, "2025-03-04T05:06:07.123456700+00:00"},
      {1ns, "2025-03-04T05:06:07.000000001+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::rfc3339_text(kBase + c.fraction, "+00:00"), c.expected) << c.fraction.count();
  }
  EXPECT_EQ(core::rfc3339_text(kBase + 123456700ns, "Z"), "2025-03-04T05:06:07.123456700Z");
  // The second is rounded down first: -1 ns belongs to second -1, which leaves a fraction of
  // 999999999 ns.
  EXPECT_EQ(core::rfc3339_text(core::UtcTime{} - 1ns, "Z"), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(core::rfc3339_text(at(1999y / 12 / 31, 0ns), "Z"), "1999-12-31T00:00:00Z");
}

TEST(Rfc3339MicrosZ, AlwaysSixDigitsTruncated) {
  // The last three of the nine digits, 789, are dropped; rounding would have given .123457.
  EXPECT_EQ(core::rfc3339_micros_z(at(2025y / 3 / 1, 9h + 15min + 2s + 123456789ns)),
            "2025-03-01T09:15:02.123456Z");
  EXPECT_EQ(core::rfc3339_micros_z(at(2025y / 3 / 1, 0ns)), "2025-03-01T00:00:00.000000Z");
  EXPECT_EQ(core::rfc3339_micros_z(core::UtcTime{} - 1ns), "1969-12-31T23:59:59.999999Z");
}

TEST(ParseRfc3339, AcceptsTheFormsAndConvertsToUtc) {
  struct Case {
    const char* text;
    core::UtcTime expected;
  };
  // The offset is subtracted to reach UTC: 06:36:07 less 01:30 is 05:06:07, and 23:06:07 on 3
  // March plus six hours is 05:06:07 on 4 March. Fraction digits count from the left, so ".5" is
  // 500 ms.
  const Case cases[] = {
      {"2025-03-04T05:06:07Z", kBase},
      {"2025-03-04t05:06:07z", kBase},
      {"2025-03-04 05:06:07Z", kBase},
      {"2025-03-04T05:06:07+00:00", kBase},
      {"2025-03-04T05:06:07-00:00", kBase},
      {"2025-03-04T06:36:07+01:30", kBase},
      {"2025-03-03T23:06:07-06:00", kBase},
      {"2025-03-04T05:06:07.5Z", kBase + 500ms},
      {"2025-03-04T05:06:07.123456700+00:00", kBase + 123456700ns},
      {"2025-03-04T05:06:07.000000001Z", kBase + 1ns},
      {"1969-12-31T23:59:59.999999999Z", core::UtcTime{} - 1ns},
      {"2024-02-29T00:00:00Z", at(2024y / 2 / 29, 0ns)},
  };
  for (const auto& c : cases) {
    const auto parsed = core::parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ParseRfc3339, RefusesEverythingElse) {
  // The last two texts are well-formed, but a signed 64-bit count of nanoseconds from 1970 reaches
  // only from about 1677 to 2262.
  const char* const cases[] = {
      "",
      "2025-03-04",
      "2025-03-04T05:06:07",              // no offset
      "2025-03-04T05:06Z",                // no seconds
      "2025-3-04T05:06:07Z",              // short month
      "2025/03/04T05:06:07Z",             // wrong separators
      "2025-03-04X05:06:07Z",             // wrong date-time separator
      "2025-03-04T05:06:07.Z",            // point without digits
      "2025-03-04T05:06:07.1234567890Z",  // ten digits
      "2025-03-04T05:06:07+0100",         // offset without colon
      "2025-03-04T05:06:07+01",           // short offset
      "2025-03-04T05:06:07+24:00",        // offset hours
      "2025-03-04T05:06:07Z ",            // trailing text
      " 2025-03-04T05:06:07Z",            // leading text
      "2025-02-29T00:00:00Z",             // not a leap year
      "2025-13-01T00:00:00Z",             // month
      "2025-00-01T00:00:00Z",             // month
      "2025-03-04T24:00:00Z",             // hour
      "2025-03-04T05:60:00Z",             // minute
      "2025-03-04T05:06:60Z",             // second
      "+025-03-04T05:06:07Z",             // sign in the year
      "9999-12-31T23:59:59Z",             // beyond the range of a nanosecond instant
      "0001-01-01T00:00:00Z",
  };
  for (const char* text : cases) EXPECT_EQ(core::parse_rfc3339(text), std::nullopt) << text;
}

TEST(ParseRfc3339, ReadsBackWhatRfc3339TextWrites) {
  // One fraction for each width the writer can choose: none, three, six and nine digits.
  for (const nanoseconds fraction : {0ns, nanoseconds(7ms), nanoseconds(7us), 7ns}) {
    const core::UtcTime t = kBase + fraction;
    EXPECT_EQ(core::parse_rfc3339(core::rfc3339_text(t, "+00:00")), t);
    EXPECT_EQ(core::parse_rfc3339(core::rfc3339_text(t, "Z")), t);
  }
}

TEST(RecordingStamp, UtcWithTruncatedMilliseconds) {
  // 26.999999 ms is written as 026, cut and not rounded to 027.
  EXPECT_EQ(core::recording_stamp(at(2026y / 3 / 15, 14h + 22min + 33s + 26999999ns)), "20260315-142233-026");
  EXPECT_EQ(core::recording_stamp(at(2026y / 1 / 2, 3h + 4min + 5s)), "20260102-030405-000");
}

TEST(UnixSeconds, RoundsDownOnBothSidesOfTheEpoch) {
  EXPECT_EQ(core::unix_seconds(core::UtcTime{}), 0);
  EXPECT_EQ(core::unix_seconds(core::UtcTime{} + 1999ms), 1);
  EXPECT_EQ(core::unix_seconds(core::UtcTime{} - 1ns), -1);
  EXPECT_EQ(core::unix_seconds(core::UtcTime{} - 1s), -1);
  // -1.001 s rounds down to -2, while exactly -1 s stays -1.
  EXPECT_EQ(core::unix_seconds(core::UtcTime{} - 1001ms), -2);
  EXPECT_EQ(core::unix_seconds(kBase), 1741064767);
}

TEST(UtcDate, CalendarDateOfTheInstant) {
  EXPECT_EQ(core::utc_date(at(2025y / 3 / 1, 23h + 59min + 59s + 999999999ns)), "2025-03-01");
  EXPECT_EQ(core::utc_date(core::UtcTime{} - 1ns), "1969-12-31");
}

}  // namespace
}  // namespace murmelo
