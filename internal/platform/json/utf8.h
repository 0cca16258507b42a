// UTF-8 decoding step shared by the JSON reader, writer and the canonicalizer.
//
// Valid UTF-8 here is RFC 3629: no overlong forms, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF. Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orva::platform::json {

// Decodes the sequence starting at s[i]. Returns its length (1 to 4) and stores the code point
// in *cp, or returns 0 when s[i] does not start a valid sequence (the caller then treats the
// single byte s[i] as invalid and resumes at i + 1).
[[nodiscard]] inline size_t DecodeUTF8(std::string_view s, size_t i, uint32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t len;
  uint32_t min;
  uint32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, c = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return len;
}

// Appends the UTF-8 encoding of code point `cp` (which must be a valid scalar value).
inline void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The digits and decimal exponent of the shortest decimal that reads back as `d` (finite,
// non-zero magnitude taken; sign ignored): d == 0.D1D2...Dk x 10^(exponent+1), i.e. the first
// digit has weight 10^exponent. Among several shortest candidates the one nearest to the
// exact value is chosen. Zero yields digits "0" and exponent 0.
struct ShortestDecimal {
  std::string digits;
  int exponent = 0;
};
[[nodiscard]] ShortestDecimal ShortestDigits(double d);

// Lays out a shortest decimal in plain positional form ("123.45", "100", "0.000001") or in
// exponent form without leading exponent zeros ("1e+21", "1.5e-7"); no sign.
void AppendPlain(std::string& out, const ShortestDecimal& dec);
void AppendExponent(std::string& out, const ShortestDecimal& dec);

}  // namespace orva::platform::json
