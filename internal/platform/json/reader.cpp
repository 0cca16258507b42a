#include "internal/platform/json/reader.h"

#include <fmt/format.h>

#include "internal/platform/json/utf8.h"

namespace orva::platform::json {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the number literal starting at s[i] (0 when there is none).
size_t ScanNumber(std::string_view s, size_t i) {
  const size_t start = i;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return 0;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !IsDigit(s[i])) return 0;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return 0;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i - start;
}

class Parser {
 public:
  Parser(std::string_view text, ParseOptions options) : s_(text), options_(options) {}

  Result<Value> ParseOne() {
    SkipSpace();
    Value v;
    if (!ParseValue(&v, 0)) return *error_;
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

  bool ParseValue(Value* out, int depth) {
    if (pos_ >= s_.size()) return SetError("unexpected end of input");
    switch (s_[pos_]) {
      case '{':
        return ParseObject(out, depth + 1);
      case '[':
        return ParseArray(out, depth + 1);
      case '"': {
        std::string text;
        if (!ParseString(&text)) return false;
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
        *out = Value::NumberLiteral(std::string(s_.substr(pos_, n)));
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

  bool ParseArray(Value* out, int depth) {
    if (depth > options_.max_depth) return SetError("nesting too deep");
    ++pos_;  // '['
    std::vector<Value> elements;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      *out = Value::Array(std::move(elements));
      return true;
    }
    for (;;) {
      SkipSpace();
      Value& e = elements.emplace_back();
      if (!ParseValue(&e, depth)) return false;
      SkipSpace();
      if (pos_ >= s_.size()) return SetError("unexpected end of input in array");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        break;
      }
      return SetError("expected ',' or ']' after array element");
    }
    *out = Value::Array(std::move(elements));
    return true;
  }

  bool ParseObject(Value* out, int depth) {
    if (depth > options_.max_depth) return SetError("nesting too deep");
    ++pos_;  // '{'
    std::vector<Member> members;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      *out = Value::Object(std::move(members));
      return true;
    }
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return SetError("expected member name");
      Member& m = members.emplace_back();
      if (!ParseString(&m.name)) return false;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return SetError("expected ':' after member name");
      ++pos_;
      SkipSpace();
      if (!ParseValue(&m.value, depth)) return false;
      SkipSpace();
      if (pos_ >= s_.size()) return SetError("unexpected end of input in object");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        break;
      }
      return SetError("expected ',' or '}' after object member");
    }
    *out = Value::Object(std::move(members));
    return true;
  }

  bool ReadHex4(uint32_t* out) {
    if (s_.size() - pos_ < 4) return false;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = HexValue(s_[pos_ + k]);
      if (h < 0) return false;
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    pos_ += 4;
    *out = v;
    return true;
  }

  bool ParseString(std::string* out) {
    ++pos_;  // opening quote
    for (;;) {
      // Copy the run of plain bytes in one go.
      size_t run = pos_;
      while (run < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out->append(s_.substr(pos_, run - pos_));
      pos_ = run;
      if (pos_ >= s_.size()) return SetError("unexpected end of input in string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return SetError("control character in string");
      if (c >= 0x80) {
        uint32_t cp = 0;
        size_t len = DecodeUTF8(s_, pos_, &cp);
        if (len == 0) {
          AppendUTF8(*out, 0xFFFD);
          ++pos_;
        } else {
          out->append(s_.substr(pos_, len));
          pos_ += len;
        }
        continue;
      }
      // Backslash escape.
      ++pos_;
      if (pos_ >= s_.size()) return SetError("unexpected end of input in string escape");
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t u = 0;
          if (!ReadHex4(&u)) return SetError("invalid \\u escape");
          if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate joins a following low surrogate escape; alone it is U+FFFD.
            if (s_.substr(pos_, 2) == "\\u") {
              size_t save = pos_;
              pos_ += 2;
              uint32_t lo = 0;
              if (!ReadHex4(&lo)) return SetError("invalid \\u escape");
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                AppendUTF8(*out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                break;
              }
              pos_ = save;  // the second escape is read on its own
            }
            AppendUTF8(*out, 0xFFFD);
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            AppendUTF8(*out, 0xFFFD);
          } else {
            AppendUTF8(*out, u);
          }
          break;
        }
        default:
          --pos_;
          return SetError("invalid escape in string");
      }
    }
  }

  std::string_view s_;
  ParseOptions options_;
  size_t pos_ = 0;
  std::optional<Error> error_;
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
