// json::Value: a generic JSON tree that keeps every number as its literal text.
//
// A Value is one of six kinds: null, boolean, number, text, array, object. Numbers keep the exact
// characters they were read with ("1.0", "1e2", "12345678901234567890"), so a value can be
// converted on demand as a correctly rounded double (AsDouble), as an exact signed or unsigned
// 64-bit integer (AsInt64/AsUint64, only for integer literals) or written back unchanged. This is
// what the canonicalizer needs, and handlers that want doubles call AsDouble.
//
// Objects keep their members in document order, duplicates included. Lookup with Find returns
// the LAST member of that name ("last one wins", as common decoders do); Set replaces the last
// member of that name in place. Texts are byte strings: the reader always produces valid UTF-8
// (it replaces invalid bytes with U+FFFD), while a tree built in code may hold any bytes; the
// writer then writes each invalid byte as \ufffd.
//
// Ownership and thread-safety: a Value owns its whole subtree and is an ordinary value type
// (copyable, movable). Concurrent reads of one Value are safe; writes need outside locking.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/platform/errors/error.h"
#include "internal/platform/errors/result.h"

namespace orva::platform::json {

using errors::Error;
using errors::Result;
using errors::Status;

// Named errors of the JSON module. Each is returned wrapped with details, e.g.
// "json: number \"1e400\": value out of range"; test with errors::Is.
inline const Error ErrSyntax = Error::New("syntax error");
inline const Error ErrNumberRange = Error::New("value out of range");
inline const Error ErrType = Error::New("wrong type");
inline const Error ErrUnknownMember = Error::New("unknown member");
inline const Error ErrUnsupportedValue = Error::New("unsupported value");

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "boolean", "number", "string", "array", "object" (used in error texts).
[[nodiscard]] std::string_view KindName(Kind kind);

struct Member;

class Value {
 public:
  // A default-constructed Value is null.
  Value() = default;

  // --- Construction -----------------------------------------------------------------------
  [[nodiscard]] static Value Null();
  [[nodiscard]] static Value Bool(bool b);
  [[nodiscard]] static Value String(std::string text);
  [[nodiscard]] static Value Int(int64_t n);
  [[nodiscard]] static Value Uint(uint64_t n);
  // A finite double is kept as its shortest round-trip text (the form the writer uses, e.g.
  // 1.5, 1e+21, 1e-7). NaN and infinities can be held (for callers that must see the writer's
  // refusal) but the writer refuses them with ErrUnsupportedValue and AsDouble returns them.
  [[nodiscard]] static Value Double(double d);
  // A number from its literal text, which must match the JSON number grammar; the writer
  // refuses (ErrSyntax) a literal that does not.
  [[nodiscard]] static Value NumberLiteral(std::string literal);
  // The empty forms are overloads rather than default arguments, which clang would evaluate
  // while Member is still incomplete.
  [[nodiscard]] static Value Array();
  [[nodiscard]] static Value Array(std::vector<Value> elements);
  [[nodiscard]] static Value Object();
  [[nodiscard]] static Value Object(std::vector<Member> members);
  [[nodiscard]] static Value Object(std::initializer_list<Member> members);

  // --- Inspection -------------------------------------------------------------------------
  [[nodiscard]] Kind kind() const;
  [[nodiscard]] bool is_null() const { return kind() == Kind::kNull; }
  [[nodiscard]] bool is_bool() const { return kind() == Kind::kBool; }
  [[nodiscard]] bool is_number() const { return kind() == Kind::kNumber; }
  [[nodiscard]] bool is_string() const { return kind() == Kind::kString; }
  [[nodiscard]] bool is_array() const { return kind() == Kind::kArray; }
  [[nodiscard]] bool is_object() const { return kind() == Kind::kObject; }

  // The boolean; false for any other kind.
  [[nodiscard]] bool bool_value() const;
  // The text; an empty string for any other kind.
  [[nodiscard]] const std::string& string_value() const;
  // The number's literal text; empty for any other kind (and for a non-finite Double).
  [[nodiscard]] std::string_view number_literal() const;
  // True for a number whose literal has no '.', 'e' or 'E'.
  [[nodiscard]] bool is_integer_literal() const;

  // The number as the nearest double (ties to even; literals too small become 0 or -0).
  // ErrType for a non-number; ErrNumberRange when the literal is beyond the double range.
  [[nodiscard]] Result<double> AsDouble() const;
  // The number as an integer: only an integer literal (no fraction, no exponent) within range.
  // ErrType for a non-number or a non-integer literal; ErrNumberRange when out of range.
  [[nodiscard]] Result<int64_t> AsInt64() const;
  [[nodiscard]] Result<uint64_t> AsUint64() const;

  // Array elements / object members; empty for other kinds.
  [[nodiscard]] const std::vector<Value>& elements() const;
  [[nodiscard]] const std::vector<Member>& members() const;
  // Mutable access; converts a value of another kind to an empty array/object first.
  std::vector<Value>& mutable_elements();
  std::vector<Member>& mutable_members();
  // Number of elements or members; 0 for scalars.
  [[nodiscard]] size_t size() const;

  // The value of the last member named exactly `name`, or nullptr (also for non-objects).
  [[nodiscard]] const Value* Find(std::string_view name) const;
  [[nodiscard]] Value* Find(std::string_view name);

  // --- Modification -----------------------------------------------------------------------
  // Appends an element (converting a non-array to an empty array first).
  Value& Push(Value element);
  // Replaces the value of the last member named `name`, or appends a member (converting a
  // non-object to an empty object first). Returns the stored value.
  Value& Set(std::string name, Value value);
  // Appends a member without looking for an existing one (duplicates allowed).
  Value& Append(std::string name, Value value);

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct NumberRep {
    std::string literal;  // empty when `finite` is false
    bool finite = true;
    double nonfinite = 0;  // NaN or +/-infinity when !finite
    friend bool operator==(const NumberRep&, const NumberRep&) = default;
  };
  using Rep = std::variant<std::monostate, bool, NumberRep, std::string, std::vector<Value>,
                           std::vector<Member>>;
  Rep rep_;

  friend class Writer;
};

struct Member {
  std::string name;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined once Member is complete: building a Value needs std::vector<Member>'s destructor.
inline Value Value::Null() { return Value(); }

}  // namespace orva::platform::json
