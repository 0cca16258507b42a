// Instants to and from PostgreSQL timestamptz, the one conversion every store uses.
//
// Writing: an instant travels as a timestamptz parameter truncated (not rounded) to the server's
// microseconds; an instant outside the system clock's range (only the zero time in practice)
// travels in its nine-digit text form. Reading: the server's microseconds since the epoch become
// an instant, rounding towards the past for instants before 1970.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>

#include "internal/platform/errors/result.h"
#include "internal/platform/pg/param.h"
#include "internal/platform/pg/rows.h"
#include "internal/platform/timefmt/rfc3339.h"
#include "internal/platform/timefmt/time.h"

namespace orva::repository {

inline platform::pg::Param TimeParam(const platform::timefmt::Time& t) {
  if (auto tp = t.ToSysTime()) return platform::pg::Param::Time(*tp);
  return platform::pg::Param(platform::timefmt::FormatNano9UTC(t));
}

inline platform::pg::Param OptionalTimeParam(const std::optional<platform::timefmt::Time>& t) {
  return t ? TimeParam(*t) : platform::pg::Param::Null();
}

inline platform::timefmt::Time FromTimestamp(platform::pg::Timestamp ts) {
  const auto micros = ts.time_since_epoch().count();
  const int64_t seconds = micros >= 0 ? micros / 1'000'000 : -((-micros + 999'999) / 1'000'000);
  return platform::timefmt::Time::FromUnix(seconds, (micros - seconds * 1'000'000) * 1000);
}

inline platform::errors::Result<platform::timefmt::Time> ReadTime(const platform::pg::Row& row,
                                                                  int col) {
  ORVA_ASSIGN_OR_RETURN(platform::pg::Timestamp ts, row.Time(col));
  return FromTimestamp(ts);
}

inline platform::errors::Result<std::optional<platform::timefmt::Time>> ReadOptionalTime(
    const platform::pg::Row& row, int col) {
  if (row.IsNull(col)) return std::optional<platform::timefmt::Time>();
  ORVA_ASSIGN_OR_RETURN(platform::timefmt::Time t, ReadTime(row, col));
  return std::optional<platform::timefmt::Time>(t);
}

}  // namespace orva::repository
