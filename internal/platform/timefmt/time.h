// Time: an instant with nanosecond precision together with the zone offset it is shown in.
//
// The instant is stored as whole seconds since 0001-01-01T00:00:00Z (proleptic Gregorian
// calendar, no leap seconds) plus nanoseconds in [0, 1e9), so it spans far more than the
// ±292 years of std::chrono::system_clock. The default-constructed Time is that origin, the
// "zero time": 0001-01-01T00:00:00Z, IsZero() true, written "0001-01-01T00:00:00.000000000Z".
//
// The offset (seconds east of UTC) affects only how the time is shown (calendar fields,
// formatting): comparisons and arithmetic use the instant alone, so 12:00+02:00 == 10:00Z.
// Use SameRepresentation to compare offsets too.
//
// Time is a small trivially copyable value; it is immutable and safe to share between threads.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

namespace orva::platform::timefmt {

// Calendar fields of a Time in its own offset.
struct CivilTime {
  int64_t year = 1;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
  int nanosecond = 0;
  int weekday = 1;   // 0 = Sunday .. 6 = Saturday
  int year_day = 1;  // 1..366
};

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  // The instant `seconds` + `nanoseconds` after 1970-01-01T00:00:00Z, shown in UTC. Nanoseconds
  // outside [0, 1e9) carry into the seconds.
  [[nodiscard]] static Time FromUnix(int64_t seconds, int64_t nanoseconds = 0);
  [[nodiscard]] static Time FromUnixNano(int64_t nanoseconds);
  [[nodiscard]] static Time FromSysTime(std::chrono::system_clock::time_point tp);

  // The time with the given calendar fields read in `offset_seconds` (east of UTC) and shown in
  // that offset. Out-of-range fields are normalised (month 13 is January of the next year,
  // second 60 the next minute, day 0 the last day of the previous month), so callers validate
  // first where that matters (ParseRFC3339 does).
  [[nodiscard]] static Time Date(int64_t year, int month, int day, int hour = 0, int minute = 0,
                                 int second = 0, int64_t nanosecond = 0, int offset_seconds = 0);

  [[nodiscard]] bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }

  // Seconds / nanoseconds since the Unix epoch. UnixNano saturates at the int64 limits
  // (outside roughly 1678..2262).
  [[nodiscard]] int64_t Unix() const;
  [[nodiscard]] int64_t UnixNano() const;
  // Nanoseconds within the second, [0, 1e9).
  [[nodiscard]] int Nanosecond() const { return nanos_; }
  // Seconds east of UTC that the time is shown in.
  [[nodiscard]] int Offset() const { return offset_; }

  // The same instant shown in UTC / in `offset_seconds` east of UTC.
  [[nodiscard]] Time UTC() const { return In(0); }
  [[nodiscard]] Time In(int offset_seconds) const;

  // The time as system_clock::time_point, or nullopt when the instant is outside its range
  // (the zero time is).
  [[nodiscard]] std::optional<std::chrono::system_clock::time_point> ToSysTime() const;

  // Calendar fields in the time's own offset, and shorthands for the common ones.
  [[nodiscard]] CivilTime Civil() const;
  [[nodiscard]] int64_t Year() const { return Civil().year; }
  [[nodiscard]] int Month() const { return Civil().month; }
  [[nodiscard]] int Day() const { return Civil().day; }
  [[nodiscard]] int Hour() const { return Civil().hour; }
  [[nodiscard]] int Minute() const { return Civil().minute; }
  [[nodiscard]] int Second() const { return Civil().second; }

  // The time moved by `d` (any std::chrono duration converts: seconds, hours, days...).
  // Offsets are kept.
  [[nodiscard]] Time Add(std::chrono::nanoseconds d) const;
  [[nodiscard]] Time AddSeconds(int64_t seconds) const;
  // The time rounded down to a multiple of `d` since the zero time (d <= 0 returns the time
  // unchanged). Since days since the zero time start at UTC midnight, Truncate(24h) of a UTC
  // time is its UTC midnight.
  [[nodiscard]] Time Truncate(std::chrono::nanoseconds d) const;
  // The time without its fraction of a second.
  [[nodiscard]] Time TruncateToSeconds() const;

  // The duration from `other` to this time, saturated at the nanoseconds range (±292 years).
  [[nodiscard]] std::chrono::nanoseconds Sub(const Time& other) const;

  // True when the instant and the offset are equal.
  [[nodiscard]] bool SameRepresentation(const Time& other) const {
    return *this == other && offset_ == other.offset_;
  }

  // Order and equality of instants; the offset is ignored.
  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

  friend Time operator+(const Time& t, std::chrono::nanoseconds d) { return t.Add(d); }
  friend Time operator-(const Time& t, std::chrono::nanoseconds d) { return t.Add(-d); }
  friend std::chrono::nanoseconds operator-(const Time& a, const Time& b) { return a.Sub(b); }

 private:
  Time(int64_t seconds, int nanos, int offset)
      : seconds_(seconds), nanos_(nanos), offset_(offset) {}

  int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z
  int32_t nanos_ = 0;    // [0, 1e9)
  int32_t offset_ = 0;   // seconds east of UTC
};

}  // namespace orva::platform::timefmt
