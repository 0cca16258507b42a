#include "internal/platform/jcs/jcs.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "internal/platform/json/reader.h"

namespace orva::platform::jcs {
namespace {

namespace json = platform::json;

struct TextCase {
  std::string_view input;  // JSON text
  std::string_view want;   // canonical text, or the error message when `error` is set
  bool error = false;
};

constexpr TextCase kTextCases[] = {
    {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
    {R"({"z":{"y":1,"x":[3,{"d":0,"c":0}]},"a":[3,1,2]})",
     R"({"a":[3,1,2],"z":{"x":[3,{"c":0,"d":0}],"y":1}})"},
    // U+00E9 < U+1F600 < U+FF61 by UTF-16 units (byte order would put U+FF61 before U+1F600).
    {R"({"\uff61":3,"\ud83d\ude00":2,"\u00e9":1})",
     "{\"\xc3\xa9\":1,\"\xf0\x9f\x98\x80\":2,\"\xef\xbd\xa1\":3}"},
    {R"({"ab":2,"a":1})", R"({"a":1,"ab":2})"},
    {"[1.0,1e2,-0,0.0,-0.0,0.000001,0.0000001,1e21,1e-400,123.45,100,1E+2]",
     "[1,100,0,0,0,0.000001,1e-7,1e+21,0,123.45,100,100]"},
    // A 24-digit integer literal takes the shortest digits nearest to the double's exact value
    // (123456789012345685803008).
    {"123456789012345678901234", "1.2345678901234569e+23"},
    // 2^60: a plain integer literal keeps all exact digits; with a point it takes the shortest
    // digits; 2^63 and beyond always take the shortest digits.
    {"1152921504606846976", "1152921504606846976"},
    {"1152921504606846976.0", "1152921504606847000"},
    {"-9223372036854775808", "-9223372036854775808"},
    {"9223372036854775808", "9223372036854776000"},
    {"9007199254740993", "9007199254740992"},
    // Above 2^53 the two branches make canonicalisation settle only on the second pass: the
    // fraction takes the shortest digits, which read back as an integer literal give the
    // double's exact digits (found by jcs_fuzz; the number rule is kept as it is).
    {"90071992547409100.2", "90071992547409100"},
    {"90071992547409100", "90071992547409104"},
    {"5e-324", "5e-324"},
    {"1.7976931348623157e308", "1.7976931348623157e+308"},
    {"\"\\u001f\\u007f/<script>&\\u2028\"", "\"\\u001f\x7f/<script>&\xe2\x80\xa8\""},
    {"\"\\b\\t\\n\\f\\r\\\"\\\\\\u0001\"", R"("\b\t\n\f\r\"\\\u0001")"},
    {"{}", "{}"},
    {"[]", "[]"},
    {"\"abc\"", "\"abc\""},
    {"null", "null"},
    {" [true,false] ", "[true,false]"},
    {R"({"a":1,"a":2})", R"({"a":2})"},  // duplicate names: the last one wins
    {"[1,", "", true},
};

TEST(CanonicalizeJCSTest, EdgeCasesFromText) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.input);
    Result<std::string> out = CanonicalizeJCSText(c.input);
    if (c.error) {
      ASSERT_FALSE(out.ok());
      EXPECT_TRUE(out.error().message().starts_with("JCS decode failed: "));
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(CanonicalizeJCSTest, NumberOutOfRangeFailsFormatting) {
  Result<json::Value> tree = json::Parse("[1e400]");
  ASSERT_TRUE(tree.ok());
  Result<std::string> out = CanonicalizeJCS(*tree);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "JCS formatting failed: invalid JCS number '1e400': " +
                                       tree->elements()[0].AsDouble().error().message());
  EXPECT_TRUE(platform::errors::Is(out.error(), json::ErrNumberRange));
}

TEST(CanonicalizeJCSTest, NaNFailsAtWriteStep) {
  json::Value v = json::Value::Object({{"x", json::Value::Double(std::nan(""))}});
  Result<std::string> out = CanonicalizeJCS(v);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().message().starts_with("JCS pre-marshal failed: "));
  EXPECT_TRUE(platform::errors::Is(out.error(), json::ErrUnsupportedValue));
  // The canonical writer used directly refuses it with its own error.
  std::string buf;
  Status st = CanonicalizeValue(buf, v);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "JCS does not permit NaN or Infinity");
  EXPECT_TRUE(
      FormatJCSDouble(std::numeric_limits<double>::infinity()).error().Is(ErrNaNOrInfinity));
}

TEST(CanonicalizeJCSTest, InvalidUTF8InTreeFailsPreCheck) {
  json::Value text = json::Value::Array({json::Value::String("ok"), json::Value::String("a\xff")});
  Result<std::string> out = CanonicalizeJCS(text);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(),
            "JCS pre-marshal Unicode validation failed: invalid UTF-8 string byte sequence");
  EXPECT_TRUE(platform::errors::Is(out.error(), ErrInvalidUTF8String));

  json::Value key = json::Value::Object({{"k\xc0", json::Value::Null()}});
  out = CanonicalizeJCS(key);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(),
            "JCS pre-marshal Unicode validation failed: invalid UTF-8 property key: k\xc0");
  EXPECT_TRUE(platform::errors::Is(out.error(), ErrInvalidUTF8Key));

  std::string buf;
  Status st = CanonicalizeValue(buf, key);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "invalid UTF-8 property key: k\xc0");
  EXPECT_TRUE(SerializeJCSString("\xed\xa0\x80").error().Is(ErrInvalidUTF8String));
}

TEST(CanonicalizeJCSTest, RecordsThroughWriter) {
  // Invalid UTF-8 inside a record is not pre-checked: the writer turns it into U+FFFD.
  Result<std::string> out = CanonicalizeJCS([](json::Writer& w) {
    w.BeginObject().Member("z", "a\xff<").Member("a", int64_t{1}).EndObject();
  });
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "{\"a\":1,\"z\":\"a\xef\xbf\xbd<\"}");

  out = CanonicalizeJCS([](json::Writer& w) { w.BeginArray().Double(INFINITY).EndArray(); });
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().message().starts_with("JCS pre-marshal failed: "));
}

TEST(CanonicalizeJCSTest, TreeBuiltInCode) {
  json::Value v = json::Value::Object({
      {"num", json::Value::Double(1e21)},
      {"big", json::Value::Double(1152921504606846976.0)},
      {"int", json::Value::Int(-7)},
      {"s", json::Value::String("</\xe2\x80\xa9>")},
  });
  Result<std::string> out = CanonicalizeJCS(v);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The double 2^60 is written as 1152921504606847000 and re-read as an integer literal.
  EXPECT_EQ(*out,
            "{\"big\":1152921504606846976,\"int\":-7,\"num\":1e+21,\"s\":\"</\xe2\x80\xa9>\"}");
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The conformance data: ORVA_TESTDATA_DIR, or shared/testdata beside the checkout.
std::filesystem::path TestDataDir() {
  if (const char* dir = std::getenv("ORVA_TESTDATA_DIR")) return dir;
  if (const char* src = std::getenv("ORVA_SOURCE_DIR")) {
    return std::filesystem::path(src) / ".." / "shared" / "testdata";
  }
  return {};
}

// The answer of the reference path: the reader's tree, then CanonicalizeValue, errors worded
// as CanonicalizeJCSText words them.
Result<std::string> ThroughTree(std::string_view text) {
  Result<json::Value> tree = json::Parse(text);
  if (!tree.ok()) return tree.error().Wrap("JCS decode failed");
  std::string out;
  Status st = CanonicalizeValue(out, *tree);
  if (!st.ok()) return st.error().Wrap("JCS formatting failed");
  return out;
}

// CanonicalizeJCSText reads the text without a tree; both of its forms must give the tree's
// answer byte for byte, and its error word for word (the streaming form writing nothing then).
// Returns the number of pieces the streaming form wrote.
size_t ExpectSameAsTree(std::string_view text) {
  Result<std::string> want = ThroughTree(text);
  Result<std::string> got = CanonicalizeJCSText(text);
  std::string streamed;
  size_t pieces = 0;
  Status st = CanonicalizeJCSText(text, [&](std::string_view piece) {
    streamed.append(piece);
    ++pieces;
  });
  if (!want.ok()) {
    EXPECT_TRUE(!got.ok() && got.error().message() == want.error().message())
        << (got.ok() ? *got : got.error().message());
    EXPECT_TRUE(!st.ok() && st.error().message() == want.error().message());
    EXPECT_EQ(pieces, 0u);
    return pieces;
  }
  EXPECT_TRUE(got.ok() && *got == *want) << (got.ok() ? *got : got.error().message());
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(streamed, *want);
  return pieces;
}

TEST(CanonicalizeJCSTextTest, SameAsTreeOnTheParsingSuite) {
  const std::filesystem::path dir = TestDataDir() / "JSONTestSuite";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "JSONTestSuite not present";
  int files = 0;
  for (const char* part : {"test_parsing", "test_transform"}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir / part)) {
      SCOPED_TRACE(entry.path().filename().string());
      ExpectSameAsTree(ReadFile(entry.path()));
      ++files;
    }
  }
  EXPECT_GT(files, 300);
}

TEST(CanonicalizeJCSTextTest, SameAsTreeOnNamesNumbersAndNesting) {
  const std::string_view cases[] = {
      // Names: escapes decoded before ordering and before dropping duplicates, invalid bytes
      // and lone surrogates as U+FFFD, names that need escaping in the output.
      R"({"b":1,"\u0061":2,"a":3})",
      R"({"a":3,"\u0061":2})",
      "{\"\xff\":1,\"\\ufffd\":2,\"\\ud800\":3,\"z\":4}",
      R"({"a\"b":1,"a\\b":2,"\n":3,"\u001f":4,"\/":5,"":6})",
      "{\"\\ud83d\\ude00\":1,\"\xef\xbd\xa1\":2,\"\xf0\x9f\x98\x81\":3,\"\\uff60\":4}",
      // Duplicates: only the last counts, even when an earlier one could not be converted.
      R"({"a":1e400,"a":1})",
      R"({"a":{"y":1,"x":2},"a":[{"d":1,"c":2}],"b":{"q":0,"p":0}})",
      // Numbers around the short-literal shortcut.
      "[0.000001000,-0.0,100.50,123456789012345,1234567890123456,123456789012345.5,"
      "0.1234567890123456,0.00000123456789012345,-0.0000001,1.0e0,10E-1,-0,0e10]",
      "[999999999999999,9999999999999999,0.30000000000000004,1e21,999999999999999999999]",
      // Texts: escapes, U+2028, controls, invalid bytes, a pair split by another escape.
      "[\"\\u2028\\u00e9\\t\\\"x\\/\",\"\xe2\x80\xa8\",\"a\xc3\",\"\\ud800\\u0041\",\"\\udc00\"]",
      // Whitespace everywhere, empty containers.
      " \t\r\n{ \"b\" : [ ] , \"a\" : { } , \"c\" : [ { } , [ ] ] } \n",
      // Failures: the tree's wording.
      "[1e400]",
      "{\"a\":1e400}",
      "[1,2",
      "{\"a\" 1}",
      "[\"\\ud800\\u12\"]",
      "[01]",
      "nul",
      "{\"a\":1}x",
      "\"\x01\"",
      "",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text);
    ExpectSameAsTree(text);
  }
  // Deep nesting of unsorted objects, at the limit and one beyond it.
  for (int depth : {1000, 1001}) {
    std::string text;
    for (int i = 0; i < depth - 1; ++i) text += "{\"z\":1,\"a\":";
    text += "{}";
    for (int i = 0; i < depth - 1; ++i) text += "}";
    SCOPED_TRACE(depth);
    ExpectSameAsTree(text);
  }
  // A document larger than one streamed piece, with objects inside arrays inside objects.
  std::string big = "{\"list\":[";
  for (int i = 0; i < 20000; ++i) {
    if (i != 0) big += ",";
    big += "{\"n\":" + std::to_string(i) + ",\"f\":" + std::to_string(i) + ".25,\"o\":{\"y\":[" +
           std::to_string(i % 7) + "],\"x\":\"\\u00e9\"},\"a\":\"text " + std::to_string(i) + "\"}";
  }
  big += "],\"head\":true}";
  // Written in several pieces: the text path's streaming, not the tree's single answer.
  EXPECT_GT(ExpectSameAsTree(big), 2u);
}

TEST(CanonicalizeJCSTest, ReferencePairs) {
  const std::filesystem::path dir = TestDataDir() / "jcs";
  if (!std::filesystem::is_directory(dir / "input")) GTEST_SKIP() << "jcs test data not present";
  int pairs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "input")) {
    const auto name = entry.path().filename();
    SCOPED_TRACE(name.string());
    const std::filesystem::path want_path = dir / "output" / name;
    if (!std::filesystem::exists(want_path)) continue;
    Result<json::Value> tree = json::Parse(ReadFile(entry.path()));
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    Result<std::string> out = CanonicalizeJCS(*tree);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, ReadFile(want_path));
    Result<std::string> from_text = CanonicalizeJCSText(ReadFile(entry.path()));
    ASSERT_TRUE(from_text.ok());
    EXPECT_EQ(*from_text, *out);
    ++pairs;
  }
  EXPECT_GE(pairs, 6);
}

// The shortest round-trip form as built from the standard formatter: exponent form is the
// scientific output with the exponent's leading zero dropped; plain form comes from the
// scientific digits laid out positionally.
std::string ExpectedForm(double d) {
  if (d == 0) return "0";
  char buf[400];
  const double a = std::fabs(d);
  if (a >= 1e21 || a < 1e-6) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    if (auto p = s.find("e-0"); p != std::string::npos) s.replace(p, 3, "e-");
    if (auto p = s.find("e+0"); p != std::string::npos) s.replace(p, 3, "e+");
    return s;
  }
  if (a < 9007199254740992.0) {  // below 2^53 fixed notation has no spurious digits
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  // Above 2^53 the value is integral: shortest digits followed by zeros.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  const size_t e = s.find('e');
  std::string digits;
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.' && s[i] != '-') digits.push_back(s[i]);
  }
  const int exp = std::atoi(s.c_str() + e + 1);
  digits.append(static_cast<size_t>(exp + 1) - digits.size(), '0');
  return (d < 0 ? "-" : "") + digits;
}

TEST(FormatJCSNumberTest, MatchesShortestRoundTripOnRandomDoubles) {
  std::mt19937_64 rng(20240601);
  // Random bit patterns cover mostly the exponent branch; scaled uniform values cover the
  // plain branch.
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> scale(-6, 21);
  int plain = 0;
  int exponent = 0;
  for (int i = 0; i < 200000; ++i) {
    double d;
    if (i % 2 == 0) {
      uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
      if (!std::isfinite(d)) continue;
    } else {
      d = unit(rng) * std::pow(10.0, scale(rng));
    }
    const std::string want = ExpectedForm(d);
    Result<std::string> got = FormatJCSDouble(d);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(*got, want) << std::hexfloat << d;
    double back = 0;
    std::from_chars(got->data(), got->data() + got->size(), back);
    ASSERT_EQ(back, d == 0 ? 0.0 : d);
    const double a = std::fabs(d);
    (a >= 1e21 || a < 1e-6) ? ++exponent : ++plain;
  }
  EXPECT_GT(plain, 50000);
  EXPECT_GT(exponent, 50000);
}

}  // namespace
}  // namespace orva::platform::jcs
