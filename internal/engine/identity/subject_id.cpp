#include "internal/engine/identity/subject_id.h"

#include <fmt/format.h>

#include <cctype>

#include "internal/platform/encoding/hex.h"

namespace orva::engine::identity {

namespace {

using platform::errors::Error;

// Unicode white space as UTF-8: the ASCII set, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
size_t WhiteSpaceLengthAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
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

// Length of the white space that ends at `end` (exclusive), or 0.
size_t WhiteSpaceLengthBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (WhiteSpaceLengthAt(s, end - len) == len) return len;
  }
  return 0;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = WhiteSpaceLengthAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t n = WhiteSpaceLengthBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

platform::errors::Result<std::string> ParseSubjectIDURN(std::string_view urn) {
  std::string_view trimmed = TrimUnicodeSpace(urn);
  bool prefix_ok = trimmed.size() >= kSubjectIDPrefix.size();
  for (size_t i = 0; prefix_ok && i < kSubjectIDPrefix.size(); ++i) {
    prefix_ok = std::tolower(static_cast<unsigned char>(trimmed[i])) == kSubjectIDPrefix[i];
  }
  if (!prefix_ok) {
    return Error::New(fmt::format("invalid subject ID prefix: expected '{}'", kSubjectIDPrefix));
  }
  std::string_view hex = trimmed.substr(kSubjectIDPrefix.size());
  if (hex.size() != kSubjectIDHexLength) {
    return Error::New(fmt::format("invalid subject ID hex length: expected {} characters, got {}",
                                  kSubjectIDHexLength, hex.size()));
  }
  if (auto decoded = platform::encoding::HexDecode(hex); !decoded.ok()) {
    return Error::WithCause("invalid subject ID hex encoding: " + decoded.error().message(),
                            decoded.error());
  }
  std::string out(kSubjectIDPrefix);
  for (char c : hex) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

}  // namespace orva::engine::identity
