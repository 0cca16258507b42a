// libFuzzer target for ParseRFC3339.
//
// An accepted text must be 20 to 35 characters and its date and time fields must read back:
// formatted in its own offset (FormatRFC3339Nano) it begins with the same 19 characters, and
// that text and the UTC form (FormatNano9UTC, when its year stays within 0000-9999) parse again
// to the same instant; the own-offset form keeps the offset too. The whole-seconds form
// (FormatRFC3339) parses to the instant truncated to seconds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/platform/timefmt/rfc3339.h"

namespace timefmt = orva::platform::timefmt;
using orva::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(raw), size);
  auto t = timefmt::ParseRFC3339(text);
  if (!t.ok()) return 0;
  Check(size >= 20 && size <= 35);

  const std::string nano = timefmt::FormatRFC3339Nano(*t);
  Check(nano.compare(0, 19, text.substr(0, 19)) == 0);
  auto again = timefmt::ParseRFC3339(nano);
  Check(again.ok() && again->SameRepresentation(*t));
  Check(timefmt::FormatRFC3339Nano(*again) == nano);

  // In UTC the year may leave 0000-9999 (9999-12-31T23:59:59-01:00); it is then written with
  // more digits, a form the parser does not take.
  const std::string utc_text = timefmt::FormatNano9UTC(*t);
  const int64_t utc_year = t->UTC().Year();
  auto utc = timefmt::ParseRFC3339(utc_text);
  Check(utc.ok() == (utc_year >= 0 && utc_year <= 9999));
  if (utc.ok()) Check(*utc == *t && utc->Offset() == 0);

  auto whole = timefmt::ParseRFC3339(timefmt::FormatRFC3339(*t));
  Check(whole.ok() && whole->SameRepresentation(t->TruncateToSeconds()));
  return 0;
}
