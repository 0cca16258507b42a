/*
 * Recognises white space straight from its UTF-8 bytes and trims it by moving two offsets inward,
 * so the result is a view into the caller's text and nothing is copied.
 */
#include "internal/platform/strings/unicode_space.h"

namespace orva::platform::strings {

namespace {

// Length of the white space that ends at `end` (exclusive), or 0.
size_t UnicodeSpaceLengthBefore(std::string_view s, size_t end) {
  // A match must end exactly at `end`. For C2 A0, length 1 sees a bare A0 and fails, then length 2
  // matches; a lone A0 after 'x' matches at no length and stays.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (UnicodeSpaceLengthAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

size_t UnicodeSpaceLengthAt(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Past the end this yields 0, which equals no continuation byte tested below, so a cut-off
  // sequence counts as no white space.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = UnicodeSpaceLengthAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  // All-white text has left begin at s.size(), so this loop is skipped and the result is empty.
  while (end > begin) {
    size_t n = UnicodeSpaceLengthBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

}  // namespace orva::platform::strings
