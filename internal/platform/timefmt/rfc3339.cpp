/*
 * Converts between RFC 3339 text and Time. Parsing walks the text once with a cursor that moves
 * only on a match, checks the shape first and the ranges second, and hands the fields to
 * Time::Date; the first failure returns an error that quotes the input. Writing goes the other
 * way: Civil() splits a Time into fields, which are laid out in small stack buffers and appended
 * to a string. The formatters share the date-time helper, and those that keep the offset share the
 * zone helper too.
 */
#include "internal/platform/timefmt/rfc3339.h"

#include <fmt/format.h>

#include <charconv>

namespace orva::platform::timefmt {
namespace {

// The input quoted for an error message: printable ASCII kept, other bytes as \xNN, long input
// cut short, so hostile text cannot flood or corrupt a log line.
std::string Quote(std::string_view text) {
  // The limit counts input bytes, not output: 64 unprintable bytes become 256 characters. The dots
  // go outside the closing quote to show that they are not part of the input.
  constexpr std::size_t kMax = 64;
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < kMax; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b >= 0x20 && b < 0x7f) {
      out += static_cast<char>(b);
    } else {
      out += fmt::format("\\x{:02x}", b);
    }
  }
  out += text.size() > kMax ? "\"..." : "\"";
  return out;
}

// 2024 and 2000 are leap years, 1900 is not.
bool IsLeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must already be 1 to 12, since it indexes the table; Parse checks it before calling.
int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Good for one parse: pos_ starts at 0 and is never rewound.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  errors::Result<Time> Parse() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Digits(4, &year)) return Fail("expected a four-digit year");
    if (!Literal('-')) return Fail("expected '-' after the year");
    if (!Digits(2, &month)) return Fail("expected a two-digit month");
    if (!Literal('-')) return Fail("expected '-' after the month");
    if (!Digits(2, &day)) return Fail("expected a two-digit day");
    if (!Literal('T')) return Fail("expected 'T' between date and time");
    if (!Digits(2, &hour)) return Fail("expected a two-digit hour");
    if (!Literal(':')) return Fail("expected ':' after the hour");
    if (!Digits(2, &minute)) return Fail("expected two-digit minutes");
    if (!Literal(':')) return Fail("expected ':' after the minutes");
    if (!Digits(2, &second)) return Fail("expected two-digit seconds");

    int64_t nanos = 0;
    if (Literal('.')) {
      int digits = 0;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) {
        // Nine digits keep nanos at 999999999 or less; a tenth is refused before it is added.
        if (++digits > 9) return Fail("fraction of a second has more than nine digits");
        nanos = nanos * 10 + (text_[pos_++] - '0');
      }
      if (digits == 0) return Fail("expected digits after '.'");
      // Scales to nanoseconds: ".5" reads as 5 with one digit, and eight multiplications by ten
      // give 500000000.
      for (int i = digits; i < 9; ++i) nanos *= 10;
    }

    int offset = 0;
    // This check comes first because text_[pos_] is read directly below.
    if (pos_ >= text_.size()) return Fail("missing time zone ('Z' or +HH:MM)");
    if (Literal('Z')) {
      offset = 0;
    } else if (text_[pos_] == '+' || text_[pos_] == '-') {
      const int sign = text_[pos_++] == '-' ? -1 : 1;
      int oh = 0, om = 0;
      if (!Digits(2, &oh) || !Literal(':') || !Digits(2, &om)) {
        return Fail("expected time zone offset as +HH:MM or -HH:MM");
      }
      if (oh > 23 || om > 59) return Fail("time zone offset out of range");
      // The sign covers hours and minutes alike: -05:30 gives -(5 * 3600 + 30 * 60) = -19800.
      offset = sign * (oh * 3600 + om * 60);
    } else {
      return Fail("expected time zone 'Z' or +HH:MM");
    }
    if (pos_ != text_.size()) return Fail("unexpected text after the time zone");

    // Range checks after the syntax, so that "2025-13-01" reports the month rather than a
    // later syntax error.
    if (month < 1 || month > 12) return Fail("month out of range");
    if (day < 1 || day > DaysInMonth(year, month)) return Fail("day out of range");
    if (hour > 23) return Fail("hour out of range");
    if (minute > 59) return Fail("minute out of range");
    if (second > 59) return Fail("second out of range");

    return Time::Date(year, month, day, hour, minute, second, nanos, offset);
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  bool Digits(int n, int* out) {
    // pos_ never exceeds the text size, so the unsigned subtraction cannot wrap. On failure
    // neither pos_ nor *out changes.
    if (text_.size() - pos_ < static_cast<std::size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      const char c = text_[pos_ + i];
      if (!IsDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    *out = v;
    return true;
  }

  bool Literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  errors::Error Fail(std::string_view reason) const {
    return errors::Error::WithCause(fmt::format("parsing time {}: {}", Quote(text_), reason),
                                    ErrInvalidTime);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Writes v (0 <= v < 10^width) as exactly `width` digits at p; returns the end.
char* PutDigits(char* p, int64_t v, int width) {
  // Filled from the right, so leading zeros come by themselves: 5 at width 2 gives "05".
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// Year as at least four digits, with a sign when negative. (Years of a Time stay within
// about ±3e11, so negating cannot overflow.)
void AppendYear(std::string& out, int64_t year) {
  if (year < 0) out += '-';
  const int64_t abs = year < 0 ? -year : year;
  // 44 is padded to "0044", and -44 becomes "-0044"; 12345 takes the to_chars path, which adds no
  // padding.
  if (abs < 10000) {
    char buf[4];
    out.append(buf, PutDigits(buf, abs, 4));
    return;
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, abs);
  out.append(buf, r.ptr);
}

void AppendDateTime(std::string& out, const CivilTime& c) {
  AppendYear(out, c.year);
  char buf[15];  // -MM-DDTHH:MM:SS
  char* p = buf;
  *p++ = '-';
  p = PutDigits(p, c.month, 2);
  *p++ = '-';
  p = PutDigits(p, c.day, 2);
  *p++ = 'T';
  p = PutDigits(p, c.hour, 2);
  *p++ = ':';
  p = PutDigits(p, c.minute, 2);
  *p++ = ':';
  p = PutDigits(p, c.second, 2);
  out.append(buf, p);
}

void AppendZone(std::string& out, int offset) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  // Widened before negation, because the lowest int has no positive counterpart in int.
  const int64_t abs = offset < 0 ? -int64_t{offset} : offset;
  // RFC 3339 has no seconds in offsets; a sub-minute part (only possible through Time::In or
  // Time::Date) is dropped. Hours take at least two digits.
  char buf[24];
  char* p = buf;
  *p++ = offset < 0 ? '-' : '+';
  const int64_t hours = abs / 3600;
  p = hours < 100 ? PutDigits(p, hours, 2) : std::to_chars(p, buf + sizeof buf, hours).ptr;
  *p++ = ':';
  // For -19800, abs / 3600 gives 5 hours and 330 % 60 gives 30 minutes: "-05:30".
  p = PutDigits(p, abs / 60 % 60, 2);
  out.append(buf, p);
}

}  // namespace

errors::Result<Time> ParseRFC3339(std::string_view text) { return Parser(text).Parse(); }

std::string FormatNano9UTC(const Time& t) {
  // Converted to UTC first, so the fixed 'Z' is true for a Time with any offset.
  const CivilTime c = t.UTC().Civil();
  std::string out;
  out.reserve(32);
  AppendDateTime(out, c);
  char buf[11];
  buf[0] = '.';
  PutDigits(buf + 1, c.nanosecond, 9);
  buf[10] = 'Z';
  out.append(buf, sizeof buf);
  return out;
}

std::string FormatRFC3339Nano(const Time& t) {
  const CivilTime c = t.Civil();
  std::string out;
  out.reserve(40);
  AppendDateTime(out, c);
  if (c.nanosecond != 0) {
    char buf[10];
    buf[0] = '.';
    // All nine digits are written, then trailing zeros are cut: 500000000 becomes ".5". The cut
    // stops before the dot because a non-zero value has a non-zero digit.
    char* end = PutDigits(buf + 1, c.nanosecond, 9);
    while (end[-1] == '0') --end;
    out.append(buf, end);
  }
  AppendZone(out, t.Offset());
  return out;
}

// The fraction is left unwritten and nothing rounds up: 59.9 s is written as 59.
void AppendRFC3339(std::string& out, const Time& t) {
  AppendDateTime(out, t.Civil());
  AppendZone(out, t.Offset());
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  out.reserve(32);
  AppendRFC3339(out, t);
  return out;
}

}  // namespace orva::platform::timefmt
