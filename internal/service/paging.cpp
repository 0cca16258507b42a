/*
 * Parses a page size: empty text returns the fallback without a range check, and bad or
 * out-of-range text gives nullopt.
 */
#include "internal/service/paging.h"

#include "internal/platform/strings/decimal.h"

namespace orva::service {

std::optional<int64_t> ParsePageSize(std::string_view text, int64_t fallback) {
  if (text.empty()) return fallback;
  int64_t n = 0;
  if (!platform::strings::ParseDecimalInt64(text, &n) || n < 1 || n > kMaxPageSize) {
    return std::nullopt;
  }
  return n;
}

}  // namespace orva::service
