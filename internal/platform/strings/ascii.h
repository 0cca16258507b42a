// ASCII letter case, for protocol texts (header names, schemes, JSON member names, file
// extensions) whose case rules cover the 26 ASCII letters only; every other byte, non-ASCII
// UTF-8 included, is left as it is.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace orva::platform::strings {

[[nodiscard]] constexpr char AsciiToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with its ASCII letters in lower case.
[[nodiscard]] std::string AsciiLower(std::string_view text);

// `text` with its first byte in lower case ("No such file" -> "no such file").
[[nodiscard]] std::string AsciiLowerFirst(std::string text);

// True when `a` and `b` are equal once their ASCII letters are folded to one case.
[[nodiscard]] bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

}  // namespace orva::platform::strings
