// RFC 3339 date-time texts: parsing (keeping the written zone offset) and the three written
// forms the system uses.
//
// Accepted by ParseRFC3339, and nothing else:
//   YYYY-MM-DDTHH:MM:SS[.F]Z  or  ...[.F]+HH:MM  /  ...[.F]-HH:MM
//   - exactly four year digits (0000-9999), two digits for every other field;
//   - a capital "T" and a capital "Z" (lower case is refused);
//   - F is 1 to 9 digits; a "." without digits or ten or more digits are refused;
//   - month 1-12, day within the month (leap years by the Gregorian rule), hour 0-23,
//     minute 0-59, second 0-59: a leap second "60" is refused, since the system never writes
//     one and an instant cannot represent it;
//   - offset hours 0-23, offset minutes 0-59; "-00:00" is read as UTC.
//
// Written forms (years outside 0000-9999 are written with more digits and a sign as needed):
//   FormatNano9UTC      UTC, exactly nine fraction digits, "Z":  2025-03-01T12:00:00.000000000Z
//   FormatRFC3339Nano   own offset, fraction without trailing zeros (none when zero),
//                       "Z" for offset 0 else +HH:MM:                2025-03-01T14:00:00.5+02:00
//   FormatRFC3339       own offset, whole seconds (fraction dropped): 2025-03-01T14:00:00+02:00
//
// Thread-safety: pure; may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/timefmt/time.h"

namespace orva::platform::timefmt {

// Identity of every RFC 3339 parse failure. The returned error's text quotes the input and names
// the problem, e.g. `parsing time "2025-02-30T00:00:00Z": day out of range`.
inline const errors::Error ErrInvalidTime = errors::Error::New("invalid RFC 3339 time");

[[nodiscard]] errors::Result<Time> ParseRFC3339(std::string_view text);

[[nodiscard]] std::string FormatNano9UTC(const Time& t);
[[nodiscard]] std::string FormatRFC3339Nano(const Time& t);
[[nodiscard]] std::string FormatRFC3339(const Time& t);
// FormatRFC3339's text appended to `out` (for callers that write many into one buffer).
void AppendRFC3339(std::string& out, const Time& t);

}  // namespace orva::platform::timefmt
