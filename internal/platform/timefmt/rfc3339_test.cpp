/*
 * Checks the RFC 3339 parser and the formatters against tables of literal texts. Parser rows lead
 * from a text to an instant, a fraction and an offset, or to an exact refusal message; formatter
 * rows lead from a Time built with Time::Date to its written forms, so neither direction relies on
 * the other. The last tests chain the two. A failed ASSERT ends its whole test, leaving later rows
 * unchecked.
 */
#include "internal/platform/timefmt/rfc3339.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

namespace orva::platform::timefmt {
namespace {

// Instant, fraction and offset are checked apart, because Time equality ignores the offset and
// would let a lost one pass.
TEST(ParseRFC3339Test, AcceptsEveryFractionLengthAndZone) {
  struct Case {
    std::string_view text;
    int64_t unix_seconds;
    int nanos;
    int offset;
  };
  // A fraction is scaled to nine digits, so .12 means 120'000'000 ns. An offset is subtracted from
  // the written clock time: 06:30 at -05:30 is 12:00 UTC with offset -(5 * 3600 + 30 * 60) =
  // -19800, and 11:59 on 2 March at +23:59 falls back to 12:00 on 1 March.
  constexpr Case kCases[] = {
      {"2025-03-01T12:00:00Z", 1740830400, 0, 0},
      {"2025-03-01T12:00:00.1Z", 1740830400, 100'000'000, 0},
      {"2025-03-01T12:00:00.12Z", 1740830400, 120'000'000, 0},
      {"2025-03-01T12:00:00.123Z", 1740830400, 123'000'000, 0},
      {"2025-03-01T12:00:00.1234Z", 1740830400, 123'400'000, 0},
      {"2025-03-01T12:00:00.12345Z", 1740830400, 123'450'000, 0},
      {"2025-03-01T12:00:00.123456Z", 1740830400, 123'456'000, 0},
      {"2025-03-01T12:00:00.1234567Z", 1740830400, 123'456'700, 0},
      {"2025-03-01T12:00:00.12345678Z", 1740830400, 123'456'780, 0},
      {"2025-03-01T12:00:00.123456789Z", 1740830400, 123'456'789, 0},
      {"2025-03-01T12:00:00.000000000Z", 1740830400, 0, 0},
      {"2025-03-01T14:00:00+02:00", 1740830400, 0, 7200},
      {"2025-03-01T06:30:00.5-05:30", 1740830400, 500'000'000, -19800},
      {"2025-03-01T12:00:00+00:00", 1740830400, 0, 0},
      {"2025-03-01T12:00:00-00:00", 1740830400, 0, 0},
      {"2025-03-02T11:59:00+23:59", 1740830400, 0, 86340},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"2000-02-29T23:59:59Z", 951868799, 0, 0},
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999'999'999, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->Unix(), c.unix_seconds);
    EXPECT_EQ(t->Nanosecond(), c.nanos);
    EXPECT_EQ(t->Offset(), c.offset);
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(ParseRFC3339Test, RefusesMalformedOrOutOfRangeTexts) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  // The year takes exactly four digits, so 20250-03 fails at the fifth character, where '-' is
  // due. Day limits follow the leap rule: 1900 divides by 100 but not by 400, so it has no 29
  // February. Second 60 is refused because Time has no leap seconds and Time::Date would quietly
  // turn it into the next minute.
  constexpr Case kCases[] = {
      {"", "expected a four-digit year"},
      {"2025-03-01t12:00:00Z", "expected 'T' between date and time"},
      {"2025-03-01 12:00:00Z", "expected 'T' between date and time"},
      {"2025-03-01T12:00:00z", "expected time zone 'Z' or +HH:MM"},
      {"2025-03-01T12:00:00", "missing time zone ('Z' or +HH:MM)"},
      {"2025-03-01T12:00:00.1234567890Z", "fraction of a second has more than nine digits"},
      {"2025-03-01T12:00:00.Z", "expected digits after '.'"},
      {"2025-03-01T12:00:00,5Z", "expected time zone 'Z' or +HH:MM"},
      {"2025-13-01T12:00:00Z", "month out of range"},
      {"2025-00-01T12:00:00Z", "month out of range"},
      {"2025-02-30T12:00:00Z", "day out of range"},
      {"2025-02-29T12:00:00Z", "day out of range"},
      {"1900-02-29T12:00:00Z", "day out of range"},
      {"2025-04-31T12:00:00Z", "day out of range"},
      {"2025-04-00T12:00:00Z", "day out of range"},
      {"2025-03-01T24:00:00Z", "hour out of range"},
      {"2025-03-01T12:60:00Z", "minute out of range"},
      {"2025-03-01T23:59:60Z", "second out of range"},
      {"2025-03-01T12:00:00+24:00", "time zone offset out of range"},
      {"2025-03-01T12:00:00+02:60", "time zone offset out of range"},
      {"2025-03-01T12:00:00+0200", "expected time zone offset as +HH:MM or -HH:MM"},
      {"2025-03-01T12:00:00+2:00", "expected time zone offset as +HH:MM or -HH:MM"},
      {"2025-03-01T12:00:00ZZ", "unexpected text after the time zone"},
      {"2025-03-01T12:00:00Z ", "unexpected text after the time zone"},
      {" 2025-03-01T12:00:00Z", "expected a four-digit year"},
      {"25-03-01T12:00:00Z", "expected a four-digit year"},
      {"20250-03-01T12:00:00Z", "expected '-' after the year"},
      {"2025-3-01T12:00:00Z", "expected a two-digit month"},
      {"2025-03-01T12:00Z", "expected ':' after the minutes"},
      {"+2025-03-01T12:00:00Z", "expected a four-digit year"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(errors::Is(t.error(), ErrInvalidTime));
    // The message is compared whole, so any rewording in the parser has to be repeated in the
    // table.
    EXPECT_EQ(t.error().message(),
              "parsing time \"" + std::string(c.text) + "\": " + std::string(c.reason));
  }
}

TEST(ParseRFC3339Test, ErrorTextQuotesHostileInputSafely) {
  // The input is 4 + 2 + 100 = 106 bytes. Quoted in full, it would make the message at least 14 +
  // 106 + 3 = 123 bytes even before the reason, so the bound of 120 holds only if the parser
  // shortens what it quotes. A raw line feed must not come through either.
  auto t = ParseRFC3339(std::string("2025\n\"") + std::string(100, 'x'));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message().find('\n'), std::string::npos);
  EXPECT_LT(t.error().message().size(), 120u) << t.error().message();
}

TEST(FormatTest, ThreeWrittenForms) {
  struct Case {
    Time t;
    std::string_view nano9_utc, rfc3339_nano, rfc3339;
  };
  // The first form moves to UTC and pads to nine digits, the second keeps the offset and drops
  // trailing zeros, the third cuts the fraction without rounding. Thus 00:30:00.5 on 1 March at
  // +02:00 is 22:30:00.500000000Z on 28 February, then 00:30:00.5+02:00, then 00:30:00+02:00.
  const Case kCases[] = {
      {Time(), "0001-01-01T00:00:00.000000000Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {Time::Date(2025, 3, 1, 12), "2025-03-01T12:00:00.000000000Z", "2025-03-01T12:00:00Z",
       "2025-03-01T12:00:00Z"},
      {Time::Date(2025, 3, 1, 14, 0, 0, 0, 7200), "2025-03-01T12:00:00.000000000Z",
       "2025-03-01T14:00:00+02:00", "2025-03-01T14:00:00+02:00"},
      {Time::Date(2025, 3, 1, 0, 30, 0, 500'000'000, 7200), "2025-02-28T22:30:00.500000000Z",
       "2025-03-01T00:30:00.5+02:00", "2025-03-01T00:30:00+02:00"},
      {Time::Date(2025, 3, 1, 6, 30, 0, 120'000'000, -19800), "2025-03-01T12:00:00.120000000Z",
       "2025-03-01T06:30:00.12-05:30", "2025-03-01T06:30:00-05:30"},
      {Time::Date(1999, 12, 31, 23, 59, 59, 1), "1999-12-31T23:59:59.000000001Z",
       "1999-12-31T23:59:59.000000001Z", "1999-12-31T23:59:59Z"},
      {Time::Date(2025, 1, 1, 0, 0, 0, 123'456'789), "2025-01-01T00:00:00.123456789Z",
       "2025-01-01T00:00:00.123456789Z", "2025-01-01T00:00:00Z"},
      // Outside four digits the year grows or takes a sign.
      {Time::Date(10000, 1, 1), "10000-01-01T00:00:00.000000000Z", "10000-01-01T00:00:00Z",
       "10000-01-01T00:00:00Z"},
      {Time::Date(0, 12, 31, 23), "0000-12-31T23:00:00.000000000Z", "0000-12-31T23:00:00Z",
       "0000-12-31T23:00:00Z"},
      {Time::Date(-1, 1, 1), "-0001-01-01T00:00:00.000000000Z", "-0001-01-01T00:00:00Z",
       "-0001-01-01T00:00:00Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.nano9_utc);
    EXPECT_EQ(FormatNano9UTC(c.t), c.nano9_utc);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.rfc3339_nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc3339);
    // The starting bracket shows that appending leaves the string's earlier content in place.
    std::string appended = "[";
    AppendRFC3339(appended, c.t);
    EXPECT_EQ(appended, "[" + std::string(c.rfc3339));
  }
}

TEST(FormatTest, ParsedOffsetTimeIsWrittenInUtc) {
  auto t = ParseRFC3339("2025-03-01T14:00:00.25+02:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(FormatNano9UTC(*t), "2025-03-01T12:00:00.250000000Z");
  EXPECT_EQ(FormatRFC3339Nano(*t), "2025-03-01T14:00:00.25+02:00");
  EXPECT_EQ(FormatRFC3339Nano(t->UTC()), "2025-03-01T12:00:00.25Z");
  // The zero instant written with another offset is still the zero time.
  auto z = ParseRFC3339("0001-01-01T01:00:00+01:00");
  ASSERT_TRUE(z.ok());
  EXPECT_TRUE(z->IsZero());
  EXPECT_EQ(FormatNano9UTC(*z), "0001-01-01T00:00:00.000000000Z");
}

TEST(FormatTest, RoundTripsKeepInstantAndOffset) {
  // These texts are already in the form FormatRFC3339Nano writes, without trailing zeros in the
  // fraction; otherwise the comparison with the input would fail.
  constexpr std::string_view kTexts[] = {
      "2025-03-01T12:00:00Z",
      "2025-03-01T12:00:00.5Z",
      "2025-03-01T14:00:00.000000001+02:00",
      "1969-12-31T23:59:59.999999999-00:30",
      "0001-01-01T00:00:00Z",
      "9999-12-31T23:59:59.999999999Z",
  };
  for (auto text : kTexts) {
    SCOPED_TRACE(text);
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*t), text);
    // The UTC form drops the offset, so the second parse is compared with t->UTC() and not with t.
    // SameRepresentation is used because == would not notice a wrong offset.
    auto again = ParseRFC3339(FormatNano9UTC(*t));
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->SameRepresentation(t->UTC()));
  }
}

}  // namespace
}  // namespace orva::platform::timefmt
