/*
 * Normalises and checks URL paths segment by segment, and converts text to and from
 * percent-escapes byte by byte. The path functions see "%2e%2e" as an ordinary segment, so dot
 * segments count only in literal form. No state is shared; the two path functions must agree on
 * what a clean path is.
 */
#include "internal/platform/http/url_path.h"

#include <vector>

namespace orva::platform::http {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Runs once more at i == size, so "a/" yields a last empty segment, which is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // With nothing left to pop, ".." is dropped: "/a/../../b" gives "/b".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  // Covers inputs whose segments all cancel out, such as "/a/..".
  if (out.empty()) return "/";
  if (trailing) out.push_back('/');
  return out;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  size_t start = 1;
  while (true) {
    const size_t slash = path.find('/', start);
    // Without a further slash the count wraps to a huge value, which substr clamps to the end.
    const std::string_view seg = path.substr(start, slash - start);
    if (slash == std::string_view::npos) return seg != "." && seg != "..";
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = slash + 1;
  }
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must exist: "%4" fails, "%41" gives "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the digits, so output is never decoded again: "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, so that bytes from 0x80 up index kHex correctly: 0xC3 becomes "%C3".
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == '$' || c == '&' ||
                c == '+' || c == ',' || c == ':' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace orva::platform::http
