/*
 * Produces JSON text in two layers: free functions lay out doubles and quote strings, and Writer
 * joins the pieces while tracking commas, keys and nesting. Value calls pass through BeforeValue,
 * which checks the position and writes a comma or uses up the pending key, and AfterValue runs
 * once a value is complete. Open containers sit on stack_ until their End call. The first failure
 * stays in error_ and turns later writing calls into no-ops, so callers can chain calls and check
 * once in Finish, which also resets the writer.
 */
#include "internal/platform/json/writer.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "internal/platform/json/reader.h"
#include "internal/platform/json/utf8.h"

namespace orva::platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Per byte: kAlways when it ends a run of bytes copied as they are (controls, '"', '\\' and
// every byte of a multi-byte sequence, which is checked on its own), kHTML when it does so
// only with HTML escaping on.
constexpr uint8_t kAlways = 1;
// The two flags are separate bits, so AppendQuoted can test for both with a single mask.
constexpr uint8_t kHTML = 2;
// Built at compile time and indexed by the unsigned byte. Zero entries are copied as they are,
// which includes 0x7F.
constexpr auto kStop = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = kAlways;
  for (int b = 0x80; b < 0x100; ++b) t[b] = kAlways;
  t['"'] = t['\\'] = kAlways;
  t['<'] = t['>'] = t['&'] = kHTML;
  return t;
}();

void AppendU00(std::string& out, unsigned char c) {
  out.append("\\u00");
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

ShortestDecimal ShortestDigits(double d) {
  ShortestDecimal dec;
  d = std::fabs(d);
  // The parsing below relies on an 'e' in the text, which to_chars does not write for infinities.
  // Non-finite input therefore leaves here as "0", and FormatDouble refuses it before calling.
  if (d == 0 || !std::isfinite(d)) {
    dec.digits.assign(1, '0');
    return dec;
  }
  // Scientific to_chars without precision is the shortest round-trip form (nearest to the exact
  // value among the shortest): "d.ddde+XX".
  char buf[64];
  // For 1234.5 this writes "1.2345e+03". Dropping the point leaves the digits "12345", and the
  // part after 'e' gives the exponent 3.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  size_t e = s.find('e');
  char digits[32];
  size_t n = 0;
  for (size_t i = 0; i < e && n < sizeof digits; ++i) {
    if (s[i] != '.') digits[n++] = s[i];
  }
  dec.digits.assign(digits, n);
  int exp = 0;
  const char* p = s.data() + e + 1;
  // from_chars accepts a minus sign but not a plus sign, so the plus has to be skipped.
  if (*p == '+') ++p;
  std::from_chars(p, s.data() + s.size(), exp);
  dec.exponent = exp;
  return dec;
}

// The exponent decides where the point falls. With digits "12345", exponent 6 pads to "1234500",
// exponent 2 splits to "123.45", and exponent -3 gives "0.0012345".
void AppendPlain(std::string& out, const ShortestDecimal& dec) {
  const int k = static_cast<int>(dec.digits.size());
  const int e = dec.exponent;
  if (e >= k - 1) {
    out.append(dec.digits);
    out.append(static_cast<size_t>(e - (k - 1)), '0');
  } else if (e >= 0) {
    out.append(dec.digits, 0, static_cast<size_t>(e + 1));
    out.push_back('.');
    out.append(dec.digits, static_cast<size_t>(e + 1));
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-e - 1), '0');
    out.append(dec.digits);
  }
}

// Needs at least one digit. The exponent's sign is always written, and its magnitude is printed
// separately, so no padding zeros appear.
void AppendExponent(std::string& out, const ShortestDecimal& dec) {
  out.push_back(dec.digits[0]);
  if (dec.digits.size() > 1) {
    out.push_back('.');
    out.append(dec.digits, 1);
  }
  out.push_back('e');
  out.push_back(dec.exponent < 0 ? '-' : '+');
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, dec.exponent < 0 ? -dec.exponent : dec.exponent);
  out.append(buf, r.ptr);
}

Result<std::string> FormatDouble(double d) {
  if (!std::isfinite(d)) {
    return Error::WithCause(fmt::format("json: unsupported value: {}", d), ErrUnsupportedValue);
  }
  std::string out;
  // ShortestDigits ignores the sign, so it is written first. signbit also catches negative zero,
  // which becomes "-0".
  if (std::signbit(d)) out.push_back('-');
  const double a = std::fabs(d);
  ShortestDecimal dec = ShortestDigits(d);
  // Zero is excluded because it would pass the lower bound test. The limits are those of
  // JavaScript number formatting: 1e-6 is still plain and 1e21 is the first large value in
  // exponent form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    AppendExponent(out, dec);
  } else {
    AppendPlain(out, dec);
  }
  return out;
}

void AppendQuoted(std::string& out, std::string_view text, bool escape_html) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const uint8_t stop = escape_html ? (kAlways | kHTML) : kAlways;
  size_t i = 0;
  while (i < text.size()) {
    // Copy the run of bytes that need no escaping in one go.
    size_t run = i;
    while (run < text.size() && (kStop[static_cast<unsigned char>(text[run])] & stop) == 0) ++run;
    if (run != i) {
      out.append(text.data() + i, run - i);
      i = run;
      if (i == text.size()) break;
    }
    // The byte at i is now one that kStop marks under the current mask, so it needs an escape or a
    // UTF-8 check.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '<':
        case '>':
        case '&':
          if (escape_html) {
            AppendU00(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
          break;
        default:
          if (c < 0x20) {
            AppendU00(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = DecodeUTF8(text, i, &cp);
    if (len == 0) {
      out.append("\\ufffd");
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // These two line separators are legal in JSON strings but ended a line in older JavaScript
      // source, so they are escaped whatever escape_html says.
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
}

std::string Quote(std::string_view text, bool escape_html) {
  std::string out;
  AppendQuoted(out, text, escape_html);
  return out;
}

void Writer::Fail(Error err) {
  // The first error is kept because later ones are often just its consequences.
  if (!error_) error_ = std::move(err);
}

// Returns false when nothing may be written, and callers must then leave out_ and stack_ alone.
bool Writer::BeforeValue() {
  if (error_) return false;
  if (stack_.empty()) {
    // After a complete top-level value, another is refused until Finish clears done_.
    if (done_) {
      Fail(Error::WithCause("json: writer: more than one top-level value", ErrSyntax));
      return false;
    }
    return true;
  }
  Frame& f = stack_.back();
  if (f.is_object) {
    if (!f.want_value) {
      Fail(Error::WithCause("json: writer: object value without a key", ErrSyntax));
      return false;
    }
    // Key has already written the comma and the colon, so the value only uses up the pending key.
    f.want_value = false;
    return true;
  }
  if (!f.empty) out_.push_back(',');
  f.empty = false;
  return true;
}

Writer& Writer::BeginObject() {
  if (!BeforeValue()) return *this;
  out_.push_back('{');
  // The new frame is pushed after BeforeValue has handled the comma of the enclosing level.
  // AfterValue waits until EndObject, when the object is complete.
  stack_.push_back(Frame{.is_object = true});
  return *this;
}

Writer& Writer::EndObject() {
  if (error_) return *this;
  // The want_value test refuses to close an object right after a key, which would leave that key
  // without a value.
  if (stack_.empty() || !stack_.back().is_object || stack_.back().want_value) {
    Fail(Error::WithCause("json: writer: unbalanced EndObject", ErrSyntax));
    return *this;
  }
  // The frame is popped first so that AfterValue runs with the enclosing level on top.
  stack_.pop_back();
  out_.push_back('}');
  AfterValue();
  return *this;
}

Writer& Writer::BeginArray() {
  if (!BeforeValue()) return *this;
  out_.push_back('[');
  stack_.push_back(Frame{.is_object = false});
  return *this;
}

Writer& Writer::EndArray() {
  if (error_) return *this;
  if (stack_.empty() || stack_.back().is_object) {
    Fail(Error::WithCause("json: writer: unbalanced EndArray", ErrSyntax));
    return *this;
  }
  stack_.pop_back();
  out_.push_back(']');
  AfterValue();
  return *this;
}

// Writes the separating comma for object members, so Key("a").Int(1).Key("b").Int(2) gives
// "a":1,"b":2. Repeated names are not detected.
Writer& Writer::Key(std::string_view name) {
  if (error_) return *this;
  if (stack_.empty() || !stack_.back().is_object || stack_.back().want_value) {
    Fail(Error::WithCause("json: writer: key outside an object", ErrSyntax));
    return *this;
  }
  Frame& f = stack_.back();
  if (!f.empty) out_.push_back(',');
  f.empty = false;
  f.want_value = true;
  AppendQuoted(out_, name, options_.escape_html);
  out_.push_back(':');
  return *this;
}

Writer& Writer::String(std::string_view text) {
  if (!BeforeValue()) return *this;
  AppendQuoted(out_, text, options_.escape_html);
  AfterValue();
  return *this;
}

Writer& Writer::Int(int64_t n) {
  if (!BeforeValue()) return *this;
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  AfterValue();
  return *this;
}

Writer& Writer::Uint(uint64_t n) {
  if (!BeforeValue()) return *this;
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  AfterValue();
  return *this;
}

Writer& Writer::Double(double d) {
  if (error_) return *this;
  // Formatting comes before BeforeValue, so a refused number leaves no stray comma and does not
  // use up a pending key.
  Result<std::string> text = FormatDouble(d);
  if (!text.ok()) {
    Fail(text.error());
    return *this;
  }
  if (!BeforeValue()) return *this;
  out_.append(*text);
  AfterValue();
  return *this;
}

Writer& Writer::Bool(bool b) {
  if (!BeforeValue()) return *this;
  out_.append(b ? "true" : "false");
  AfterValue();
  return *this;
}

Writer& Writer::Null() {
  if (!BeforeValue()) return *this;
  out_.append("null");
  AfterValue();
  return *this;
}

// The text is not parsed, so the caller must pass exactly one complete JSON value or the output
// becomes malformed.
Writer& Writer::Raw(std::string_view json_text) {
  if (!BeforeValue()) return *this;
  out_.append(json_text);
  AfterValue();
  return *this;
}

// Recurses once per nesting level, so stack use grows with the depth of the tree.
Writer& Writer::Tree(const Value& value) {
  if (error_) return *this;
  switch (value.kind()) {
    case Kind::kNull:
      return Null();
    case Kind::kBool:
      return Bool(value.bool_value());
    case Kind::kString:
      return String(value.string_value());
    case Kind::kNumber: {
      const auto& n = std::get<Value::NumberRep>(value.rep_);
      if (!n.finite) {
        Fail(Error::WithCause(fmt::format("json: unsupported value: {}", n.nonfinite),
                              ErrUnsupportedValue));
        return *this;
      }
      if (!IsNumberLiteral(n.literal)) {
        Fail(Error::WithCause(fmt::format("json: invalid number literal \"{}\"", n.literal),
                              ErrSyntax));
        return *this;
      }
      // The literal is written unchanged, so "1.0" stays "1.0" and long integers keep all their
      // digits.
      return Raw(n.literal);
    }
    case Kind::kArray:
      BeginArray();
      // After an error the loop still runs to its end, but each nested call returns at once.
      for (const Value& e : value.elements()) Tree(e);
      return EndArray();
    case Kind::kObject:
      BeginObject();
      // Members go out in stored order, duplicates included.
      for (const json::Member& m : value.members()) {
        Key(m.name);
        Tree(m.value);
      }
      return EndObject();
  }
  return *this;
}

Status Writer::status() const {
  if (error_) return *error_;
  return errors::Ok();
}

Result<std::string> Writer::Finish() {
  // An unclosed container or a writer that received no value counts as incomplete.
  if (!error_ && (!done_ || !stack_.empty())) {
    Fail(Error::WithCause("json: writer: incomplete value", ErrSyntax));
  }
  if (error_) {
    // The error is copied out before the reset destroys it. Clearing the rest lets the writer
    // start a new document.
    Error err = *error_;
    out_.clear();
    stack_.clear();
    done_ = false;
    error_.reset();
    return err;
  }
  std::string out = std::move(out_);
  // A moved-from string has an unspecified value, so it is cleared explicitly. stack_ is already
  // empty on this path.
  out_.clear();
  done_ = false;
  return out;
}

Result<std::string> Writer::FinishDocument() {
  Result<std::string> text = Finish();
  // The newline is added only on success, and an error passes through unchanged.
  if (text.ok()) text->push_back('\n');
  return text;
}

Result<std::string> Serialize(const Value& value, WriteOptions options) {
  Writer w(options);
  w.Tree(value);
  return w.Finish();
}

}  // namespace orva::platform::json
