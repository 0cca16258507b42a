/*
 * Produces canonical JSON text: members sorted by UTF-16 code units, no whitespace and minimal
 * string escapes. The public CanonicalizeJCS functions bring their input to JSON text, which
 * ReadAndCanonicalize parses and hands to canonicalizeValue. That function recurses through the
 * tree and appends to one shared output string, with strings and names going through AppendString
 * and numbers through AppendNumber. Failures travel up as a status, and the entry points prefix
 * the stage that failed and return no partial text.
 */
#include "internal/engine/crypto/jcs/jcs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include "internal/platform/json/reader.h"
#include "internal/platform/json/utf8.h"

namespace orva::engine::crypto::jcs {

namespace json = platform::json;

namespace {

constexpr char kHex[] = "0123456789abcdef";

Error InvalidKey(std::string_view key) {
  return Error::WithCause("invalid UTF-8 property key: " + std::string(key), ErrInvalidUTF8Key);
}

// Orders valid UTF-8 texts by their UTF-16 code units. UTF-8 byte order equals code point
// order, which equals UTF-16 order except that supplementary characters (surrogate pairs,
// 0xD800..0xDBFF) come before U+E000..U+FFFF. With a common prefix both texts are at the same
// position of a character, so only a differing lead byte can need the correction.
bool UTF16Less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  // When one text is a prefix of the other, the shorter sorts first. Equal texts give false, as
  // the sort requires of a strict ordering.
  if (i == n) return a.size() < b.size();
  const auto x = static_cast<unsigned char>(a[i]);
  const auto y = static_cast<unsigned char>(b[i]);
  const bool x_supp = x >= 0xF0;
  const bool y_supp = y >= 0xF0;
  const bool x_high_bmp = x == 0xEE || x == 0xEF;  // U+E000..U+FFFF
  const bool y_high_bmp = y == 0xEE || y == 0xEF;
  // U+1F600 (lead byte 0xF0) against U+FF61 (lead byte 0xEF) shows the correction: bytes would put
  // U+1F600 last, but its first UTF-16 unit, 0xD83D, is below 0xFF61, so it sorts first.
  if (x_supp && y_high_bmp) return true;
  if (y_supp && x_high_bmp) return false;
  return x < y;
}

void AppendNumberExponent(std::string& out, double d) {
  if (std::signbit(d)) out.push_back('-');
  json::AppendExponent(out, json::ShortestDigits(d));
}

Status AppendNumber(std::string& out, double d, std::string_view literal) {
  if (std::isnan(d) || std::isinf(d)) return ErrNaNOrInfinity;
  // Negative zero also compares equal to 0 and loses its sign here, so -0.0 gives 0.
  if (d == 0) {
    out.push_back('0');
    return platform::errors::Ok();
  }
  const double a = std::fabs(d);
  // Plain notation covers magnitudes from 1e-6 up to, but not including, 1e21, as in ECMAScript.
  // So 1e20 is written out in full, while 1e21 and 1e-7 take the exponent form.
  if (a >= 1e21 || a < 1e-6) {
    AppendNumberExponent(out, d);
    return platform::errors::Ok();
  }
  // 2^63 is exactly representable; the range check is on the double itself.
  constexpr double kTwo63 = 9223372036854775808.0;
  // A literal without a point or exponent prints the integer the double holds: 9007199254740993 is
  // not representable, becomes 9007199254740992 and is written that way. The bounds keep the cast
  // to int64_t defined, so -2^63 is let in and 2^63 is not.
  if (!literal.empty() && literal.find_first_of(".eE") == std::string_view::npos &&
      std::trunc(d) == d && d >= -kTwo63 && d < kTwo63) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
    out.append(buf, r.ptr);
    return platform::errors::Ok();
  }
  if (std::signbit(d)) out.push_back('-');
  json::AppendPlain(out, json::ShortestDigits(d));
  return platform::errors::Ok();
}

Status AppendLiteralNumber(std::string& out, const json::Value& number) {
  Result<double> d = number.AsDouble();
  if (!d.ok()) {
    // The parser's error stays recognisable (json::ErrNumberRange for 1e400).
    return Error::WithCause(
        "invalid JCS number '" + std::string(number.number_literal()) + "': " + d.error().message(),
        d.error());
  }
  // The literal goes along because its spelling picks the branch: 5 takes the integer path, 5.0
  // the shortest-digits path.
  return AppendNumber(out, *d, number.number_literal());
}

Status AppendString(std::string& out, std::string_view text) {
  // Checked before the opening quote is written, so an invalid text leaves the output untouched.
  if (!json::IsValidUTF8(text)) return ErrInvalidUTF8String;
  out.push_back('"');
  size_t run_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes that need no escape stay in the current run, which is copied in one append when an
    // escape or the end comes. Multi-byte characters pass through unchanged, even U+2028, which
    // quoteJSON escapes.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        }
    }
  }
  // Copies what follows the last escape, which is the whole text when nothing was escaped.
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
  return platform::errors::Ok();
}

}  // namespace

// Walks the tree depth first and stops at the first invalid text, testing a member's name before
// its value. CanonicalizeJCS runs it before marshalling, so the check sees the strings the caller
// supplied and not ones that went through the writer.
Status validateJCSUnicode(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kObject:
      for (const json::Member& m : value.members()) {
        if (!json::IsValidUTF8(m.name)) return InvalidKey(m.name);
        ORVA_RETURN_IF_ERROR(validateJCSUnicode(m.value));
      }
      return platform::errors::Ok();
    case json::Kind::kArray:
      for (const json::Value& e : value.elements()) {
        ORVA_RETURN_IF_ERROR(validateJCSUnicode(e));
      }
      return platform::errors::Ok();
    case json::Kind::kString:
      if (!json::IsValidUTF8(value.string_value())) return ErrInvalidUTF8String;
      return platform::errors::Ok();
    default:
      return platform::errors::Ok();
  }
}

Result<std::string> marshalNoHTMLEscape(const json::Value& value) {
  return json::Serialize(value, json::WriteOptions{.escape_html = false});
}

Result<std::string> serializeJCSString(std::string_view text) {
  std::string out;
  ORVA_RETURN_IF_ERROR(AppendString(out, text));
  return out;
}

Result<std::string> FormatJCSNumber(std::string_view literal) {
  std::string out;
  ORVA_RETURN_IF_ERROR(AppendLiteralNumber(out, json::Value::NumberLiteral(std::string(literal))));
  return out;
}

Result<std::string> FormatJCSDouble(double d) {
  std::string out;
  // With an empty literal the integer branch is skipped, so a nonzero whole double is written from
  // its shortest digits.
  ORVA_RETURN_IF_ERROR(AppendNumber(out, d, {}));
  return out;
}

// On failure the output may already hold part of the document, so a caller must discard it.
Status canonicalizeValue(std::string& out, const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kNull:
      out.append("null");
      return platform::errors::Ok();
    case json::Kind::kBool:
      out.append(value.bool_value() ? "true" : "false");
      return platform::errors::Ok();
    case json::Kind::kNumber:
      if (value.number_literal().empty()) {
        // A non-finite double placed in a tree in code.
        Result<double> d = value.AsDouble();
        // AppendNumber turns NaN and infinity into ErrNaNOrInfinity.
        if (d.ok()) return AppendNumber(out, *d, {});
      }
      // A failed conversion above also ends up here, where it is repeated and its error wrapped
      // with the literal.
      return AppendLiteralNumber(out, value);
    case json::Kind::kString:
      return AppendString(out, value.string_value());
    case json::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const json::Value& e : value.elements()) {
        if (!first) out.push_back(',');
        first = false;
        ORVA_RETURN_IF_ERROR(canonicalizeValue(out, e));
      }
      out.push_back(']');
      return platform::errors::Ok();
    }
    case json::Kind::kObject: {
      const std::vector<json::Member>& members = value.members();
      // Every name is checked before sorting, because UTF16Less gives the right order only for
      // valid UTF-8.
      for (const json::Member& m : members) {
        if (!json::IsValidUTF8(m.name)) return InvalidKey(m.name);
      }
      // Sorting positions leaves the members themselves unmoved. The sort must be stable: the
      // duplicate rule below relies on equal names keeping their document order.
      std::vector<size_t> order(members.size());
      std::iota(order.begin(), order.end(), size_t{0});
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return UTF16Less(members[a].name, members[b].name);
      });
      out.push_back('{');
      // A flag is needed because k == 0 would not do: the entry at position 0 may be a skipped
      // duplicate.
      bool first = true;
      // Members a:1, b:2, a:3 sort to positions 0, 2, 1; position 0 is skipped because position 2
      // has the same name, which gives {"a":3,"b":2}.
      for (size_t k = 0; k < order.size(); ++k) {
        // Equal names are adjacent and in document order; the last one wins.
        if (k + 1 < order.size() && members[order[k]].name == members[order[k + 1]].name) continue;
        const json::Member& m = members[order[k]];
        if (!first) out.push_back(',');
        first = false;
        ORVA_RETURN_IF_ERROR(AppendString(out, m.name));
        out.push_back(':');
        ORVA_RETURN_IF_ERROR(canonicalizeValue(out, m.value));
      }
      out.push_back('}');
      return platform::errors::Ok();
    }
  }
  return platform::errors::Ok();
}

namespace {

// Steps 3 and 4, shared by every entry point.
Result<std::string> ReadAndCanonicalize(std::string_view text) {
  Result<json::Value> tree = json::Parse(text);
  if (!tree.ok()) return tree.error().Wrap("JCS decode failed");
  std::string out;
  Status st = canonicalizeValue(out, *tree);
  if (!st.ok()) return st.error().Wrap("JCS formatting failed");
  return out;
}

}  // namespace

Result<std::string> CanonicalizeJCS(const json::Value& value) {
  // Validation, marshalling and reparsing each have their own error prefix, so the message tells
  // which stage refused the value.
  Status st = validateJCSUnicode(value);
  if (!st.ok()) return st.error().Wrap("JCS pre-marshal Unicode validation failed");
  Result<std::string> text = marshalNoHTMLEscape(value);
  if (!text.ok()) return text.error().Wrap("JCS pre-marshal failed");
  return ReadAndCanonicalize(*text);
}

Result<std::string> CanonicalizeJCS(const std::function<void(json::Writer&)>& write) {
  // There is no tree to walk in this overload, so the finished text goes straight to the parser.
  json::Writer w(json::WriteOptions{.escape_html = false});
  write(w);
  Result<std::string> text = w.Finish();
  if (!text.ok()) return text.error().Wrap("JCS pre-marshal failed");
  return ReadAndCanonicalize(*text);
}

Result<std::string> CanonicalizeJCSText(std::string_view json_text) {
  return ReadAndCanonicalize(json_text);
}

}  // namespace orva::engine::crypto::jcs
