// White space as Unicode defines it (the White_Space property), over UTF-8 text.
//
// The set: the ASCII blanks (tab, line feed, vertical tab, form feed, carriage return, space),
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Bytes that
// are not valid UTF-8 are never white space.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace orva::platform::strings {

// Length in bytes of the white-space character that starts at s[i], or 0 when there is none.
[[nodiscard]] size_t UnicodeSpaceLengthAt(std::string_view s, size_t i);

// `s` without the white space at both ends.
[[nodiscard]] std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace orva::platform::strings
