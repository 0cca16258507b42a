/*
 * Stores a JSON tree node in one variant, whose active alternative determines the kind. The
 * factories fill that variant, and integers and finite doubles become text at once, so the As
 * conversions parse the text again instead of reading a stored binary number. Plain read accessors
 * tolerate a wrong kind and hand back false, zero, nullptr or a shared empty object, while the As
 * conversions report an Error. Modifying calls go through mutable_elements or mutable_members,
 * which first discard a value of another kind.
 */
#include "internal/platform/json/value.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"

namespace orva::platform::json {

namespace {

// Accessors that return a reference need something that outlives the call when the kind does not
// match. These shared constants serve that purpose, so callers can iterate without checking the
// kind.
const std::string kEmptyString;
const std::vector<Value> kEmptyElements;
const std::vector<Member> kEmptyMembers;

Error NotNumber(Kind kind) {
  return Error::WithCause(fmt::format("json: expected number, found {}", KindName(kind)), ErrType);
}

Error OutOfRange(std::string_view literal, std::string_view what) {
  return Error::WithCause(fmt::format("json: number {} out of {} range", literal, what),
                          ErrNumberRange);
}

// True when the magnitude of a valid, non-zero number literal is below 1 (used to tell underflow
// from overflow, which from_chars reports alike).
bool IsBelowOne(std::string_view lit) {
  // The position of the first significant digit and the written exponent are added up. For
  // "0.00123e2" the two fraction zeros give -3, the exponent makes it -1, so the value is below 1.
  // For "123e-2" three integer digits give 2, the exponent makes it 0, so it is not.
  size_t i = lit.front() == '-' ? 1 : 0;
  int64_t magnitude = 0;  // decimal exponent of the first significant digit
  bool seen = false;
  bool after_point = false;
  int64_t int_digits = 0;
  int64_t leading_frac_zeros = 0;
  for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
    char c = lit[i];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (!after_point) {
      // A leading zero of the integer part is not counted, but zeros after the first significant
      // digit are, so "100" has three digits.
      if (seen || c != '0') {
        seen = true;
        ++int_digits;
      }
    } else if (!seen) {
      if (c == '0') {
        ++leading_frac_zeros;
      } else {
        seen = true;
      }
    }
  }
  if (!seen) return true;  // zero
  magnitude = int_digits > 0 ? int_digits - 1 : -(leading_frac_zeros + 1);
  if (i < lit.size()) {
    ++i;
    bool negative = false;
    if (lit[i] == '+' || lit[i] == '-') negative = lit[i++] == '-';
    int64_t exp = 0;
    for (; i < lit.size(); ++i) {
      exp = exp * 10 + (lit[i] - '0');
      // Stopping here also keeps exp * 10 within int64_t, however many exponent digits the literal
      // has.
      if (exp > (int64_t{1} << 40)) break;  // far beyond any double; the sign decides
    }
    magnitude += negative ? -exp : exp;
  }
  return magnitude < 0;
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "unknown";
}

Value Value::Bool(bool b) {
  Value v;
  v.rep_ = b;
  return v;
}

Value Value::String(std::string text) {
  Value v;
  v.rep_ = std::move(text);
  return v;
}

Value Value::Int(int64_t n) {
  // The longest int64_t text has 20 characters, sign included, so to_chars cannot run out of room.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return NumberLiteral(std::string(buf, r.ptr));
}

Value Value::Uint(uint64_t n) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return NumberLiteral(std::string(buf, r.ptr));
}

// FormatDouble fails only for NaN and infinities, and then the double itself is kept beside an
// empty literal. A whole number can come out as an integer literal: 100.0 becomes "100", which
// AsInt64 accepts, while 1e21 becomes "1e+21", which it refuses.
Value Value::Double(double d) {
  Value v;
  Result<std::string> text = FormatDouble(d);
  if (text.ok()) {
    v.rep_ = NumberRep{.literal = std::move(text).value()};
  } else {
    v.rep_ = NumberRep{.literal = {}, .finite = false, .nonfinite = d};
  }
  return v;
}

// The text is stored unchecked. A malformed literal shows up later, when an As conversion or
// Writer::Tree tests it.
Value Value::NumberLiteral(std::string literal) {
  Value v;
  v.rep_ = NumberRep{.literal = std::move(literal)};
  return v;
}

Value Value::Array() { return Array(std::vector<Value>()); }

Value Value::Array(std::vector<Value> elements) {
  Value v;
  v.rep_ = std::move(elements);
  return v;
}

Value Value::Object() { return Object(std::vector<Member>()); }

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.rep_ = std::move(members);
  return v;
}

// Elements of an initializer_list are const, so the members are copied here. The vector overload
// can take them by move.
Value Value::Object(std::initializer_list<Member> members) {
  return Object(std::vector<Member>(members));
}

Kind Value::kind() const {
  // The indexes follow the order of the alternatives in Rep, so reordering Rep requires the same
  // change here.
  switch (rep_.index()) {
    case 0:
      return Kind::kNull;
    case 1:
      return Kind::kBool;
    case 2:
      return Kind::kNumber;
    case 3:
      return Kind::kString;
    case 4:
      return Kind::kArray;
    default:
      return Kind::kObject;
  }
}

bool Value::bool_value() const {
  const bool* b = std::get_if<bool>(&rep_);
  return b != nullptr && *b;
}

const std::string& Value::string_value() const {
  const std::string* s = std::get_if<std::string>(&rep_);
  return s != nullptr ? *s : kEmptyString;
}

// The view points into this Value and is good only until the value is modified or destroyed.
std::string_view Value::number_literal() const {
  const NumberRep* n = std::get_if<NumberRep>(&rep_);
  return n != nullptr ? std::string_view(n->literal) : std::string_view();
}

// Looks only at the characters, so "1.0" and "1e2" do not count, and a malformed text such as
// "abc" does. That is why the integer conversions also call IsNumberLiteral.
bool Value::is_integer_literal() const {
  const NumberRep* n = std::get_if<NumberRep>(&rep_);
  return n != nullptr && n->finite && !n->literal.empty() &&
         n->literal.find_first_of(".eE") == std::string::npos;
}

Result<double> Value::AsDouble() const {
  const NumberRep* n = std::get_if<NumberRep>(&rep_);
  if (n == nullptr) return NotNumber(kind());
  if (!n->finite) return n->nonfinite;
  // from_chars alone would accept texts that JSON forbids, such as "01" or "inf", so the grammar
  // is tested first.
  if (!IsNumberLiteral(n->literal)) {
    return Error::WithCause(fmt::format("json: invalid number literal \"{}\"", n->literal),
                            ErrSyntax);
  }
  double d = 0;
  auto r = std::from_chars(n->literal.data(), n->literal.data() + n->literal.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow as out of range too; a literal too small to represent
    // rounds to zero (keeping its sign) and is not an error.
    if (IsBelowOne(n->literal)) return n->literal.front() == '-' ? -0.0 : 0.0;
    // Only overflow is left here: "1e400" fails, while "1e-400" has already returned zero.
    return OutOfRange(n->literal, "double");
  }
  if (r.ec != std::errc() || r.ptr != n->literal.data() + n->literal.size()) {
    return Error::WithCause(fmt::format("json: invalid number literal \"{}\"", n->literal),
                            ErrSyntax);
  }
  return d;
}

// The checks run from kind to shape to range, which decides the error: "1.0" gives ErrType and
// "9223372036854775808" gives ErrNumberRange.
Result<int64_t> Value::AsInt64() const {
  if (!is_number()) return NotNumber(kind());
  if (!is_integer_literal() || !IsNumberLiteral(number_literal())) {
    return Error::WithCause(fmt::format("json: number {} is not an integer", number_literal()),
                            ErrType);
  }
  std::string_view lit = number_literal();
  int64_t out = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  if (r.ec == std::errc::result_out_of_range) return OutOfRange(lit, "int64");
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) {
    return Error::WithCause(fmt::format("json: invalid number literal \"{}\"", lit), ErrSyntax);
  }
  return out;
}

Result<uint64_t> Value::AsUint64() const {
  if (!is_number()) return NotNumber(kind());
  if (!is_integer_literal() || !IsNumberLiteral(number_literal())) {
    return Error::WithCause(fmt::format("json: number {} is not an integer", number_literal()),
                            ErrType);
  }
  std::string_view lit = number_literal();
  // from_chars rejects a minus sign for unsigned types as a syntax problem, so the sign is tested
  // first to report a range error instead.
  if (lit.front() == '-') return OutOfRange(lit, "uint64");
  uint64_t out = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  if (r.ec == std::errc::result_out_of_range) return OutOfRange(lit, "uint64");
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) {
    return Error::WithCause(fmt::format("json: invalid number literal \"{}\"", lit), ErrSyntax);
  }
  return out;
}

const std::vector<Value>& Value::elements() const {
  const auto* a = std::get_if<std::vector<Value>>(&rep_);
  return a != nullptr ? *a : kEmptyElements;
}

const std::vector<Member>& Value::members() const {
  const auto* o = std::get_if<std::vector<Member>>(&rep_);
  return o != nullptr ? *o : kEmptyMembers;
}

// Calling this on an object drops all its members. References obtained earlier from the old
// content are then dangling.
std::vector<Value>& Value::mutable_elements() {
  if (!is_array()) rep_ = std::vector<Value>();
  return std::get<std::vector<Value>>(rep_);
}

std::vector<Member>& Value::mutable_members() {
  if (!is_object()) rep_ = std::vector<Member>();
  return std::get<std::vector<Member>>(rep_);
}

// A string also counts as a scalar here, so its length is not reported.
size_t Value::size() const {
  if (const auto* a = std::get_if<std::vector<Value>>(&rep_)) return a->size();
  if (const auto* o = std::get_if<std::vector<Member>>(&rep_)) return o->size();
  return 0;
}

const Value* Value::Find(std::string_view name) const {
  const auto* o = std::get_if<std::vector<Member>>(&rep_);
  if (o == nullptr) return nullptr;
  // Searching from the back makes the last duplicate win. The returned pointer leads into the
  // member vector, so adding members may invalidate it.
  for (auto it = o->rbegin(); it != o->rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view name) {
  // Casting const away is valid because this overload is only called on a non-const Value.
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(name));
}

Value& Value::Push(Value element) {
  auto& a = mutable_elements();
  a.push_back(std::move(element));
  // The reference lasts until the vector grows again or the value changes kind.
  return a.back();
}

// Each call scans the members, so building a large object this way takes quadratic time, which
// Append avoids. Earlier duplicates of the name stay as they are.
Value& Value::Set(std::string name, Value value) {
  auto& o = mutable_members();
  for (auto it = o.rbegin(); it != o.rend(); ++it) {
    if (it->name == name) {
      it->value = std::move(value);
      return it->value;
    }
  }
  o.push_back(Member{std::move(name), std::move(value)});
  return o.back().value;
}

Value& Value::Append(std::string name, Value value) {
  auto& o = mutable_members();
  o.push_back(Member{std::move(name), std::move(value)});
  return o.back().value;
}

// Numbers compare by their text, so "1" and "1.0" differ. Member order matters too, and a held NaN
// is unequal even to itself.
bool operator==(const Value& a, const Value& b) { return a.rep_ == b.rep_; }

}  // namespace orva::platform::json
