// Byte-level steps of the JSON grammar, shared by the reader (reader.cpp) and by code that reads
// JSON text without building a tree (the canonicalizer): whitespace, number literals, and the
// decoding of a string literal into a caller's sink.
//
// The string rules are the reader's (see reader.h): escapes are decoded, every byte that is not
// part of valid UTF-8 and every \u escape naming a lone surrogate become U+FFFD, and a control
// character, a bad escape or the end of the text inside a literal is an error.
//
// Thread-safety: pure functions.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/platform/json/utf8.h"

namespace orva::platform::json::scan {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// What follows an array element or object member, after whitespace: a comma (*pos moves past
// it), the closing bracket `close` (*pos moves past it), the end of the text, or anything else
// (*pos is left at it).
enum class Separator { kNext, kClose, kEnd, kOther };

inline Separator ReadSeparator(std::string_view s, size_t* pos, char close) {
  const size_t i = SkipSpace(s, *pos);
  *pos = i;
  if (i >= s.size()) return Separator::kEnd;
  if (s[i] != ',' && s[i] != close) return Separator::kOther;
  *pos = i + 1;
  return s[i] == ',' ? Separator::kNext : Separator::kClose;
}

// Length of the number literal starting at s[i] (0 when there is none).
inline size_t ScanNumber(std::string_view s, size_t i) {
  const size_t start = i;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return 0;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !IsDigit(s[i])) return 0;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return 0;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i - start;
}

// The end of the run of bytes from s[i] that a string literal holds as they are: everything but
// '"', '\\', control characters and non-ASCII bytes. Eight bytes per step where the machine
// allows it.
inline size_t PlainRunEnd(std::string_view s, size_t i) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    while (s.size() - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // Per byte: zero after XOR with '"' or '\\', below 0x20, or high bit set. Each test may
      // flag bytes above its first true hit, never below, so the lowest flag is exact.
      const uint64_t q = w ^ (kOnes * '"');
      const uint64_t b = w ^ (kOnes * '\\');
      const uint64_t hit = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | (w - kOnes * 0x20) | w;
      const uint64_t flags = hit & kHigh;
      if (flags != 0) return i + static_cast<size_t>(std::countr_zero(flags) >> 3);
      i += 8;
    }
  }
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  return i;
}

enum class StringError {
  kNone,
  kEnd,            // "unexpected end of input in string"
  kControl,        // "control character in string"
  kEndInEscape,    // "unexpected end of input in string escape"
  kUnicodeEscape,  // "invalid \\u escape"
  kEscape,         // "invalid escape in string"
};

inline bool ReadHex4(std::string_view s, size_t* pos, uint32_t* out) {
  if (s.size() - *pos < 4) return false;
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = HexValue(s[*pos + k]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  *pos += 4;
  *out = v;
  return true;
}

// The character a one-letter escape stands for ('n' for "\n" gives '\n'), or -1 when `e` names
// none.
constexpr int SimpleEscape(char e) {
  switch (e) {
    case '"':
    case '\\':
    case '/':
      return e;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return -1;
  }
}

// Decodes a \u escape whose four hexadecimal digits start at s[*pos], joined with a following
// low surrogate escape when it is a high surrogate; a lone surrogate gives U+FFFD. On success
// *pos is past the escape (or both escapes); on failure it is where the reader reports it.
template <typename Sink>
StringError DecodeUnicodeEscape(std::string_view s, size_t* pos, Sink& sink) {
  uint32_t u = 0;
  if (!ReadHex4(s, pos, &u)) return StringError::kUnicodeEscape;
  if (u >= 0xD800 && u <= 0xDBFF) {
    // A high surrogate joins a following low surrogate escape; alone it is U+FFFD.
    if (s.substr(*pos, 2) == "\\u") {
      size_t j = *pos + 2;
      uint32_t lo = 0;
      if (!ReadHex4(s, &j, &lo)) {
        *pos = j;
        return StringError::kUnicodeEscape;
      }
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        sink.Code(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        *pos = j;
        return StringError::kNone;
      }
      // The second escape is read on its own.
    }
    sink.Code(0xFFFD);
  } else if (u >= 0xDC00 && u <= 0xDFFF) {
    sink.Code(0xFFFD);
  } else {
    sink.Code(u);
  }
  return StringError::kNone;
}

// Decodes the escape whose letter is at s[*pos], just past its backslash. On success *pos is
// past the escape; on failure it is where the reader reports it.
template <typename Sink>
StringError DecodeEscape(std::string_view s, size_t* pos, Sink& sink) {
  if (*pos >= s.size()) return StringError::kEndInEscape;
  const char e = s[*pos];
  if (e == 'u') {
    ++*pos;
    return DecodeUnicodeEscape(s, pos, sink);
  }
  const int c = SimpleEscape(e);
  if (c < 0) return StringError::kEscape;
  ++*pos;
  sink.Code(static_cast<uint32_t>(c));
  return StringError::kNone;
}

// Decodes the string literal whose opening quote is at s[*pos]. The decoded text goes to `sink`
// in three kinds of pieces:
//   sink.Run(std::string_view)   bytes that need no escaping in any JSON output (plain ASCII);
//   sink.Raw(std::string_view)   one valid multi-byte UTF-8 sequence, as it stands in the text;
//   sink.Code(uint32_t)          a code point from an escape, or U+FFFD for an invalid byte.
// On success *pos is just past the closing quote; on failure it is where the reader reports it.
template <typename Sink>
StringError DecodeString(std::string_view s, size_t* pos, Sink& sink) {
  size_t i = *pos + 1;  // opening quote
  StringError err = StringError::kNone;
  for (;;) {
    const size_t run = PlainRunEnd(s, i);
    if (run != i) sink.Run(s.substr(i, run - i));
    i = run;
    if (i >= s.size()) {
      err = StringError::kEnd;
      break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      break;
    }
    if (c < 0x20) {
      err = StringError::kControl;
      break;
    }
    if (c >= 0x80) {
      uint32_t cp = 0;
      const size_t len = DecodeUTF8(s, i, &cp);
      if (len == 0) {
        sink.Code(0xFFFD);
        ++i;
      } else {
        sink.Raw(s.substr(i, len));
        i += len;
      }
      continue;
    }
    // Backslash escape.
    ++i;
    err = DecodeEscape(s, &i, sink);
    if (err != StringError::kNone) break;
  }
  *pos = i;
  return err;
}

// A sink that appends the decoded text (the reader's).
struct AppendSink {
  std::string* out;
  void Run(std::string_view bytes) { out->append(bytes); }
  void Raw(std::string_view bytes) { out->append(bytes); }
  void Code(uint32_t cp) { AppendUTF8(*out, cp); }
};

// A sink that only notes whether the decoded text differs from the bytes between the quotes.
struct CheckSink {
  bool changed = false;
  void Run(std::string_view) {}
  void Raw(std::string_view) {}
  void Code(uint32_t) { changed = true; }
};

}  // namespace orva::platform::json::scan
