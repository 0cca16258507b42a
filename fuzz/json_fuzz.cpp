// libFuzzer target for the JSON reader and the object decoder.
//
// Reader properties: an accepted document holds only valid UTF-8 texts; written back (with and
// without HTML escaping) it reads again as the same tree; ParseFirst accepts whatever Parse
// accepts, with the same tree, and the prefix it reports consumed parses to that tree; a text
// that IsNumberLiteral accepts parses as that very number. Under a tree bound (small, so the
// fuzzer's inputs reach it) a parse gives the unbounded result or ErrTooLarge, never anything
// else, and never asks to reserve past the bound.
// Decoder: an object is decoded into fields of every supported type, lenient and strict; the
// result must not depend on the mode except through ErrUnknownMember, and decoded texts are
// valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/platform/json/decoder.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"

namespace json = orva::platform::json;
namespace errors = orva::platform::errors;
using orva::fuzz::Check;

namespace {

void CheckTexts(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kString:
      Check(json::IsValidUTF8(v.string_value()));
      break;
    case json::Kind::kNumber:
      Check(json::IsNumberLiteral(v.number_literal()));
      break;
    case json::Kind::kArray:
      for (const auto& e : v.elements()) CheckTexts(e);
      break;
    case json::Kind::kObject:
      for (const auto& m : v.members()) {
        Check(json::IsValidUTF8(m.name));
        CheckTexts(m.value);
      }
      break;
    default:
      break;
  }
}

void CheckRewrite(const json::Value& v, bool escape_html) {
  json::Writer w({.escape_html = escape_html});
  w.Tree(v);
  auto text = w.Finish();
  Check(text.ok());
  auto again = json::Parse(*text);
  Check(again.ok() && *again == v);
}

struct Record {
  std::string s;
  bool b = false;
  int i = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double d = 0;
  std::optional<std::string> os;
  std::optional<bool> ob;
  std::optional<int64_t> oi;
  std::optional<double> od;
  std::vector<std::string> list;
  json::Value any;
  std::string nested;
  std::vector<int64_t> numbers;

  bool operator==(const Record&) const = default;
};

errors::Status Decode(const json::Value& v, bool strict, Record* r) {
  json::ObjectDecoder d(v, {.strict = strict});
  d.Field("s", &r->s)
      .Field("b", &r->b)
      .Field("i", &r->i)
      .Field("i64", &r->i64)
      .Field("u64", &r->u64)
      .Field("d", &r->d)
      .Field("os", &r->os)
      .Field("ob", &r->ob)
      .Field("oi", &r->oi)
      .Field("od", &r->od)
      .Field("list", &r->list)
      .Field("any", &r->any)
      .Field("nested",
             [r](const json::Value& n) -> errors::Status {
               json::ObjectDecoder inner(n);
               std::string s;
               inner.Field("s", &s);
               auto st = inner.Finish();
               if (st.ok()) r->nested = s;
               return st;
             })
      .Array<int64_t>("numbers", &r->numbers,
                      [](const json::Value& e, int64_t* out) -> errors::Status {
                        auto n = e.AsInt64();
                        if (!n.ok()) return n.error();
                        *out = *n;
                        return errors::Ok();
                      });
  return d.Finish();
}

bool SameDouble(double a, double b) { return a == b || (a != a && b != b); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(raw), size);

  auto value = json::Parse(text);
  size_t consumed = 0;
  auto first = json::ParseFirst(text, &consumed);
  Check(consumed <= size || !first.ok());
  if (value.ok()) Check(first.ok() && *first == *value);
  if (first.ok()) {
    auto prefix = json::Parse(text.substr(0, consumed));
    Check(prefix.ok() && *prefix == *first);
  }
  if (json::IsNumberLiteral(text)) {
    Check(value.ok() && value->is_number() && value->number_literal() == text);
  }
  {
    size_t granted = 0;
    const size_t bound = 64 + size * 8;
    json::ParseOptions options{.max_tree_bytes = bound, .reserve = [&](size_t bytes) {
                                 granted += bytes;
                                 return true;
                               }};
    auto bounded = json::Parse(text, options);
    Check(granted <= bound);
    if (bounded.ok()) Check(value.ok() && *bounded == *value);
    if (!bounded.ok() && value.ok()) Check(errors::Is(bounded.error(), json::ErrTooLarge));
    if (!value.ok()) Check(!bounded.ok());
  }
  if (!value.ok()) return 0;

  CheckTexts(*value);
  CheckRewrite(*value, true);
  CheckRewrite(*value, false);
  if (value->is_number()) {
    auto d = value->AsDouble();
    auto i = value->AsInt64();
    if (i.ok() && d.ok()) Check(SameDouble(static_cast<double>(*i), *d));
  }

  if (!value->is_object()) {
    Record r;
    Check(!Decode(*value, false, &r).ok());
    return 0;
  }
  Record lenient, strict;
  auto a = Decode(*value, false, &lenient);
  auto b = Decode(*value, true, &strict);
  if (b.ok()) Check(a.ok() && lenient == strict);
  if (a.ok()) {
    Check(json::IsValidUTF8(lenient.s));
    for (const auto& s : lenient.list) Check(json::IsValidUTF8(s));
    Check(!b.ok() || lenient == strict);
    if (!b.ok()) Check(errors::Is(b.error(), json::ErrUnknownMember));
  }
  return 0;
}
