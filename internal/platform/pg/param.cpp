/*
 * Builds the byte-string parameters, one borrowing the caller's bytes and one taking them over,
 * and renders instants as UTC text for time parameters.
 */
#include "internal/platform/pg/param.h"

#include <fmt/format.h>

namespace orva::platform::pg {

Param Param::Bytes(std::string_view bytes) {
  Param p(Kind::kBytes);
  p.borrowed_ = bytes;
  return p;
}

Param Param::Bytes(std::string&& bytes) {
  Param p(Kind::kBytes);
  p.owned_ = std::move(bytes);
  return p;
}

Param Param::TimeMicros(Timestamp t) { return Param(FormatTimestamp(t)); }

std::string FormatTimestamp(Timestamp t) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day stays non-negative before 1970: -1us gives
  // 1969-12-31 and 23:59:59.999999.
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<microseconds> hms(t - day);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

}  // namespace orva::platform::pg
