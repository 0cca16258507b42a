/*
 * Exercises the JSON reader through its public calls, mostly by running tables of inputs and
 * comparing the outcome, the exact message or the decoded text. The first half covers grammar,
 * string decoding, nesting, number conversion and tree editing, and ends with a conformance run
 * over files found through the environment, skipped when they are absent. The second half
 * generates large texts with Repeated and ManyMembers and parses them under a memory bound, often
 * through BoundedParse, which records what the parser reserved. The tests share no mutable state,
 * so they can run in any order.
 */
#include "internal/platform/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orva::platform::json {
namespace {

// One input with the verdict expected from each entry point. A text that Parse accepts must also
// pass ParseFirst, so a row with true then false would contradict the reader.
struct ParseCase {
  std::string_view text;
  bool whole_ok;  // Parse
  bool first_ok;  // ParseFirst
};

// Rows with false then true hold a complete value followed by something else. For "{}garbage" the
// value ends at offset 2 of 9, which Parse refuses as trailing data, while ParseFirst stops at the
// bracket. "01" fails both ways: the number scan takes only the "0", and the "1" left over is
// neither the end nor whitespace.
constexpr ParseCase kParseCases[] = {
    {"  {\"a\":1}  \n", true, true},
    {"{\"a\":1} {\"b\":2}", false, true},
    {"{}garbage", false, true},
    {"[1,2]]", false, true},
    {"123abc", false, false},  // a scalar must be delimited even for the first value
    {"123 abc", false, true},
    {"\"x\" y", false, true},
    {"", false, false},
    {"   ", false, false},
    {"{\"a\":}", false, false},
    {"[1,]", false, false},
    {"{\"a\":1,}", false, false},
    {"01", false, false},
    {"-", false, false},
    {"1.", false, false},
    {".5", false, false},
    {"+1", false, false},
    {"NaN", false, false},
    {"'x'", false, false},
    {"\"tab\there\"", false, false},
    {"\"\\x\"", false, false},
    {"[1 2]", false, false},
    {"tru", false, false},
    {"/* c */ 1", false, false},
};

TEST(ParseTest, WholeBodyVersusFirstValue) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.text);
    Result<Value> whole = Parse(c.text);
    EXPECT_EQ(whole.ok(), c.whole_ok);
    // Default options set no memory bound and no reserve callback, so a refusal here can only be a
    // syntax error.
    if (!whole.ok()) {
      EXPECT_TRUE(errors::Is(whole.error(), ErrSyntax));
    }
    EXPECT_EQ(ParseFirst(c.text).ok(), c.first_ok);
  }
}

TEST(ParseTest, FirstValueReportsConsumedOffset) {
  size_t consumed = 0;
  Result<Value> v = ParseFirst(" {\"a\":[1]} tail", &consumed);
  ASSERT_TRUE(v.ok());
  // One leading space plus the nine bytes of the object give 10. The space before "tail" is not
  // counted, because ParseFirst does not skip whitespace after the value.
  EXPECT_EQ(consumed, 10u);
  EXPECT_EQ(v->Find("a")->elements()[0].number_literal(), "1");
}

TEST(ParseTest, KeepsLiteralsOrderAndDuplicates) {
  Result<Value> v = Parse(R"({"n":1.50,"x":"first","big":1E400,"x":"second"})");
  ASSERT_TRUE(v.ok());
  // Both "x" members stay in the tree, hence four and not three; only Find hides the earlier one.
  ASSERT_EQ(v->members().size(), 4u);
  EXPECT_EQ(v->members()[0].name, "n");
  EXPECT_EQ(v->Find("n")->number_literal(), "1.50");
  // The literal is kept as text, so a number too large for a double still parses. The range
  // matters only once AsDouble is called.
  EXPECT_EQ(v->Find("big")->number_literal(), "1E400");
  EXPECT_EQ(v->Find("x")->string_value(), "second");  // last one wins
  EXPECT_EQ(v->Find("missing"), nullptr);
}

TEST(ParseTest, DecodesEscapesAndReplacesInvalidUTF8) {
  struct Case {
    std::string_view json;
    std::string_view text;
  };
  // Raw literals hand the backslashes to the parser as they stand, while the plain ones put real
  // bytes in the text. Some are split in two because a C++ \x escape would otherwise swallow a
  // following "A" or "b" as another hex digit. The surrogate pair d83d, de00 works out as 0x10000
  // + (0x3d << 10) + 0x200 = 0x1f600. In the truncated sequence the decoder steps one byte after
  // each failure, so two bytes give two replacement characters.
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xef\xbf\xbd"},    // lone high surrogate
      {R"("\udc00x")", "\xef\xbf\xbdx"},  // lone low surrogate
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},  // high surrogate then a BMP escape
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},                                         // invalid byte
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // truncated sequence
      {"\"\xc3\xa9\"", "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<Value> v = Parse(c.json);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->string_value(), c.text);
  }
}

TEST(ParseTest, StringErrorsNameTheirKindAndOffset) {
  struct Case {
    std::string_view json;
    std::string_view message;
  };
  const Case cases[] = {
      {R"("abc)", "at offset 4: unexpected end of input in string"},
      {"\"a\x01\"", "at offset 2: control character in string"},
      {R"("a\)", "at offset 3: unexpected end of input in string escape"},
      {R"("\x")", "at offset 2: invalid escape in string"},
      {R"("\u12G4")", "at offset 3: invalid \\u escape"},
      {R"("\u12")", "at offset 3: invalid \\u escape"},
      {R"("\ud800\u12")", "at offset 9: invalid \\u escape"},  // the low half is cut short
      {R"("\ud800\x")", "at offset 8: invalid escape in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<Value> v = Parse(c.json);
    ASSERT_FALSE(v.ok());
    // Compares the whole message, so changing the prefix or wording in the reader breaks this
    // test.
    EXPECT_EQ(v.error().message(), "json: syntax error " + std::string(c.message));
  }
}

TEST(ParseTest, NestingLimit) {
  std::string ok(1000, '[');
  ok.append(1000, ']');
  // The outermost array is depth 1 and the check is depth > max_depth, so exactly 1000 levels pass
  // and 1001 fail.
  EXPECT_TRUE(Parse(ok).ok());
  std::string deep(1001, '[');
  deep.append(1001, ']');
  Result<Value> v = Parse(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().message().find("nesting too deep"), std::string::npos);
  std::string hostile(200000, '{');
  EXPECT_FALSE(Parse(hostile).ok());
  // The number inside adds no depth; only the three arrays count.
  EXPECT_TRUE(Parse("[[[1]]]", ParseOptions{.max_depth = 3}).ok());
  EXPECT_FALSE(Parse("[[[1]]]", ParseOptions{.max_depth = 2}).ok());
}

// A value field is compared only when its ok flag is true; elsewhere its 0 is filler.
TEST(ValueTest, NumberConversions) {
  struct Case {
    std::string_view literal;
    bool double_ok;
    double d;
    bool int_ok;
    int64_t i;
    bool uint_ok;
    uint64_t u;
  };
  // Integer conversion goes by spelling as well as value: "1.0" and "1e2" are refused although
  // they are whole numbers, and "-0" is an int64 but not a uint64. For doubles, overflow is an
  // error while underflow gives a zero that keeps its sign. 2.4703282292062328e-324 lies just
  // above half the smallest subnormal, so it must round up to 5e-324 and not down to 0.
  const Case cases[] = {
      {"0", true, 0, true, 0, true, 0},
      {"-0", true, -0.0, true, 0, false, 0},
      {"42", true, 42, true, 42, true, 42},
      {"-9223372036854775808", true, -9223372036854775808.0, true, INT64_MIN, false, 0},
      {"9223372036854775808", true, 9223372036854775808.0, false, 0, true, 9223372036854775808u},
      {"18446744073709551616", true, 18446744073709551616.0, false, 0, false, 0},
      {"1.0", true, 1, false, 0, false, 0},
      {"1e2", true, 100, false, 0, false, 0},
      {"0.1", true, 0.1, false, 0, false, 0},
      {"1e400", false, 0, false, 0, false, 0},
      {"-1e400", false, 0, false, 0, false, 0},
      {"1e-400", true, 0, false, 0, false, 0},
      {"-0.0000001e-400", true, -0.0, false, 0, false, 0},
      {"2.4703282292062328e-324", true, 5e-324, false, 0, false, 0},
      {"1.7976931348623157e308", true, 1.7976931348623157e308, false, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    Value v = Value::NumberLiteral(std::string(c.literal));
    Result<double> d = v.AsDouble();
    ASSERT_EQ(d.ok(), c.double_ok);
    if (d.ok()) {
      EXPECT_EQ(*d, c.d);
      // Since -0.0 == 0.0 holds, the comparison above cannot notice a lost sign.
      EXPECT_EQ(std::signbit(*d), std::signbit(c.d));
    } else {
      EXPECT_TRUE(errors::Is(d.error(), ErrNumberRange));
    }
    Result<int64_t> i = v.AsInt64();
    ASSERT_EQ(i.ok(), c.int_ok);
    if (i.ok()) {
      EXPECT_EQ(*i, c.i);
    }
    Result<uint64_t> u = v.AsUint64();
    ASSERT_EQ(u.ok(), c.uint_ok);
    if (u.ok()) {
      EXPECT_EQ(*u, c.u);
    }
  }
  // Digits inside a JSON string are not converted; the failure is about type, not range.
  EXPECT_TRUE(errors::Is(Value::String("1").AsDouble().error(), ErrType));
}

TEST(ValueTest, BuildAndModify) {
  Value o = Value::Object({{"a", Value::Int(1)}, {"b", Value::String("x")}});
  o.Set("a", Value::Bool(true));
  o.Append("b", Value::Null());
  o.Set("c", Value::Array()).Push(Value::Double(0.25));
  // Set replaced "a" in place and added "c", while Append added a second "b" without looking for
  // the first: a, b, b, c.
  ASSERT_EQ(o.members().size(), 4u);
  EXPECT_TRUE(o.Find("a")->bool_value());
  EXPECT_TRUE(o.Find("b")->is_null());
  EXPECT_EQ(*o.Find("c")->elements()[0].AsDouble(), 0.25);
  EXPECT_EQ(Value::Double(1e21).number_literal(), "1e+21");
  EXPECT_EQ(Value::Uint(18446744073709551615u).number_literal(), "18446744073709551615");
}

// JSONTestSuite: every y_ case parses, every n_ case is refused; i_ cases just must not crash.
TEST(JSONTestSuite, AcceptsYesRefusesNo) {
  // The conformance data: ORVA_TESTDATA_DIR, or shared/testdata beside the checkout.
  std::filesystem::path data;
  if (const char* dir = std::getenv("ORVA_TESTDATA_DIR")) {
    data = dir;
  } else if (const char* src = std::getenv("ORVA_SOURCE_DIR")) {
    data = std::filesystem::path(src) / ".." / "shared" / "testdata";
  }
  // With neither variable set, data is empty and this path is relative to the working directory.
  const std::filesystem::path dir = data / "JSONTestSuite" / "test_parsing";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "JSONTestSuite not present";
  int yes = 0;
  int no = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Binary mode keeps the bytes unchanged, which matters for files with invalid UTF-8 or bare
    // control characters.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    Result<Value> v = Parse(text);
    if (name.starts_with("y_")) {
      EXPECT_TRUE(v.ok()) << name << ": " << v.error().message();
      ++yes;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(v.ok()) << name;
      ++no;
    }
  }
  // Guards against a partial or empty directory, where the loop would pass without checking much.
  EXPECT_GT(yes, 90);
  EXPECT_GT(no, 150);
}

}  // namespace
}  // namespace orva::platform::json

namespace orva::platform::json {
namespace {

// `n` copies of `item` joined by commas between `open` and `close`.
std::string Repeated(std::string_view open, std::string_view item, size_t n,
                     std::string_view close) {
  std::string out(open);
  // Counts a comma for each item, one more than needed, so appending does not reallocate.
  out.reserve(open.size() + n * (item.size() + 1) + close.size());
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  out += close;
  return out;
}

// An object of `n` members with distinct short names, each holding 0.
std::string ManyMembers(size_t n) {
  std::string out = "{";
  for (size_t i = 0; i < n; ++i) out += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\":0";
  return out + "}";
}

// Parses `text` under the request-body bound, adding up what the parser asks to reserve.
struct BoundedParse {
  explicit BoundedParse(std::string_view text) {
    // The callback always agrees, so a memory refusal can only come from max_tree_bytes and must
    // surface as ErrTooLarge.
    ParseOptions options{.max_tree_bytes = TreeBytesFor(text.size()),
                         .reserve = [this](size_t bytes) {
                           granted += bytes;
                           return true;
                         }};
    result = Parse(text, options);
  }
  // Both members are initialised before the constructor body runs, so the callback adds to a
  // granted that already starts at 0.
  Result<Value> result = Value();
  size_t granted = 0;
};

// Shapes whose trees weigh tens of times their text: each is refused once its tree passes four
// times the text, and no more than that was ever reserved for it.
TEST(ParseBoundTest, HostileShapesStopAtTheirBound) {
  // For the small numbers, the text is 200001 bytes and the bound 4 * 200001 + 131072 = 931076. At
  // 56 bytes a Value, the finished elements alone would need 5600000.
  const size_t n = 100000;
  const std::pair<const char*, std::string> kShapes[] = {
      {"small numbers", Repeated("[", "0", n, "]")},
      {"empty strings", Repeated("[", "\"\"", n, "]")},
      {"empty objects", Repeated("{\"a\":[", "{}", n, "]}")},
      {"empty arrays", Repeated("[", "[]", n, "]")},
      {"many members", ManyMembers(n)},
  };
  for (const auto& [name, text] : kShapes) {
    SCOPED_TRACE(name);
    BoundedParse p(text);
    ASSERT_FALSE(p.result.ok());
    EXPECT_TRUE(errors::Is(p.result.error(), ErrTooLarge)) << p.result.error().message();
    // Holds because the parser cuts its last request to what remains below max_tree_bytes.
    EXPECT_LE(p.granted, TreeBytesFor(text.size()));
    // Unbounded, the same text parses: the refusal is the bound's, not the grammar's.
    EXPECT_TRUE(Parse(text).ok());
  }
}

// Small documents of any shape fit the floor of the bound.
TEST(ParseBoundTest, SmallDocumentsOfAnyShapeFit) {
  // Nesting is costly for its size: an inner array takes a slot on the parser's stack and later a
  // one-element block in its parent. Its 2000 bytes of text allow 4 * 2000 + 131072 = 139072.
  const std::pair<const char*, std::string> kShapes[] = {
      {"nesting to the depth limit", std::string(1000, '[') + std::string(1000, ']')},
      {"500 short texts", Repeated("[", "\"7\"", 500, "]")},
      {"500 members", ManyMembers(500)},
  };
  for (const auto& [name, text] : kShapes) {
    SCOPED_TRACE(name);
    BoundedParse p(text);
    EXPECT_TRUE(p.result.ok()) << p.result.error().message();
    EXPECT_LE(p.granted, TreeBytesFor(text.size()));
  }
}

// What the routes carry fits: texts dominate their trees.
TEST(ParseBoundTest, RequestBodiesOfTheRoutesFit) {
  const std::string id(64, 'a');
  const std::string record =
      R"({"asset_id":"asset-0001","usage_count":12,"period_start":"2024-05-01T00:00:00Z",)"
      R"("period_end":"2024-05-01T23:59:59Z","publisher_opt_in_proof":"",)"
      R"("signature":")" +
      std::string(128, 'f') + "\"}";
  // Long strings cost little more than their text. A 64-character id is counted as 64 + 1 + 16 =
  // 81 bytes besides its Value, while its quoted text and comma, 67 bytes, add 268 to the bound.
  const std::pair<const char*, std::string> kBodies[] = {
      {"issue", R"({"manifest_signature":")" + std::string(128, 'a') +
                    R"(","creator_public_key":")" + std::string(64, 'b') +
                    R"(","manifest_bytes":")" + std::string(1 << 20, 'Q') + "\"}"},
      {"batch of 500", Repeated(R"({"certificate_ids":[)", "\"" + id + "\"", 500, "]}")},
      {"revoke", R"({"reason_code":"KEY_COMPROMISED"})"},
      {"usage batch of 10000", Repeated(R"({"records":[)", record, 10000, "]}")},
  };
  for (const auto& [name, text] : kBodies) {
    SCOPED_TRACE(name);
    BoundedParse p(text);
    EXPECT_TRUE(p.result.ok()) << p.result.error().message();
  }
}

// The count covers what is really built: a flat array holds every element twice at its peak
// (in the parser's stack and in the finished array).
TEST(ParseBoundTest, CountCoversTheTreeAndTheStacks) {
  const size_t n = 50000;
  const std::string text = Repeated("[", "0", n, "]");
  size_t granted = 0;
  ParseOptions options{.reserve = [&](size_t bytes) {
    granted += bytes;
    return true;
  }};
  ASSERT_TRUE(Parse(text, options).ok());
  // A lower bound only: the stack's capacity is at least n and usually more, and block overhead
  // comes on top.
  EXPECT_GE(granted, 2 * n * sizeof(Value));
}

TEST(ParseBoundTest, ARefusedReservationIsErrNoMemory) {
  int calls = 0;
  // Grants the first request and refuses later ones. The counter is captured by reference, so
  // resetting it below makes the same options usable again.
  ParseOptions options{.reserve = [&](size_t) { return ++calls == 1; }};
  auto v = Parse(Repeated("[", "0", 100000, "]"), options);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(errors::Is(v.error(), ErrNoMemory)) << v.error().message();
  // The first grant is 64 KiB, which the growing element stack soon outruns. A refusal ends the
  // parse at once, so there is no third request.
  EXPECT_EQ(calls, 2);
  // Small documents stay within the first grant.
  calls = 0;
  EXPECT_TRUE(Parse(R"({"a":[1,2,3]})", options).ok());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orva::platform::json
