/*
 * Pins the exact text the JSON writer produces. Two tables drive the string and number tests, and
 * the remaining tests put a Writer or Serialize through a sequence of calls and judge the returned
 * Result. Writer calls chain without reporting anything themselves, so a test of a refused value
 * or a misplaced call has to reach Finish before it can see the error.
 */
#include "internal/platform/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string_view>

#include "internal/platform/json/reader.h"

namespace orva::platform::json {
namespace {

// Both expected columns hold the complete literal, surrounding quotes included. They differ only
// where the input contains a character that HTML escaping touches.
struct QuoteCase {
  std::string_view input;
  std::string_view html_on;
  std::string_view html_off;
};

// The row of control characters passes its length explicitly: built from a plain pointer, the view
// would stop at the leading NUL and be empty. Rows whose expected text holds raw bytes use
// ordinary literals, because a raw string literal would keep \x7f as four characters.
constexpr QuoteCase kQuoteCases[] = {
    {"plain", R"("plain")", R"("plain")"},
    {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
    {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
    {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
    {"\x7f/", "\"\x7f/\"", "\"\x7f/\""},
    {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")",
     R"("<script>&</script>")"},
    {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
    {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"",
     "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
    // Invalid UTF-8: a stray continuation byte, 0xFF, a truncated sequence, an overlong form
    // and an encoded surrogate; each bad byte becomes one \ufffd.
    {"a\x80z", R"("a\ufffdz")", R"("a\ufffdz")"},
    {"\xff", R"("\ufffd")", R"("\ufffd")"},
    {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
    {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
    {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
};

TEST(QuoteTest, EscapesPerTable) {
  for (const QuoteCase& c : kQuoteCases) {
    SCOPED_TRACE(c.html_on);
    // Leaving the argument out must match passing true, so a change of the default shows up here.
    EXPECT_EQ(Quote(c.input), c.html_on);
    EXPECT_EQ(Quote(c.input, /*escape_html=*/true), c.html_on);
    EXPECT_EQ(Quote(c.input, /*escape_html=*/false), c.html_off);
  }
}

struct DoubleCase {
  double value;
  std::string_view text;
};

// The rows around 1e-6 and 1e21 fix where the notation switches: 1e20 is still written as 21
// digits, while 1e21 becomes 1e+21. Negative zero needs its own row because it compares equal to
// 0.0 and differs only in its sign.
const DoubleCase kDoubleCases[] = {
    {0.0, "0"},
    {-0.0, "-0"},
    {1.0, "1"},
    {-1.5, "-1.5"},
    {100, "100"},
    {123.45, "123.45"},
    {0.1, "0.1"},
    {1e-6, "0.000001"},
    {1e-7, "1e-7"},
    {1.5e-7, "1.5e-7"},
    {1e20, "100000000000000000000"},
    {1e21, "1e+21"},
    {123456789012345678901234.0, "1.2345678901234569e+23"},  // the nearest shortest digits
    {1152921504606846976.0, "1152921504606847000"},          // 2^60: shortest digits, then zeros
    {5e-324, "5e-324"},
    {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    {1e-10, "1e-10"},
    {1e100, "1e+100"},
};

TEST(FormatDoubleTest, ShortestRoundTripForm) {
  for (const DoubleCase& c : kDoubleCases) {
    SCOPED_TRACE(c.text);
    Result<std::string> s = FormatDouble(c.value);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, c.text);
  }
}

TEST(FormatDoubleTest, RefusesNaNAndInfinity) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    Result<std::string> s = FormatDouble(d);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(errors::Is(s.error(), ErrUnsupportedValue));
  }
  Writer w;
  // The array is properly closed, so the NaN is the only possible cause of failure. The error must
  // also survive the EndArray call that follows it.
  w.BeginArray().Int(1).Double(std::nan("")).EndArray();
  Result<std::string> out = w.Finish();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(errors::Is(out.error(), ErrUnsupportedValue));
}

TEST(WriterTest, RecordMembersInDeclaredOrderAndDocumentLineFeed) {
  Writer w;
  // The braced types select the overloads. The value of "big" is 2^64 - 1, which would come out as
  // -1 if it went through the signed branch. A string literal arrives as a char array and is
  // caught by the text branch, which is tried before the others.
  w.BeginObject()
      .Member("z_first", "a<b")
      .Member("size", int64_t{-42})
      .Member("big", uint64_t{18446744073709551615u})
      .Member("ratio", 0.5)
      .Member("ok", true);
  w.Key("none").Null();
  w.Key("list").BeginArray().Int(1).String("x").BeginObject().EndObject().BeginArray().EndArray();
  w.EndArray();
  w.Key("raw").Raw(R"({"k":[1,2]})");
  w.EndObject();
  Result<std::string> doc = w.FinishDocument();
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(*doc, R"({"z_first":"a\u003cb","size":-42,"big":18446744073709551615,"ratio":0.5,)"
                  R"("ok":true,"none":null,"list":[1,"x",{},[]],"raw":{"k":[1,2]}})"
                  "\n");
}

TEST(WriterTest, SortedObjectFromMapUsesByteOrder) {
  // Keys compare as unsigned bytes: "B" is 0x42, "a" 0x61, "b" 0x62, and the last key starts with
  // 0xc3, so upper case comes first and non-ASCII last.
  std::map<std::string, int> m{{"b", 2}, {"a", 1}, {"B", 3}, {"\xc3\xa9", 4}};
  Writer w;
  w.SortedObject(m);
  Result<std::string> out = w.Finish();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "{\"B\":3,\"a\":1,\"b\":2,\"\xc3\xa9\":4}");
}

TEST(WriterTest, StructuralMisuseIsReported) {
  struct Case {
    const char* name;
    void (*write)(Writer&);
  };
  // The lambdas capture nothing, which lets them convert to the plain function pointer in Case.
  // "unclosed" and "nothing written" make no wrong call at all, so only the completeness check in
  // Finish can catch them.
  const Case cases[] = {
      {"value without key", [](Writer& w) { w.BeginObject().Int(1).EndObject(); }},
      {"key outside object", [](Writer& w) { w.BeginArray().Key("k").EndArray(); }},
      {"unclosed", [](Writer& w) { w.BeginArray().Int(1); }},
      {"two top-level values", [](Writer& w) { w.Int(1).Int(2); }},
      {"nothing written", [](Writer&) {}},
      {"mismatched end", [](Writer& w) { w.BeginArray().EndObject(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    c.write(w);
    Result<std::string> out = w.Finish();
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(errors::Is(out.error(), ErrSyntax));
  }
}

TEST(WriterTest, TreeRoundTripsThroughReader) {
  // Spellings such as 1.50 and 1E+2, and an integer too large for 64 bits, would change if numbers
  // passed through a double. The string escapes, in contrast, are decoded by the reader: with HTML
  // escaping off, "<" returns raw and the surrogate pair returns as one four-byte UTF-8 character.
  const std::string_view text =
      R"({"a":[1,-0,1.50,1E+2,12345678901234567890123],"b":{"c":"\u003c\ud83d\ude00"},"d":null,"a":true})";
  Result<Value> v = Parse(text);
  ASSERT_TRUE(v.ok());
  Result<std::string> out = Serialize(*v, WriteOptions{.escape_html = false});
  ASSERT_TRUE(out.ok());
  // Literals come back unchanged; duplicates are kept in order.
  EXPECT_EQ(*out,
            "{\"a\":[1,-0,1.50,1E+2,12345678901234567890123],\"b\":{\"c\":\"<\xf0\x9f\x98\x80\"},"
            "\"d\":null,\"a\":true}");
}

TEST(WriterTest, TreeRefusesInvalidNumberLiteral) {
  // JSON forbids a leading zero, so the literal has to be checked when the tree is written rather
  // than copied through.
  Result<std::string> out = Serialize(Value::NumberLiteral("01"));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(errors::Is(out.error(), ErrSyntax));
}

}  // namespace
}  // namespace orva::platform::json
