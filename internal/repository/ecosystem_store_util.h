// Helpers shared by the ecosystem API's stores (tokens, grants, organizations, publisher keys):
// the request context as statement options, and instants to and from timestamptz.
// Internal to internal/repository.
#pragma once

#include <optional>

#include "internal/platform/errors/result.h"
#include "internal/platform/pg/queryer.h"
#include "internal/platform/pg/rows.h"
#include "internal/platform/timefmt/rfc3339.h"
#include "internal/platform/timefmt/time.h"
#include "internal/repository/certificate_repository.h"

namespace orva::repository::ecosystem_internal {

inline platform::pg::QueryOptions Options(const Context& ctx) {
  return platform::pg::QueryOptions{.deadline = ctx.deadline};
}

// An instant as a timestamptz parameter (microseconds, truncated).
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

}  // namespace orva::repository::ecosystem_internal
