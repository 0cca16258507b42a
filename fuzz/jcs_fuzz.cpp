// libFuzzer target for the JSON canonicaliser.
//
// Properties: canonicalising the parsed tree gives the same text as canonicalising the text;
// canonicalisation is idempotent, JCS(JCS(x)) == JCS(x), with one known exception: an integer
// literal is written as the exact value of its nearest double, while a fraction or exponent
// takes the shortest digits, so above 2^53 a text may settle only on the second pass:
// 90071992547409100.2 -> 90071992547409100 -> 90071992547409104 (the double's exact value). Hence:
// the second pass denotes the same numbers (as doubles) and the same tree otherwise, the third pass
// equals the second, and the first two are equal outright when no number reaches 2^53. For a text
// taken as a string value: SerializeJCSString accepts exactly valid UTF-8, reads back as the
// same text and agrees with json::Quote (no HTML escaping) where the latter's rule says it does.
// For a number literal: the canonical form denotes the same double and is a fixed point (below 2^53
// at once, above it from the second pass).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/platform/jcs/jcs.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"

namespace jcs = orva::platform::jcs;
namespace json = orva::platform::json;
using orva::fuzz::Check;

namespace {

// Same tree, numbers compared as doubles. Sets *big when a number of magnitude >= 2^53 occurs.
bool SameValues(const json::Value& a, const json::Value& b, bool* big) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::kNumber: {
      auto x = a.AsDouble();
      auto y = b.AsDouble();
      if (!x.ok() || !y.ok()) return false;
      if (*x >= 9007199254740992.0 || *x <= -9007199254740992.0) *big = true;
      return *x == *y;
    }
    case json::Kind::kArray:
      if (a.elements().size() != b.elements().size()) return false;
      for (size_t i = 0; i < a.elements().size(); ++i) {
        if (!SameValues(a.elements()[i], b.elements()[i], big)) return false;
      }
      return true;
    case json::Kind::kObject:
      if (a.members().size() != b.members().size()) return false;
      for (size_t i = 0; i < a.members().size(); ++i) {
        if (a.members()[i].name != b.members()[i].name) return false;
        if (!SameValues(a.members()[i].value, b.members()[i].value, big)) return false;
      }
      return true;
    default:
      return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(raw), size);

  auto canonical = jcs::CanonicalizeJCSText(text);
  auto tree = json::Parse(text);
  if (canonical.ok()) {
    Check(tree.ok());
    auto from_tree = jcs::CanonicalizeJCS(*tree);
    Check(from_tree.ok() && *from_tree == *canonical);
    auto twice = jcs::CanonicalizeJCSText(*canonical);
    Check(twice.ok());
    auto thrice = jcs::CanonicalizeJCSText(*twice);
    Check(thrice.ok() && *thrice == *twice);
    auto first_tree = json::Parse(*canonical);
    auto second_tree = json::Parse(*twice);
    Check(first_tree.ok() && second_tree.ok());
    bool big = false;
    Check(SameValues(*first_tree, *second_tree, &big));
    Check(big || *twice == *canonical);
  }

  auto literal = jcs::SerializeJCSString(text);
  Check(literal.ok() == json::IsValidUTF8(text));
  if (literal.ok()) {
    auto back = json::Parse(*literal);
    Check(back.ok() && back->is_string() && back->string_value() == text);
    if (text.find("\u2028") == std::string_view::npos &&
        text.find("\u2029") == std::string_view::npos) {
      Check(json::Quote(text, /*escape_html=*/false) == *literal);
    }
  }

  if (json::IsNumberLiteral(text)) {
    auto number = jcs::FormatJCSNumber(text);
    if (number.ok()) {
      auto again = jcs::FormatJCSNumber(*number);
      Check(again.ok());
      auto third = jcs::FormatJCSNumber(*again);
      Check(third.ok() && *third == *again);
      auto a = json::Value::NumberLiteral(std::string(text)).AsDouble();
      auto b = json::Value::NumberLiteral(*number).AsDouble();
      Check(a.ok() && b.ok() && *a == *b);
      Check(*again == *number || *a >= 9007199254740992.0 || *a <= -9007199254740992.0);
    }
  }
  return 0;
}
