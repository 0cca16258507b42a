/*
 * Exercises the decoder by parsing short JSON texts and checking both the returned error and the
 * variables afterwards. A table of cases runs through one helper that declares every member of a
 * sample record as a field. Further tests check error kinds, a successful read across the whole
 * record, and nested objects and arrays decoded through callbacks, including what stays untouched
 * when a callback fails.
 */
#include "internal/platform/json/decoder.h"

#include <gtest/gtest.h>

#include "internal/platform/json/reader.h"

namespace orva::platform::json {
namespace {

// The distinctive starting values make an untouched field visible: "keep" or 7 after a read means
// nothing was assigned.
struct Record {
  std::string name = "keep";
  int64_t size = 7;
  uint64_t count = 8;
  int small = 9;
  double ratio = 1.5;
  bool flag = false;
  // Starts out set, so that null, which clears it, can be told apart from an absent member, which
  // does not.
  std::optional<std::string> reason = "old";
  std::vector<std::string> tags;
  Value raw;
};

// A parse failure is returned like a decode failure, so malformed text in a test shows up as an
// unexpected error.
Status DecodeRecord(std::string_view text, Record* r, DecodeOptions options = {}) {
  Result<Value> v = Parse(text);
  if (!v.ok()) return v.error();
  // The parsed value needs a named local that outlives the decoder; the constructor taking a
  // temporary is deleted.
  ObjectDecoder d(*v, options);
  d.Field("name", &r->name)
      .Field("size", &r->size)
      .Field("count", &r->count)
      .Field("small", &r->small)
      .Field("ratio", &r->ratio)
      .Field("flag", &r->flag)
      .Field("reason", &r->reason)
      .Field("tags", &r->tags)
      .Field("raw", &r->raw);
  // Callers read r->raw after `v` is destroyed, so the stored Value must not depend on the
  // lifetime of `v`.
  return d.Finish();
}

// `name` and `size` are compared after failures too, which is how the table checks that a failed
// read assigns nothing.
struct DecodeCase {
  const char* what;
  const char* json;
  bool strict;
  // Expected outcome: empty error means success.
  const char* error;
  const char* name;  // expected name afterwards
  int64_t size;
};

// The number cases sit on the limits: 9223372036854775808 and 2147483648 are one above the int64_t
// and int maximums, while -9223372036854775808 is the int64_t minimum and must fit. In "wrong type
// fails whole read", "name" converts before "size" fails, yet must still read "keep".
constexpr DecodeCase kCases[] = {
    {"exact names", R"({"name":"a","size":1})", false, "", "a", 1},
    {"case-insensitive", R"({"NAME":"a","Size":2})", false, "", "a", 2},
    {"exact beats folded regardless of order", R"({"name":"exact","NAME":"folded"})", false, "",
     "folded", 7},
    {"last member wins", R"({"Name":"one","name":"two"})", false, "", "two", 7},
    {"non-ASCII letters not folded", R"({"n\u0100me":"x"})", false, "", "keep", 7},
    {"undeclared ignored", R"({"other":{"x":[1]},"name":"a"})", false, "", "a", 7},
    {"strict refuses undeclared", R"({"name":"a","other":1})", true,
     "json: unknown member \"other\"", "keep", 7},
    {"strict accepts folded", R"({"NAME":"a"})", true, "", "a", 7},
    {"null leaves field", R"({"name":null,"size":null})", false, "", "keep", 7},
    {"wrong type fails whole read", R"({"name":"set?","size":"12"})", false,
     "json: member \"size\": expected integer, found string", "keep", 7},
    {"fraction refused for integer", R"({"size":1.0})", false,
     "json: member \"size\": expected integer, found number 1.0", "keep", 7},
    {"exponent refused for integer", R"({"size":1e2})", false,
     "json: member \"size\": expected integer, found number 1e2", "keep", 7},
    {"int64 range", R"({"size":9223372036854775808})", false,
     "json: member \"size\": integer 9223372036854775808 out of range", "keep", 7},
    {"int64 min fits", R"({"size":-9223372036854775808})", false, "", "keep", INT64_MIN},
    {"uint64 refuses negative", R"({"count":-1})", false,
     "json: member \"count\": integer -1 out of range", "keep", 7},
    {"int range", R"({"small":2147483648})", false,
     "json: member \"small\": integer 2147483648 out of range", "keep", 7},
    {"double range", R"({"ratio":1e400})", false,
     "json: member \"ratio\": number 1e400 out of range", "keep", 7},
    {"bool wrong type", R"({"flag":1})", false,
     "json: member \"flag\": expected boolean, found number", "keep", 7},
    {"array element type", R"({"tags":["a",2]})", false,
     "json: member \"tags[1]\": expected string, found number", "keep", 7},
    {"not an object", R"([1])", false, "json: expected object, found array", "keep", 7},
};

TEST(ObjectDecoderTest, Rules) {
  for (const DecodeCase& c : kCases) {
    SCOPED_TRACE(c.what);
    Record r;
    Status s = DecodeRecord(c.json, &r, DecodeOptions{.strict = c.strict});
    if (std::string_view(c.error).empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful status.
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      // ASSERT, because the next line reads the error and needs there to be one.
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.error);
    }
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.size, c.size);
  }
}

TEST(ObjectDecoderTest, ErrorKinds) {
  Record r;
  EXPECT_TRUE(errors::Is(DecodeRecord(R"({"size":"x"})", &r).error(), ErrType));
  // The exponent rules this out as an integer literal before its size matters, hence ErrType. The
  // next text is all digits, so it gets as far as the range check.
  EXPECT_TRUE(errors::Is(DecodeRecord(R"({"size":1e999})", &r).error(), ErrType));
  EXPECT_TRUE(
      errors::Is(DecodeRecord(R"({"size":99999999999999999999})", &r).error(), ErrNumberRange));
  EXPECT_TRUE(
      errors::Is(DecodeRecord(R"({"x":1})", &r, {.strict = true}).error(), ErrUnknownMember));
}

TEST(ObjectDecoderTest, AllTypesAndOptional) {
  Record r;
  // The count is the uint64_t maximum, which would not survive a detour through int64_t, and the
  // ratio is written as an integer to show that a double field accepts one.
  Status s =
      DecodeRecord(R"({"name":"n","size":-3,"count":18446744073709551615,"small":-5,"ratio":2,)"
                   R"("flag":true,"reason":null,"tags":["a",null],"raw":{"k":[1.50]}})",
                   &r);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(r.count, 18446744073709551615u);
  EXPECT_EQ(r.small, -5);
  EXPECT_EQ(r.ratio, 2.0);
  EXPECT_TRUE(r.flag);
  EXPECT_FALSE(r.reason.has_value());  // null resets an optional
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", ""}));
  // The trailing zero shows that a raw Value keeps the number as written; passing through a double
  // would lose it.
  EXPECT_EQ(r.raw.Find("k")->elements()[0].number_literal(), "1.50");

  Record absent;
  ASSERT_TRUE(DecodeRecord("{}", &absent).ok());
  EXPECT_EQ(absent.reason, "old");  // absent leaves an optional unchanged
  // Reuses the record whose reason is still "old": an empty string is a real value and replaces
  // it, unlike null, which would clear it.
  ASSERT_TRUE(DecodeRecord(R"({"reason":""})", &absent).ok());
  EXPECT_EQ(absent.reason, "");
}

struct Inner {
  std::string id;
};

// Decodes into a local and assigns at the end, so a failure leaves *out alone. Callbacks need this
// because Finish() does not undo what they have assigned.
Status DecodeInner(const Value& v, Inner* out) {
  Inner tmp;
  ObjectDecoder d(v);
  d.Field("id", &tmp.id);
  ORVA_RETURN_IF_ERROR(d.Finish());
  *out = std::move(tmp);
  return errors::Ok();
}

TEST(ObjectDecoderTest, NestedAndArraysViaCallbacks) {
  Result<Value> v = Parse(R"({"owner":{"id":"o1"},"items":[{"id":"a"},null,{"ID":"c"}],"n":1})");
  ASSERT_TRUE(v.ok());
  Inner owner;
  std::vector<Inner> items;
  int64_t n = 0;
  ObjectDecoder d(*v);
  // Array can deduce its element type from &items alone, since its decoder parameter takes no part
  // in deduction; that is why a plain function can be passed.
  d.Field("owner", [&](const Value& x) { return DecodeInner(x, &owner); })
      .Array("items", &items, DecodeInner)
      .Field("n", &n);
  ASSERT_TRUE(d.Finish().ok());
  EXPECT_EQ(owner.id, "o1");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "a");
  // The null element keeps its position as a default Inner, and DecodeInner is not called for it.
  EXPECT_EQ(items[1].id, "");
  // Written "ID" in the document: the nested decoder applies the same case-insensitive matching.
  EXPECT_EQ(items[2].id, "c");
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(d.Present("owner"));
}

TEST(ObjectDecoderTest, FailingCallbackLeavesTypedFieldsUnassigned) {
  // "n" converts to 5 and is staged, then the items callback fails on the numeric id, so the
  // staged 5 is never assigned.
  Result<Value> v = Parse(R"({"n":5,"items":[{"id":7}]})");
  ASSERT_TRUE(v.ok());
  int64_t n = 0;
  std::vector<Inner> items;
  ObjectDecoder d(*v);
  d.Field("n", &n).Array<Inner>("items", &items, DecodeInner);
  Status s = d.Finish();
  ASSERT_FALSE(s.ok());
  // The nested decoder's error comes through unchanged, naming "id" without the enclosing "items"
  // or its index.
  EXPECT_EQ(s.error().message(), "json: member \"id\": expected string, found number");
  EXPECT_EQ(n, 0);
  // Array fills a local vector and moves it out only after the last element, so the failure leaves
  // the target empty.
  EXPECT_TRUE(items.empty());
  EXPECT_FALSE(d.Present("missing"));
}

}  // namespace
}  // namespace orva::platform::json
