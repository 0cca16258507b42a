#include "internal/platform/strings/decimal.h"

#include <charconv>

namespace orva::platform::strings {

bool ParseDecimalInt64(std::string_view text, int64_t* out) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // A lone sign, or a sign followed by another sign, is not a number.
    if (text.empty() || text.front() == '-' || text.front() == '+') return false;
  }
  if (text.empty()) return false;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  *out = value;
  return true;
}

}  // namespace orva::platform::strings
