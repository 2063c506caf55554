/*
 * Compares the formatting, parsing and arithmetic of times and durations with literal texts and
 * values. Round trips feed parser output back into the formatter, so the two are checked against
 * each other as well as against the inputs. The local-time cases depend on the process running in
 * a Central European zone, while the UTC and fixed-offset cases hold in any zone. The fake clock
 * is only read and advanced here, from a single thread.
 */
#include "lib/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kestova::lib {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Time, ZeroTime) {
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(t), "0001-01-01T00:00:00Z");
  // The zero time is year 1, not the Unix epoch, so second 0 counts as a real instant.
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(Time, RFC3339Texts) {
  Time base = Time::DateFixed(2025, 1, 31, 14, 5, 9, 0, 3600);
  struct Case {
    int nanos;
    const char* nano_text;
  } cases[] = {
      {0, "2025-01-31T14:05:09+01:00"},
      {100'000'000, "2025-01-31T14:05:09.1+01:00"},
      {123'400'000, "2025-01-31T14:05:09.1234+01:00"},
      {1, "2025-01-31T14:05:09.000000001+01:00"},
  };
  for (const auto& c : cases) {
    // The base has no nanoseconds of its own, so each case's value becomes the whole fraction:
    // 123'400'000 prints as .1234 once its trailing zeros are dropped.
    Time t = base.Add(nanoseconds(c.nanos));
    EXPECT_EQ(FormatRFC3339Nano(t), c.nano_text);
    EXPECT_EQ(FormatRFC3339(t), "2025-01-31T14:05:09+01:00");
  }
  EXPECT_EQ(FormatRFC3339Nano(Time::DateUTC(2024, 2, 29, 23, 59, 59)), "2024-02-29T23:59:59Z");
  // The sign covers hours and minutes together: -19800 seconds is -05:30.
  EXPECT_EQ(FormatRFC3339(Time::DateFixed(2020, 6, 1, 0, 0, 0, 0, -(5 * 3600 + 30 * 60))),
            "2020-06-01T00:00:00-05:30");
}

TEST(Time, ParseRFC3339RoundTrips) {
  for (const char* text : {"2025-01-31T14:05:09.123456789+01:00", "0001-01-01T00:00:00Z",
                           "1999-12-31T23:59:59-08:00", "2024-02-29T12:00:00.5Z"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.ok()) << text << ": " << t.error().message();
    // Equality holds because the inputs are already in the formatter's form, with no trailing
    // zeros in the fraction and Z for offset zero.
    EXPECT_EQ(FormatRFC3339Nano(*t), text);
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // In turn: empty, no time, a day that does not exist, hour 24, no offset, an offset without its
  // colon, trailing text, a one-digit month.
  for (const char* bad : {"", "2025-01-31", "2025-02-30T00:00:00Z", "2025-01-31T24:00:00Z",
                          "2025-01-31T10:00:00", "2025-01-31T10:00:00+0100", "2025-01-31T10:00:00Zx",
                          "2025-1-31T10:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(Time, ParseDateIsStrict) {
  // 2000 is a leap year because it divides by 400; 2001 below is not.
  EXPECT_TRUE(ParseDate("2000-02-29").ok());
  for (const char* bad : {"2001-02-29", "2000-2-01", "2000-02-1", "2000-02-30", "2000-13-01",
                          "20000-01-01", "2000-01-01x", " 2000-01-01", ""}) {
    EXPECT_FALSE(ParseDate(bad).ok()) << bad;
  }
}

TEST(Time, LocalZoneAndLayouts) {
  // Tests run with TZ=CET-1CEST,M3.5.0,M10.5.0/3.
  Time winter = Time::DateLocal(2025, 1, 31, 14, 5, 9, 123'000'000);
  EXPECT_EQ(winter.OffsetSeconds(), 3600);
  EXPECT_EQ(winter.ZoneName(), "CET");
  EXPECT_EQ(FormatRFC3339Nano(winter), "2025-01-31T14:05:09.123+01:00");
  Time summer = Time::DateLocal(2025, 7, 1, 8, 0, 0);
  // 1 July lies between the last Sundays of March and October, so daylight time adds an hour to
  // the winter offset.
  EXPECT_EQ(summer.OffsetSeconds(), 7200);
  EXPECT_EQ(FormatLayout(winter, "2006-01-02_15-04-05"), "2025-01-31_14-05-09");
  EXPECT_EQ(FormatLayout(winter, "02.01.2006 15:04:05.000 Mon Jan MST"),
            "31.01.2025 14:05:09.123 Fri Jan CET");
  // Hour 14 becomes 2 with PM, and Z0700 prints a numeric offset here because the offset is not
  // zero.
  EXPECT_EQ(FormatLayout(winter, "3:04PM .999 -07:00 Z0700"), "2:05PM .123 +01:00 +0100");
  EXPECT_EQ(FormatTimeDefault(winter), "2025-01-31 14:05:09.123 +0100 CET");
  EXPECT_EQ(FormatTimeDefault(Time::DateUTC(2025, 1, 2)), "2025-01-02 00:00:00 +0000 UTC");
}

TEST(Time, CivilArithmetic) {
  Time t = Time::DateUTC(2024, 3, 1);
  Time::Civil c = t.civil();
  // 31 days of January, 29 of February in a leap year, and 1 make 61.
  EXPECT_EQ(c.year_day, 61);
  EXPECT_EQ(c.weekday, 5);  // a Friday
  EXPECT_EQ(FormatRFC3339(t.AddDate(0, 0, -1)), "2024-02-29T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(t.AddDate(0, -1, 30)), "2024-03-02T00:00:00Z");  // 1 Feb + 30 days
  EXPECT_EQ(t.Add(hours(25)).Sub(t), hours(25));
  // Across the spring DST change a local day is 23 hours long.
  Time before = Time::DateLocal(2025, 3, 30, 0, 0, 0);
  // AddDate moves the calendar day while Sub measures elapsed time, hence 23 hours and not 24.
  EXPECT_EQ(before.AddDate(0, 0, 1).Sub(before), hours(23));
  // Nanoseconds count forward even before the epoch: -1 s + 0.5 s = -0.5 s.
  EXPECT_EQ(Time::FromUnix(-1, 500'000'000).UnixNano(), -500'000'000);
}

// Below one second a single smaller unit is used; from one second up, lower units stay even when
// zero, as in 5m0s. INT64_MIN is the edge case because its magnitude does not fit in a signed
// 64-bit integer.
TEST(Duration, Texts) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(2), "2ns"},
      {microseconds(850), "850µs"},
      {milliseconds(250), "250ms"},
      {milliseconds(1500), "1.5s"},
      {minutes(1) + milliseconds(2500), "1m2.5s"},
      {minutes(5), "5m0s"},
      {hours(24), "24h0m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {-milliseconds(1500), "-1.5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(FakeClock, StandsStillUntilMoved) {
  FakeClock clock(Time::DateUTC(2025, 1, 1));
  EXPECT_EQ(clock.Now(), Time::DateUTC(2025, 1, 1));
  clock.Advance(seconds(90));
  // 90 seconds carry into the minutes, giving 00:01:30 exactly, since no real time leaks into the
  // clock.
  EXPECT_EQ(FormatRFC3339(clock.Now()), "2025-01-01T00:01:30Z");
}

}  // namespace
}  // namespace kestova::lib
