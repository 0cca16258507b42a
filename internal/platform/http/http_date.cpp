/*
 * Converts between time_t and HTTP date text, in UTC both ways. Writing uses fixed English name
 * tables and one form; reading tries three forms in turn.
 */
#include "internal/platform/http/http_date.h"

#include <cstdio>
#include <ctime>

namespace orva::platform::http {

std::string FormatHTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  // tm counts months from 0 and years from 1900, so tm_mon 10 and tm_year 94 print as "Nov 1994".
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  if (text.size() > 64) return std::nullopt;
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  // strptime's names are the C locale's, which is the process locale here.
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Each attempt starts from zero, since a failed one may have filled some fields.
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    // The parse must reach the terminator, so matching only the start is not enough. timegm reads
    // the fields as UTC, where mktime would apply the local zone.
    if (end != nullptr && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

}  // namespace orva::platform::http
