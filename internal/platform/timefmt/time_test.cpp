/*
 * Tests Time on its own, building expected values with Time::Date and comparing them with the
 * results of conversions, arithmetic and truncation. Since == looks only at the instant, checks
 * that care about the offset use SameRepresentation, Offset() or the calendar fields. Many cases
 * sit at edges: the zero time, the epoch, leap days and the int64 limits.
 */
#include "internal/platform/timefmt/time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace orva::platform::timefmt {
namespace {

using namespace std::chrono_literals;

TEST(TimeTest, ZeroValueIsYearOneAndOutsideSystemClockRange) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  const CivilTime c = zero.Civil();
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour, 0);
  EXPECT_EQ(c.weekday, 1);  // 0001-01-01 was a Monday (proleptic Gregorian)
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_FALSE(zero.ToSysTime().has_value());
  EXPECT_EQ(Time::Date(1, 1, 1), zero);
  // One nanosecond is enough to leave the zero time, as IsZero looks at the fraction too.
  EXPECT_FALSE(zero.Add(1ns).IsZero());
  // The same instant shown elsewhere is still the zero time.
  EXPECT_TRUE(zero.In(3600).IsZero());
}

TEST(TimeTest, UnixConversionsAndCalendarFields) {
  const Time t = Time::FromUnix(1740830400, 5);  // 2025-03-01T12:00:00.000000005Z
  const CivilTime c = t.Civil();
  EXPECT_EQ(c.year, 2025);
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour, 12);
  EXPECT_EQ(c.nanosecond, 5);
  EXPECT_EQ(c.weekday, 6);  // Saturday
  // 31 days of January, 28 of February and 1 of March make 60.
  EXPECT_EQ(c.year_day, 60);
  EXPECT_EQ(t.UnixNano(), 1740830400000000005);
  EXPECT_EQ(Time::FromUnixNano(t.UnixNano()), t);
  EXPECT_EQ(Time::FromUnix(0, -1), Time::Date(1969, 12, 31, 23, 59, 59, 999'999'999));
  EXPECT_EQ(Time::Date(2024, 12, 31).Civil().year_day, 366);

  const auto sys = t.ToSysTime();
  ASSERT_TRUE(sys.has_value());
  // The 5 ns survive only if the system_clock tick is fine enough to hold them.
  EXPECT_EQ(Time::FromSysTime(*sys), t);
  // UnixNano saturates instead of wrapping.
  EXPECT_EQ(Time().UnixNano(), INT64_MIN);
  // Year 3000 lies past 2262, where nanoseconds since 1970 no longer fit in int64.
  EXPECT_EQ(Time::Date(3000, 1, 1).UnixNano(), INT64_MAX);
}

TEST(TimeTest, OffsetChangesTheFieldsNotTheInstant) {
  const Time local = Time::Date(2025, 3, 1, 14, 30, 0, 0, 2 * 3600);
  const Time utc = Time::Date(2025, 3, 1, 12, 30);
  EXPECT_EQ(local, utc);
  EXPECT_FALSE(local.SameRepresentation(utc));
  EXPECT_TRUE(local.UTC().SameRepresentation(utc));
  EXPECT_EQ(local.Hour(), 14);
  EXPECT_EQ(local.UTC().Hour(), 12);
  EXPECT_EQ(local.Offset(), 7200);
  // Crossing a date line backwards.
  const Time west = utc.In(-13 * 3600);
  // 12:30 less 13 hours is 23:30 on the day before, 28 February as 2025 is not a leap year.
  EXPECT_EQ(west.Day(), 28);
  EXPECT_EQ(west.Month(), 2);
  EXPECT_EQ(west.Hour(), 23);
}

TEST(TimeTest, DateNormalisesOutOfRangeFields) {
  EXPECT_EQ(Time::Date(2024, 13, 1), Time::Date(2025, 1, 1));
  // Day 0 is one day before the 1st, so the result depends on the leap year: 28 February in 2025,
  // 29 February in 2024.
  EXPECT_EQ(Time::Date(2025, 3, 0), Time::Date(2025, 2, 28));
  EXPECT_EQ(Time::Date(2024, 3, 0), Time::Date(2024, 2, 29));
  EXPECT_EQ(Time::Date(2025, 1, 1, 0, 0, 60), Time::Date(2025, 1, 1, 0, 1, 0));
  EXPECT_EQ(Time::Date(2025, 0, 1), Time::Date(2024, 12, 1));
  EXPECT_EQ(Time::Date(2025, 1, 1, 0, 0, 0, 1'500'000'000),
            Time::Date(2025, 1, 1, 0, 0, 1, 500'000'000));
}

TEST(TimeTest, ArithmeticAndOrdering) {
  const Time t = Time::Date(2025, 3, 1, 12, 0, 0, 900'000'000);
  EXPECT_EQ(t + 200ms, Time::Date(2025, 3, 1, 12, 0, 1, 100'000'000));
  EXPECT_EQ(t - 1s, Time::Date(2025, 3, 1, 11, 59, 59, 900'000'000));
  // Of the 90 days from 1 March, 30 reach 31 March, 30 more reach 30 April, and the last 30 end on
  // 30 May.
  EXPECT_EQ(t + std::chrono::hours(24 * 90), Time::Date(2025, 5, 30, 12, 0, 0, 900'000'000));
  EXPECT_EQ(t.AddSeconds(-86400), Time::Date(2025, 2, 28, 12, 0, 0, 900'000'000));
  EXPECT_EQ((t + 1500ms) - t, 1500ms);
  EXPECT_EQ(t - (t + 1500ms), -1500ms);
  EXPECT_LT(t, t + 1ns);
  EXPECT_GT(t, t - 1ns);
  EXPECT_LT(Time(), t);
  // Offsets survive arithmetic.
  EXPECT_EQ(t.In(3600).Add(1h).Offset(), 3600);
  // Differences beyond the nanoseconds range saturate.
  EXPECT_EQ(t - Time(), std::chrono::nanoseconds::max());
}

TEST(TimeTest, Truncation) {
  const Time t = Time::Date(2025, 3, 1, 12, 34, 56, 789'000'000, 3600);
  EXPECT_TRUE(
      t.TruncateToSeconds().SameRepresentation(Time::Date(2025, 3, 1, 12, 34, 56, 0, 3600)));
  EXPECT_EQ(t.Truncate(1s), t.TruncateToSeconds());
  EXPECT_EQ(t.Truncate(1ms), t);
  // The expected value is in UTC: 12:34 at +01:00 is 11:34Z.
  EXPECT_EQ(t.Truncate(std::chrono::minutes(1)), Time::Date(2025, 3, 1, 11, 34, 0));
  EXPECT_EQ(t.UTC().Truncate(24h), Time::Date(2025, 3, 1));
  EXPECT_EQ(t.Truncate(0s), t);
  // Before the zero time truncation still rounds down.
  const Time before = Time().Add(-1500ms);
  // -1500 ms is stored as second -2 plus 500'000'000 ns, so dropping the fraction lands on -2 s
  // and not on -1 s.
  EXPECT_EQ(before.TruncateToSeconds(), Time().Add(-2s));
  EXPECT_EQ(before.Truncate(1s), Time().Add(-2s));
}

}  // namespace
}  // namespace orva::platform::timefmt
