/*
 * Lowercases and compares UTF-8 text without regard to case. Text is decoded one code point at a
 * time, mapped, and for ToLower encoded again; bytes that are not valid UTF-8 are kept or compared
 * as they are. ASCII is mapped by hand, and the rest goes through the C library's tables.
 */
#include "internal/dist/text_case.h"

#include <locale.h>
#include <wctype.h>

namespace orva::dist {

namespace {

// Lies above 0x10FFFF, so no decoded code point can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one rune at `s[*i]` and advances `*i`; kInvalid (one byte consumed) for bad UTF-8.
char32_t NextRune(std::string_view s, size_t* i) {
  const auto b0 = static_cast<unsigned char>(s[*i]);
  if (b0 < 0x80) {
    ++*i;
    return b0;
  }
  int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  // Rejects stray continuation bytes, lead bytes above 0xF4 and sequences cut off by the end of
  // the text, so the loop below cannot read past it.
  if (len == 0 || b0 > 0xF4 || *i + len > s.size()) {
    ++*i;
    return kInvalid;
  }
  // The shift leaves the payload bits of the lead byte. For C3 84 the mask is 0x1F, giving 3, and
  // the loop makes (3 << 6) | 4 = 0xC4.
  char32_t r = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[*i + k]);
    if ((b & 0xC0) != 0x80) {
      ++*i;
      return kInvalid;
    }
    r = (r << 6) | (b & 0x3F);
  }
  // Smallest value allowed per length. C0 80 decodes to 0, below 0x80, and is refused as overlong;
  // surrogates are refused as well.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++*i;
    return kInvalid;
  }
  *i += len;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The C library's Unicode tables, through a locale object of our own so the process-wide
// locale (which stays "C") is not touched. Null when the UTF-8 locale is missing: ASCII only.
locale_t UnicodeLocale() {
  // Created once, on first use, and kept until the process ends.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t Lower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = UnicodeLocale();
  return loc != nullptr ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
}

char32_t Upper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  locale_t loc = UnicodeLocale();
  return loc != nullptr ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc)) : r;
}

}  // namespace

std::string ToLower(std::string_view text) {
  std::string out;
  // Only an estimate: a lowercase form can take a different number of bytes.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t r = NextRune(text, &i);
    if (r == kInvalid) {
      out.append(text.substr(start, i - start));
    } else {
      AppendRune(out, Lower(r));
    }
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t si = i, sj = j;
    char32_t ra = NextRune(a, &i);
    char32_t rb = NextRune(b, &j);
    // An undecodable byte equals only the same byte, never a decoded character.
    if (ra == kInvalid || rb == kInvalid) {
      if (a.substr(si, i - si) != b.substr(sj, j - sj)) return false;
      continue;
    }
    if (ra == rb) continue;
    // Either mapping may match. Greek final and ordinary small sigma differ in lowercase but share
    // one capital, so they are equal when the Unicode tables are available.
    if (Lower(ra) != Lower(rb) && Upper(ra) != Upper(rb)) return false;
  }
  // Text left over on one side means the strings differ.
  return i == a.size() && j == b.size();
}

}  // namespace orva::dist
