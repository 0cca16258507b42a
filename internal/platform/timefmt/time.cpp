/*
 * Keeps an instant as seconds since year 1 plus a forward-counting fraction, and converts it to
 * and from Unix time, system_clock and calendar fields. Calendar work goes through a day number
 * relative to 1970, with the offset subtracted on the way in and added on the way out. Divisions
 * that may meet negative values are made to round down, and products with nanoseconds are formed
 * in 128 bits before being narrowed.
 */
#include "internal/platform/timefmt/time.h"

#include <limits>

namespace orva::platform::timefmt {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z (719162 days).
constexpr int64_t kZeroToUnix = 62'135'596'800;

// C++ division truncates toward zero, which would put times before the epoch in the wrong day: -1
// / 86400 gives 0, corrected here to -1, and FloorMod then gives 86399.
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil), valid for
// any year that keeps the result in range.
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as months of the previous year, so a leap day comes last and shifts
  // no later month.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01. For that date y becomes 1969,
  // era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Ymd {
  int64_t year;
  int month;
  int day;
};

constexpr Ymd CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days, so that dividing by 365 stays within 0..399 even on
  // the era's last day, where doe is 146096.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(1, 1, 1) * kSecondsPerDay == -kZeroToUnix);

int64_t Saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

// The split keeps the fraction in [0, 1e9): FromUnix(0, -1) becomes second -1 with 999'999'999 ns.
Time Time::FromUnix(int64_t seconds, int64_t nanoseconds) {
  seconds += FloorDiv(nanoseconds, kNanosPerSecond);
  return Time(seconds + kZeroToUnix, static_cast<int>(FloorMod(nanoseconds, kNanosPerSecond)), 0);
}

Time Time::FromUnixNano(int64_t nanoseconds) { return FromUnix(0, nanoseconds); }

Time Time::FromSysTime(std::chrono::system_clock::time_point tp) {
  const auto since = tp.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return FromUnix(secs.count(), nanos.count());
}

Time Time::Date(int64_t year, int month, int day, int hour, int minute, int second,
                int64_t nanosecond, int offset_seconds) {
  // Only the month is folded into range, since DaysFromCivil needs 1..12; the other fields are
  // added as days or seconds and carry by themselves. Month 13 gives m0 = 12, hence the next year
  // and m = 1; day 0 of March 2024 gives the day before 1 March, 29 February.
  const int64_t m0 = int64_t{month} - 1;
  year += FloorDiv(m0, 12);
  const int m = static_cast<int>(FloorMod(m0, 12)) + 1;
  const int64_t days = DaysFromCivil(year, m, 1) + (int64_t{day} - 1);
  const int64_t unix_seconds =
      days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset_seconds;
  Time t = FromUnix(unix_seconds, nanosecond);
  t.offset_ = offset_seconds;
  return t;
}

int64_t Time::Unix() const { return seconds_ - kZeroToUnix; }

int64_t Time::UnixNano() const {
  return Saturate(static_cast<__int128>(Unix()) * kNanosPerSecond + nanos_);
}

Time Time::In(int offset_seconds) const { return Time(seconds_, nanos_, offset_seconds); }

std::optional<std::chrono::system_clock::time_point> Time::ToSysTime() const {
  using Duration = std::chrono::system_clock::duration;
  // Work in the clock's own tick so that the range check is exact for any tick size.
  constexpr __int128 kTicksPerSecond = Duration::period::den / Duration::period::num;
  static_assert(Duration::period::num == 1, "system_clock ticks are fractions of a second");
  // The fraction is never negative, so cutting it to a coarser tick rounds down, before 1970 as
  // well.
  const __int128 ticks = static_cast<__int128>(Unix()) * kTicksPerSecond +
                         static_cast<__int128>(nanos_) * kTicksPerSecond / kNanosPerSecond;
  if (ticks > std::numeric_limits<Duration::rep>::max() ||
      ticks < std::numeric_limits<Duration::rep>::min()) {
    return std::nullopt;
  }
  return std::chrono::system_clock::time_point(Duration(static_cast<Duration::rep>(ticks)));
}

CivilTime Time::Civil() const {
  const int64_t local = seconds_ - kZeroToUnix + offset_;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t sod = FloorMod(local, kSecondsPerDay);
  const Ymd ymd = CivilFromDays(days);
  CivilTime c;
  c.year = ymd.year;
  c.month = ymd.month;
  c.day = ymd.day;
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.nanosecond = nanos_;
  c.weekday = static_cast<int>(FloorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  c.year_day = static_cast<int>(days - DaysFromCivil(ymd.year, 1, 1)) + 1;
  return c;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  const int64_t ns = d.count();
  int64_t seconds = seconds_ + FloorDiv(ns, kNanosPerSecond);
  // Both parts are below 1e9, so one carry is enough. A negative duration works the same way: -1
  // ns is -1 s plus 999'999'999 ns.
  int64_t nanos = nanos_ + FloorMod(ns, kNanosPerSecond);
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++seconds;
  }
  return Time(seconds, static_cast<int>(nanos), offset_);
}

Time Time::AddSeconds(int64_t seconds) const { return Time(seconds_ + seconds, nanos_, offset_); }

Time Time::Truncate(std::chrono::nanoseconds d) const {
  if (d.count() <= 0) return *this;
  const __int128 total = static_cast<__int128>(seconds_) * kNanosPerSecond + nanos_;
  // The remainder takes the sign of the dividend, so before the zero time it is raised by d to
  // round down: -1.5 s with d = 1 s gives -0.5 s, then 0.5 s, and a result of -2 s. The split into
  // seconds and nanoseconds below needs the same repair.
  __int128 rem = total % d.count();
  if (rem < 0) rem += d.count();
  const __int128 truncated = total - rem;
  __int128 secs = truncated / kNanosPerSecond;
  __int128 nanos = truncated % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs;
  }
  return Time(static_cast<int64_t>(secs), static_cast<int>(nanos), offset_);
}

Time Time::TruncateToSeconds() const { return Time(seconds_, 0, offset_); }

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  const __int128 diff = (static_cast<__int128>(seconds_) - other.seconds_) * kNanosPerSecond +
                        (nanos_ - other.nanos_);
  return std::chrono::nanoseconds(Saturate(diff));
}

}  // namespace orva::platform::timefmt
