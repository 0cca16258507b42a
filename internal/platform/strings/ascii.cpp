/*
 * Folds ASCII letters byte by byte through AsciiToLower, so the text length never changes and no
 * locale is consulted.
 */
#include "internal/platform/strings/ascii.h"

namespace orva::platform::strings {

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiToLower(c);
  return out;
}

std::string AsciiLowerFirst(std::string text) {
  if (!text.empty()) text[0] = AsciiToLower(text[0]);
  return text;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  // Folding keeps the length, so texts of different sizes cannot match, and b[i] below stays in
  // range.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiToLower(a[i]) != AsciiToLower(b[i])) return false;
  }
  return true;
}

}  // namespace orva::platform::strings
