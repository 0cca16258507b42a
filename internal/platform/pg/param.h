// Param: one positional statement parameter ($1, $2, ...).
//
// Text parameters (strings, integers, booleans, times) are copied and sent in text format.
// Param::Null() sends SQL NULL. Byte strings for bytea columns go in binary format with the type
// fixed to bytea, so large blobs travel as they are, without a hex round trip:
//
//   db.Exec("UPDATE t SET blob = $1 WHERE id = $2", {pg::Param::Bytes(blob), id});
//
// Param::Bytes(std::string_view) does NOT copy: the bytes must outlive the statement call (true
// for any argument of the same full expression). Pass an rvalue std::string to hand it over.
//
// Thread-safety: a Param is a plain value.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orva::platform::pg {

// Timestamps travel with microsecond precision, the resolution of PostgreSQL's timestamptz.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

class Param {
 public:
  enum class Kind { kNull, kText, kBytes };

  // SQL NULL.
  static Param Null() { return Param(Kind::kNull); }
  // A byte string sent in binary format as bytea; borrows `bytes` (see above).
  static Param Bytes(std::string_view bytes);
  // A byte string sent in binary format as bytea; owns `bytes`.
  static Param Bytes(std::string&& bytes);
  // An instant, sent as ISO 8601 text in UTC with microseconds ("2025-03-01T12:00:00.000000Z");
  // finer precision is truncated.
  template <typename Duration>
  static Param Time(std::chrono::sys_time<Duration> t) {
    return TimeMicros(std::chrono::floor<std::chrono::microseconds>(t));
  }

  Param(std::string_view text) : kind_(Kind::kText), owned_(text) {}          // NOLINT
  Param(const char* text) : Param(std::string_view(text)) {}                  // NOLINT
  Param(const std::string& text) : kind_(Kind::kText), owned_(text) {}        // NOLINT
  Param(std::string&& text) : kind_(Kind::kText), owned_(std::move(text)) {}  // NOLINT
  Param(bool b) : kind_(Kind::kText), owned_(b ? "true" : "false") {}         // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Param(T n)
      : kind_(Kind::kText), owned_(std::to_string(n)) {}  // NOLINT
  // An absent optional text is NULL.
  Param(const std::optional<std::string>& text)  // NOLINT
      : Param(text ? Param(*text) : Null()) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_null() const { return kind_ == Kind::kNull; }
  // The value's bytes: the text (NUL-terminated) or the byte string; empty for NULL.
  [[nodiscard]] std::string_view data() const { return borrowed_ ? *borrowed_ : owned_; }
  [[nodiscard]] const char* c_str() const { return borrowed_ ? borrowed_->data() : owned_.c_str(); }

 private:
  explicit Param(Kind kind) : kind_(kind) {}
  static Param TimeMicros(Timestamp t);

  Kind kind_;
  std::string owned_;
  std::optional<std::string_view> borrowed_;
};

// Formats an instant as PostgreSQL accepts it for timestamptz input: ISO 8601 in UTC with six
// fraction digits.
[[nodiscard]] std::string FormatTimestamp(Timestamp t);

}  // namespace orva::platform::pg
