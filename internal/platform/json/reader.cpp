#include "internal/platform/json/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "internal/platform/json/scan.h"
#include "internal/platform/json/utf8.h"

namespace orva::platform::json {

namespace {

using scan::IsSpace;
using scan::ScanNumber;

class Parser {
 public:
  // `options` must outlive the parser.
  Parser(std::string_view text, const ParseOptions& options) : s_(text), options_(options) {}

  Result<Value> ParseOne() {
    SkipSpace();
    Value v;
    if (!Charge(sizeof(Value)) || !ParseValue(&v, 0)) return *error_;
    return v;
  }

  size_t pos() const { return pos_; }
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  Error Fail(std::string_view what) const {
    return Error::WithCause(fmt::format("json: syntax error at offset {}: {}", pos_, what),
                            ErrSyntax);
  }

 private:
  bool SetError(std::string_view what) {
    if (!error_) error_ = Fail(what);
    return false;
  }

  // --- Memory count (see reader.h) -------------------------------------------------------
  // What the allocator adds to each block, as counted.
  static constexpr size_t kBlockOverhead = 16;
  static constexpr size_t kMinGrant = 64u << 10;

  // Counts `bytes` more; false (with the error set) past the bound or when refused.
  bool Charge(size_t bytes) {
    used_ += bytes;
    if (used_ <= limit_) [[likely]] return true;
    return ChargeSlow();
  }
  // Past the cheap limit: the bound, or the next grant to ask for.
  bool ChargeSlow() {
    if (options_.max_tree_bytes != 0 && used_ > options_.max_tree_bytes) {
      if (!error_) {
        error_ = Error::WithCause(
            fmt::format("json: document too large to decode: its tree passes {} bytes at offset {}",
                        options_.max_tree_bytes, pos_),
            ErrTooLarge);
      }
      return false;
    }
    if (options_.reserve && used_ > granted_) {
      size_t step = std::max(used_ - granted_, kMinGrant);
      if (options_.max_tree_bytes != 0) {
        step = std::min(step, options_.max_tree_bytes - granted_);
      }
      if (!options_.reserve(step)) {
        if (!error_) {
          error_ = Error::WithCause(
              fmt::format("json: no memory to decode the document at offset {}", pos_),
              ErrNoMemory);
        }
        return false;
      }
      granted_ += step;
    }
    limit_ = options_.reserve ? granted_ : options_.max_tree_bytes;
    if (limit_ == 0) limit_ = SIZE_MAX;
    return true;
  }
  // The heap block of a text, if it left the inline buffer.
  bool ChargeText(const std::string& text) {
    // Texts up to this many bytes live inside the std::string (libstdc++'s inline buffer).
    constexpr size_t kInline = 15;
    return text.capacity() <= kInline || Charge(text.capacity() + 1 + kBlockOverhead);
  }
  // A stack about to take one more entry: what its next block adds when it must grow (the old
  // block is freed as the entries move over, so the count follows the stack's capacity).
  template <typename T>
  bool ChargeStackGrowth(const std::vector<T>& stack) {
    if (stack.size() < stack.capacity()) return true;
    const size_t next = std::max<size_t>(stack.capacity() * 2, kFirstStack);
    return Charge((next - stack.capacity()) * sizeof(T) + kBlockOverhead);
  }

  bool ParseValue(Value* out, int depth) {
    if (pos_ >= s_.size()) return SetError("unexpected end of input");
    switch (s_[pos_]) {
      case '{':
        return ParseObject(out, depth + 1);
      case '[':
        return ParseArray(out, depth + 1);
      case '"': {
        std::string text;
        if (!ParseString(&text) || !ChargeText(text)) return false;
        *out = Value::String(std::move(text));
        return true;
      }
      case 't':
        return ParseWord("true", Value::Bool(true), out);
      case 'f':
        return ParseWord("false", Value::Bool(false), out);
      case 'n':
        return ParseWord("null", Value::Null(), out);
      default: {
        size_t n = ScanNumber(s_, pos_);
        if (n == 0) return SetError("invalid character looking for a value");
        // A literal must not run into further number characters ("01", "1.2.3", "-").
        std::string literal(s_.substr(pos_, n));
        if (!ChargeText(literal)) return false;
        *out = Value::NumberLiteral(std::move(literal));
        pos_ += n;
        return true;
      }
    }
  }

  bool ParseWord(std::string_view word, Value v, Value* out) {
    if (s_.substr(pos_, word.size()) != word) return SetError("invalid literal");
    pos_ += word.size();
    *out = std::move(v);
    return true;
  }

  // Elements and members of the open containers wait on one stack each, so that a finished
  // container is moved into a vector of exactly its size in one allocation.
  static constexpr size_t kFirstStack = 16;

  static Value& Slot(std::vector<Value>& stack, size_t k) { return stack[k]; }
  static Value& Slot(std::vector<Member>& stack, size_t k) { return stack[k].value; }

  // Parses a value into slot k of a stack (appending the slot for elements). A scalar is
  // parsed in place; a container is built aside first, as it pushes onto the stacks itself.
  template <typename T>
  bool ParseInto(std::vector<T>& stack, size_t k, int depth) {
    if constexpr (std::is_same_v<T, Value>) {
      if (!ChargeStackGrowth(stack)) return false;
      stack.emplace_back();
    }
    if (pos_ < s_.size() && (s_[pos_] == '{' || s_[pos_] == '[')) {
      Value v;
      if (!ParseValue(&v, depth)) return false;
      Slot(stack, k) = std::move(v);
      return true;
    }
    return ParseValue(&Slot(stack, k), depth);
  }

  // The finished container's block, counted before TakeFrom allocates it.
  template <typename T>
  bool ChargeTake(const std::vector<T>& stack, size_t base) {
    return Charge((stack.size() - base) * sizeof(T) + kBlockOverhead);
  }

  template <typename T>
  static std::vector<T> TakeFrom(std::vector<T>& stack, size_t base) {
    std::vector<T> out(std::make_move_iterator(stack.begin() + static_cast<ptrdiff_t>(base)),
                       std::make_move_iterator(stack.end()));
    stack.resize(base);
    return out;
  }

  bool ParseArray(Value* out, int depth) {
    if (depth > options_.max_depth) return SetError("nesting too deep");
    ++pos_;  // '['
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      *out = Value::Array();
      return true;
    }
    if (elements_.capacity() == 0) {
      if (!ChargeStackGrowth(elements_)) return false;
      elements_.reserve(kFirstStack);
    }
    const size_t base = elements_.size();
    for (;;) {
      SkipSpace();
      if (!ParseInto(elements_, elements_.size(), depth)) return false;
      const scan::Separator sep = scan::ReadSeparator(s_, &pos_, ']');
      if (sep == scan::Separator::kClose) break;
      if (sep == scan::Separator::kEnd) return SetError("unexpected end of input in array");
      if (sep == scan::Separator::kOther)
        return SetError("expected ',' or ']' after array element");
    }
    if (!ChargeTake(elements_, base)) return false;
    *out = Value::Array(TakeFrom(elements_, base));
    return true;
  }

  bool ParseObject(Value* out, int depth) {
    if (depth > options_.max_depth) return SetError("nesting too deep");
    ++pos_;  // '{'
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      *out = Value::Object();
      return true;
    }
    if (members_.capacity() == 0) {
      if (!ChargeStackGrowth(members_)) return false;
      members_.reserve(kFirstStack);
    }
    const size_t base = members_.size();
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return SetError("expected member name");
      const size_t k = members_.size();
      if (!ChargeStackGrowth(members_)) return false;
      if (!ParseString(&members_.emplace_back().name) || !ChargeText(members_.back().name)) {
        return false;
      }
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return SetError("expected ':' after member name");
      ++pos_;
      SkipSpace();
      if (!ParseInto(members_, k, depth)) return false;
      const scan::Separator sep = scan::ReadSeparator(s_, &pos_, '}');
      if (sep == scan::Separator::kClose) break;
      if (sep == scan::Separator::kEnd) return SetError("unexpected end of input in object");
      if (sep == scan::Separator::kOther)
        return SetError("expected ',' or '}' after object member");
    }
    if (!ChargeTake(members_, base)) return false;
    *out = Value::Object(TakeFrom(members_, base));
    return true;
  }

  bool ParseString(std::string* out) {
    scan::AppendSink sink{out};
    switch (scan::DecodeString(s_, &pos_, sink)) {
      case scan::StringError::kNone:
        return true;
      case scan::StringError::kEnd:
        return SetError("unexpected end of input in string");
      case scan::StringError::kControl:
        return SetError("control character in string");
      case scan::StringError::kEndInEscape:
        return SetError("unexpected end of input in string escape");
      case scan::StringError::kUnicodeEscape:
        return SetError("invalid \\u escape");
      case scan::StringError::kEscape:
        return SetError("invalid escape in string");
    }
    return false;
  }

  std::string_view s_;
  const ParseOptions& options_;
  size_t pos_ = 0;
  std::optional<Error> error_;
  size_t used_ = 0;     // bytes counted so far
  size_t granted_ = 0;  // bytes options_.reserve has granted
  size_t limit_ = 0;    // up to here Charge needs nothing more (0 at first: check the options)
  std::vector<Value> elements_;
  std::vector<Member> members_;
};

}  // namespace

Result<Value> Parse(std::string_view text, ParseOptions options) {
  Parser p(text, options);
  Result<Value> v = p.ParseOne();
  if (!v.ok()) return v;
  p.SkipSpace();
  if (p.pos() != text.size()) return p.Fail("data after the value");
  return v;
}

Result<Value> ParseFirst(std::string_view text, size_t* consumed, ParseOptions options) {
  Parser p(text, options);
  Result<Value> v = p.ParseOne();
  if (!v.ok()) return v;
  // Like a stream decoder, a top-level scalar must be delimited: "123abc" and "truex" are
  // errors, while an object or array ends at its closing bracket ("{}abc" reads {}).
  if (!v->is_object() && !v->is_array() && p.pos() < text.size() && !IsSpace(text[p.pos()])) {
    return p.Fail("invalid character after top-level value");
  }
  if (consumed != nullptr) *consumed = p.pos();
  return v;
}

bool IsNumberLiteral(std::string_view text) {
  return !text.empty() && ScanNumber(text, 0) == text.size();
}

bool IsValidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = DecodeUTF8(text, i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace orva::platform::json
