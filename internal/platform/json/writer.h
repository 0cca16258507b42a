// json::Writer: a streaming builder of compact JSON text, and the text-escaping rules.
//
// Output is compact (no whitespace). Texts are escaped as follows: quotation mark and backslash
// with a backslash; \b \f \n \r \t; other control characters below U+0020 as \u00XX (lower-case
// hex); U+2028 and U+2029 as \u2028 and \u2029; every byte that is not part of valid UTF-8 as
// \ufffd; "<", ">" and "&" as \u003c, \u003e, \u0026 unless HTML escaping is switched off;
// everything else (including "/" and U+007F) raw.
//
// Doubles are written in their shortest round-trip form: plain positional notation for
// 1e-6 <= |x| < 1e21 (0.000001, 123.45, 100, -0) and exponent notation otherwise, with the
// exponent's sign and without leading zeros (1e+21, 1e-7, 1.5e+300). NaN and infinities are
// refused: the writer records ErrUnsupportedValue and Finish returns it.
//
// Usage, a record in declared member order:
//
//   json::Writer w;                                  // HTML escaping on (the servers' default)
//   w.BeginObject();
//   w.Member("asset_name", m.asset_name).Member("asset_size", m.asset_size);
//   if (m.usage_opt_in) w.Member("usage_opt_in", true);
//   w.Key("tags").SortedObject(tags_map);           // map-built objects: sorted key order
//   w.EndObject();
//   ORVA_ASSIGN_OR_RETURN(std::string body, w.FinishDocument());  // adds the line feed
//
// Commas and colons are inserted automatically. Structural misuse (a value where a key is
// expected, unbalanced End calls) is a programming error: it is recorded as ErrSyntax and
// reported by Finish. The first error is kept; later calls are then ignored.
//
// Thread-safety: a Writer is single-threaded. The free functions are pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/platform/errors/result.h"
#include "internal/platform/json/value.h"

namespace orva::platform::json {

struct WriteOptions {
  // Write "<", ">" and "&" as \u003c, \u003e, \u0026. The servers' documents keep this on;
  // canonical forms and the fixed-member signing texts switch it off.
  bool escape_html = true;
};

class Writer {
 public:
  explicit Writer(WriteOptions options = {}) : options_(options) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The next member's name (inside an object only).
  Writer& Key(std::string_view name);

  Writer& String(std::string_view text);
  Writer& Int(int64_t n);
  Writer& Uint(uint64_t n);
  Writer& Double(double d);
  Writer& Bool(bool b);
  Writer& Null();
  // Pre-encoded JSON inserted verbatim as one value; the caller vouches that it is one valid
  // JSON value (use json::Parse first when it comes from outside).
  Writer& Raw(std::string_view json_text);
  // A whole generic tree. Members are written in the tree's order (duplicates included).
  Writer& Tree(const Value& value);

  // Key(name) followed by the value written by the overload matching T: text-like -> String,
  // bool -> Bool, signed integers -> Int, unsigned -> Uint, floating -> Double, Value -> Tree.
  template <typename T>
  Writer& Member(std::string_view name, const T& value) {
    Key(name);
    return Scalar(value);
  }

  // An object built from a map, members in sorted key order (std::map iterates keys in byte
  // order, which is the order meant). Values are written as by Member.
  template <typename V, typename Cmp>
  Writer& SortedObject(const std::map<std::string, V, Cmp>& map) {
    static_assert(std::is_same_v<Cmp, std::less<std::string>> || std::is_same_v<Cmp, std::less<>>,
                  "SortedObject needs a map ordered by byte order of its keys");
    BeginObject();
    for (const auto& [k, v] : map) Member(k, v);
    return EndObject();
  }

  // The first error, or Ok.
  [[nodiscard]] Status status() const;
  // The text written so far (complete or not); for inspection in tests.
  [[nodiscard]] const std::string& buffer() const { return out_; }

  // The compact text of the one complete value written, or the first error (ErrSyntax when the
  // value is incomplete or missing). The writer is left empty.
  [[nodiscard]] Result<std::string> Finish();
  // As Finish, followed by one line feed: "one compact document followed by a line feed".
  [[nodiscard]] Result<std::string> FinishDocument();

 private:
  template <typename T>
  Writer& Scalar(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return String(std::string_view(value));
    } else if constexpr (std::is_same_v<T, bool>) {
      return Bool(value);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      return Int(static_cast<int64_t>(value));
    } else if constexpr (std::is_integral_v<T>) {
      return Uint(static_cast<uint64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
      return Double(static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, Value>) {
      return Tree(value);
    } else {
      static_assert(sizeof(T) == 0, "json::Writer::Member: unsupported value type");
    }
  }

  // Called before every value: emits the separator and checks that a value may appear here.
  bool BeforeValue();
  // Called after every complete value: notes when the top-level value is done.
  void AfterValue() {
    if (stack_.empty()) done_ = true;
  }
  void Fail(Error err);

  struct Frame {
    bool is_object;
    bool empty = true;
    bool want_value = false;  // object only: a Key has been written
  };

  WriteOptions options_;
  std::string out_;
  std::vector<Frame> stack_;
  bool done_ = false;  // a complete top-level value has been written
  std::optional<Error> error_;
};

// The JSON string literal (with its quotes) for `text`, escaped as described above.
[[nodiscard]] std::string Quote(std::string_view text, bool escape_html = true);
// Appends the JSON string literal for `text` to `out`.
void AppendQuoted(std::string& out, std::string_view text, bool escape_html = true);

// The writer's text for a double (shortest round-trip form described above), or
// ErrUnsupportedValue for NaN and infinities.
[[nodiscard]] Result<std::string> FormatDouble(double d);

// The compact text of a whole tree (no trailing line feed).
[[nodiscard]] Result<std::string> Serialize(const Value& value, WriteOptions options = {});

}  // namespace orva::platform::json
