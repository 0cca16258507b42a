#include "internal/platform/jcs/jcs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include "internal/platform/json/reader.h"
#include "internal/platform/json/scan.h"
#include "internal/platform/json/utf8.h"

namespace orva::platform::jcs {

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
  if (i == n) return a.size() < b.size();
  const auto x = static_cast<unsigned char>(a[i]);
  const auto y = static_cast<unsigned char>(b[i]);
  const bool x_supp = x >= 0xF0;
  const bool y_supp = y >= 0xF0;
  const bool x_high_bmp = x == 0xEE || x == 0xEF;  // U+E000..U+FFFF
  const bool y_high_bmp = y == 0xEE || y == 0xEF;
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
  if (d == 0) {
    out.push_back('0');
    return platform::errors::Ok();
  }
  const double a = std::fabs(d);
  if (a >= 1e21 || a < 1e-6) {
    AppendNumberExponent(out, d);
    return platform::errors::Ok();
  }
  // 2^63 is exactly representable; the range check is on the double itself.
  constexpr double kTwo63 = 9223372036854775808.0;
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
  return AppendNumber(out, *d, number.number_literal());
}

// The canonical escape of a character that needs one: '"', '\\' or a control character.
void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\b':
      out.append("\\b");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    default:
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

bool NeedsEscape(uint32_t c) { return c < 0x20 || c == '"' || c == '\\'; }

Status AppendString(std::string& out, std::string_view text) {
  if (!json::IsValidUTF8(text)) return ErrInvalidUTF8String;
  out.push_back('"');
  size_t run_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!NeedsEscape(c)) continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    AppendEscape(out, c);
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
  return platform::errors::Ok();
}

// --- Canonical text straight from JSON text ---------------------------------------------------
//
// CanonicalizeText reads the text twice and builds no tree. The first pass checks the grammar
// exactly as the reader does and records, per object, its members sorted into canonical order
// with the duplicates dropped: where each name and each value begins in the text. The second
// pass writes the canonical form, walking the text in document order inside arrays and in that
// recorded order inside objects. Texts and scalars are re-read from the text, so the memory
// beyond the text is 16 bytes per object member and per object (32 for texts beyond 2 GiB), and
// the decoded form of names that hold escapes. Every error the tree path can
// report is found in the first pass, so nothing is written for a text that fails.

// Literals the first pass sends through the full number conversion: with an exponent or long
// enough to leave the double range, so that a range error is found before anything is written.
bool MayFailConversion(std::string_view literal) {
  return literal.size() > 300 || literal.find_first_of("eE") != std::string_view::npos;
}

// The canonical form of the commonest literals, which is the literal itself without trailing
// fraction zeros: up to 15 significant digits (which a double keeps exactly, so the shortest
// round-trip digits are those digits), no exponent, magnitude zero or at least 1e-6. Returns
// false, writing nothing, for any other literal.
bool AppendShortLiteral(std::string& out, std::string_view lit) {
  const size_t n = lit.size();
  size_t i = lit[0] == '-' ? 1 : 0;
  const size_t int_begin = i;
  while (i < n && json::scan::IsDigit(lit[i])) ++i;
  const size_t int_end = i;
  size_t frac_begin = i;
  size_t frac_end = i;
  if (i < n && lit[i] == '.') {
    frac_begin = ++i;
    while (i < n && json::scan::IsDigit(lit[i])) ++i;
    frac_end = i;
  }
  if (i != n) return false;  // exponent
  while (frac_end > frac_begin && lit[frac_end - 1] == '0') --frac_end;
  if (int_end - int_begin == 1 && lit[int_begin] == '0') {
    if (frac_end == frac_begin) {  // zero, either sign
      out.push_back('0');
      return true;
    }
    size_t first = frac_begin;
    while (lit[first] == '0') ++first;
    if (first - frac_begin > 5 || frac_end - first > 15) return false;
  } else if ((int_end - int_begin) + (frac_end - frac_begin) > 15) {
    return false;
  }
  out.append(lit.data(), int_end);  // sign and integer digits
  if (frac_end > frac_begin) out.append(lit.data() + frac_begin - 1, frac_end - frac_begin + 1);
  return true;
}

Status AppendLiteral(std::string& out, std::string_view lit) {
  if (AppendShortLiteral(out, lit)) return platform::errors::Ok();
  double d = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) return AppendNumber(out, d, lit);
  // Underflow and overflow take the tree's conversion and its error text.
  return AppendLiteralNumber(out, json::Value::NumberLiteral(std::string(lit)));
}

// Writes a decoded string in the canonical escaping (see AppendString).
struct CanonicalSink {
  std::string* out;
  void Run(std::string_view bytes) { out->append(bytes); }
  void Raw(std::string_view bytes) { out->append(bytes); }
  void Code(uint32_t cp) {
    if (NeedsEscape(cp)) {
      AppendEscape(*out, static_cast<unsigned char>(cp));
    } else {
      json::AppendUTF8(*out, cp);
    }
  }
};

// Storage that grows by fixed blocks, so that a large index never reallocates (and never holds
// an old and a new copy at once).
template <typename T>
class BlockVector {
 public:
  void push_back(const T& v) {
    if ((size_ >> kShift) == blocks_.size()) blocks_.emplace_back(new T[size_t{1} << kShift]);
    blocks_[size_ >> kShift][size_ & kMask] = v;
    ++size_;
  }
  T& operator[](size_t i) { return blocks_[i >> kShift][i & kMask]; }
  const T& operator[](size_t i) const { return blocks_[i >> kShift][i & kMask]; }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kShift = 12;
  static constexpr size_t kMask = (size_t{1} << kShift) - 1;
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t size_ = 0;
};

// Offsets are 32-bit for texts below 2 GiB and 64-bit beyond (twice the index memory).
template <typename Off>
class TextCanonicalizer {
 public:
  static constexpr size_t kMaxText = std::numeric_limits<Off>::max() >> 1;
  // The streaming entry point hands on the output in pieces of about this size.
  static constexpr size_t kPiece = size_t{1} << 18;

  explicit TextCanonicalizer(std::string_view text) : s_(text) {}

  // The first pass; false when the text fails.
  bool Index() {
    if (s_.size() > kMaxText) return false;
    pos_ = json::scan::SkipSpace(s_, 0);
    if (!IndexValue(0)) return false;
    pos_ = json::scan::SkipSpace(s_, pos_);
    return pos_ == s_.size();
  }

  // The second pass, after a successful Index.
  void Write(std::string& out, const std::function<void(std::string_view)>* write) {
    out_ = &out;
    write_ = write;
    Off next_object = 0;
    WriteValue(json::scan::SkipSpace(s_, 0), next_object);
  }

 private:
  static constexpr Off kDecodedName = Off{1} << (8 * sizeof(Off) - 1);

  struct MemberRef {
    Off name;          // offset of the name's text: in s_, or in names_ (kDecodedName)
    Off name_size;     // its length, with kDecodedName set when it lives in names_
    Off value;         // offset of the value in s_
    Off first_object;  // number of the first object at or after the value (preorder)
  };
  struct ObjectRef {
    Off first_member;  // index of the first member in members_
    Off members;       // members after dropping duplicate names
    Off end;           // offset just past the closing brace
    Off next_object;   // number of the first object after this one's members
  };

  std::string_view Name(const MemberRef& m) const {
    if ((m.name_size & kDecodedName) != 0) {
      return std::string_view(names_).substr(m.name, m.name_size & ~kDecodedName);
    }
    return s_.substr(m.name, m.name_size);
  }

  bool IndexValue(int depth) {
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '{':
        return IndexObject(depth + 1);
      case '[':
        return IndexArray(depth + 1);
      case '"': {
        json::scan::CheckSink check;
        return json::scan::DecodeString(s_, &pos_, check) == json::scan::StringError::kNone;
      }
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default: {
        const size_t n = json::scan::ScanNumber(s_, pos_);
        if (n == 0) return false;
        const std::string_view lit = s_.substr(pos_, n);
        pos_ += n;
        if (MayFailConversion(lit)) {
          std::string scratch;
          return AppendLiteral(scratch, lit).ok();
        }
        return true;
      }
    }
  }

  bool Word(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool IndexArray(int depth) {
    if (depth > json::ParseOptions{}.max_depth) return false;
    pos_ = json::scan::SkipSpace(s_, pos_ + 1);
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      pos_ = json::scan::SkipSpace(s_, pos_);
      if (!IndexValue(depth)) return false;
      const json::scan::Separator sep = json::scan::ReadSeparator(s_, &pos_, ']');
      if (sep == json::scan::Separator::kClose) return true;
      if (sep != json::scan::Separator::kNext) return false;
    }
  }

  bool IndexName(MemberRef* m) {
    const size_t start = pos_;
    json::scan::CheckSink check;
    if (json::scan::DecodeString(s_, &pos_, check) != json::scan::StringError::kNone) {
      return false;
    }
    if (!check.changed) {
      m->name = static_cast<Off>(start + 1);
      m->name_size = static_cast<Off>(pos_ - start - 2);
      return true;
    }
    // Escapes or invalid bytes: the decoded name is kept apart.
    const size_t at = names_.size();
    size_t p = start;
    json::scan::AppendSink append{&names_};
    (void)json::scan::DecodeString(s_, &p, append);
    if (names_.size() > kMaxText) return false;
    m->name = static_cast<Off>(at);
    m->name_size = static_cast<Off>(names_.size() - at) | kDecodedName;
    return true;
  }

  bool IndexObject(int depth) {
    if (depth > json::ParseOptions{}.max_depth) return false;
    const size_t id = objects_.size();
    objects_.push_back(ObjectRef{});
    const size_t base = pending_.size();
    pos_ = json::scan::SkipSpace(s_, pos_ + 1);
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
    } else {
      for (;;) {
        pos_ = json::scan::SkipSpace(s_, pos_);
        if (pos_ >= s_.size() || s_[pos_] != '"') return false;
        MemberRef m;
        if (!IndexName(&m)) return false;
        pos_ = json::scan::SkipSpace(s_, pos_);
        if (pos_ >= s_.size() || s_[pos_] != ':') return false;
        pos_ = json::scan::SkipSpace(s_, pos_ + 1);
        m.value = static_cast<Off>(pos_);
        m.first_object = static_cast<Off>(objects_.size());
        if (!IndexValue(depth)) return false;
        pending_.push_back(m);
        const json::scan::Separator sep = json::scan::ReadSeparator(s_, &pos_, '}');
        if (sep == json::scan::Separator::kClose) break;
        if (sep != json::scan::Separator::kNext) return false;
      }
    }
    ObjectRef o{.first_member = static_cast<Off>(members_.size()),
                .members = 0,
                .end = static_cast<Off>(pos_),
                .next_object = static_cast<Off>(objects_.size())};
    SortMembers(base);
    for (size_t k = base; k < pending_.size(); ++k) {
      // Equal names are adjacent and in document order; the last one wins.
      if (k + 1 < pending_.size() && Name(pending_[k]) == Name(pending_[k + 1])) continue;
      members_.push_back(pending_[k]);
      ++o.members;
    }
    pending_.resize(base);
    objects_[id] = o;
    return true;
  }

  // Stable sort of pending_[base..] by name: most objects arrive sorted or nearly so and are
  // small, which insertion sort serves best.
  void SortMembers(size_t base) {
    const auto less = [this](const MemberRef& a, const MemberRef& b) {
      return UTF16Less(Name(a), Name(b));
    };
    const auto first = pending_.begin() + static_cast<ptrdiff_t>(base);
    if (pending_.size() - base > 32) {
      std::stable_sort(first, pending_.end(), less);
      return;
    }
    for (auto it = first + (first != pending_.end() ? 1 : 0); it < pending_.end(); ++it) {
      if (!less(*it, *(it - 1))) continue;
      const MemberRef m = *it;
      auto hole = it;
      do {
        *hole = *(hole - 1);
        --hole;
      } while (hole != first && less(m, *(hole - 1)));
      *hole = m;
    }
  }

  void MaybeHandOn() {
    if (write_ != nullptr && out_->size() >= kPiece) {
      (*write_)(*out_);
      out_->clear();
    }
  }

  // Writes the value at s_[pos]; `next_object` is the number of the first object at or after
  // pos and is advanced past the value's objects. Returns the offset just past the value.
  size_t WriteValue(size_t pos, Off& next_object) {
    std::string& out = *out_;
    switch (s_[pos]) {
      case '{': {
        const ObjectRef o = objects_[next_object];
        out.push_back('{');
        for (Off k = 0; k < o.members; ++k) {
          const MemberRef m = members_[o.first_member + k];
          if (k != 0) out.push_back(',');
          if ((m.name_size & kDecodedName) != 0) {
            (void)AppendString(out, Name(m));
          } else {
            out.push_back('"');
            out.append(Name(m));
            out.push_back('"');
          }
          out.push_back(':');
          Off inner = m.first_object;
          WriteValue(m.value, inner);
          MaybeHandOn();
        }
        out_->push_back('}');
        next_object = o.next_object;
        return o.end;
      }
      case '[': {
        out.push_back('[');
        pos = json::scan::SkipSpace(s_, pos + 1);
        if (s_[pos] != ']') {
          for (;;) {
            pos = json::scan::SkipSpace(s_, WriteValue(pos, next_object));
            MaybeHandOn();
            if (s_[pos] == ']') break;
            out_->push_back(',');
            pos = json::scan::SkipSpace(s_, pos + 1);
          }
        }
        out_->push_back(']');
        return pos + 1;
      }
      case '"': {
        out.push_back('"');
        CanonicalSink sink{&out};
        (void)json::scan::DecodeString(s_, &pos, sink);
        out.push_back('"');
        return pos;
      }
      case 't':
        out.append("true");
        return pos + 4;
      case 'f':
        out.append("false");
        return pos + 5;
      case 'n':
        out.append("null");
        return pos + 4;
      default: {
        const size_t n = json::scan::ScanNumber(s_, pos);
        (void)AppendLiteral(out, s_.substr(pos, n));
        return pos + n;
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  BlockVector<ObjectRef> objects_;  // by number (preorder of opening braces)
  BlockVector<MemberRef> members_;  // per object, in canonical order
  std::vector<MemberRef> pending_;  // members of the objects still open
  std::string names_;               // decoded names that differ from their text
  std::string* out_ = nullptr;
  const std::function<void(std::string_view)>* write_ = nullptr;
};

template <typename Off>
bool CanonicalizeTextWith(std::string_view text, std::string& out,
                          const std::function<void(std::string_view)>* write) {
  TextCanonicalizer<Off> c(text);
  if (!c.Index()) return false;
  if (write == nullptr) out.reserve(out.size() + text.size());
  c.Write(out, write);
  return true;
}

// Appends the canonical form of `text` to `out` (handing it on to `write` in pieces when that is
// given). False, with nothing written, when the text fails; the tree path then words the error.
bool CanonicalizeText(std::string_view text, std::string& out,
                      const std::function<void(std::string_view)>* write) {
  if (text.size() <= TextCanonicalizer<uint32_t>::kMaxText) {
    return CanonicalizeTextWith<uint32_t>(text, out, write);
  }
  return CanonicalizeTextWith<uint64_t>(text, out, write);
}

}  // namespace

Status ValidateJCSUnicode(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kObject:
      for (const json::Member& m : value.members()) {
        if (!json::IsValidUTF8(m.name)) return InvalidKey(m.name);
        ORVA_RETURN_IF_ERROR(ValidateJCSUnicode(m.value));
      }
      return platform::errors::Ok();
    case json::Kind::kArray:
      for (const json::Value& e : value.elements()) {
        ORVA_RETURN_IF_ERROR(ValidateJCSUnicode(e));
      }
      return platform::errors::Ok();
    case json::Kind::kString:
      if (!json::IsValidUTF8(value.string_value())) return ErrInvalidUTF8String;
      return platform::errors::Ok();
    default:
      return platform::errors::Ok();
  }
}

Result<std::string> MarshalNoHTMLEscape(const json::Value& value) {
  return json::Serialize(value, json::WriteOptions{.escape_html = false});
}

Result<std::string> SerializeJCSString(std::string_view text) {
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
  ORVA_RETURN_IF_ERROR(AppendNumber(out, d, {}));
  return out;
}

Status CanonicalizeValue(std::string& out, const json::Value& value) {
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
        if (d.ok()) return AppendNumber(out, *d, {});
      }
      return AppendLiteralNumber(out, value);
    case json::Kind::kString:
      return AppendString(out, value.string_value());
    case json::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const json::Value& e : value.elements()) {
        if (!first) out.push_back(',');
        first = false;
        ORVA_RETURN_IF_ERROR(CanonicalizeValue(out, e));
      }
      out.push_back(']');
      return platform::errors::Ok();
    }
    case json::Kind::kObject: {
      const std::vector<json::Member>& members = value.members();
      for (const json::Member& m : members) {
        if (!json::IsValidUTF8(m.name)) return InvalidKey(m.name);
      }
      std::vector<size_t> order(members.size());
      std::iota(order.begin(), order.end(), size_t{0});
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return UTF16Less(members[a].name, members[b].name);
      });
      out.push_back('{');
      bool first = true;
      for (size_t k = 0; k < order.size(); ++k) {
        // Equal names are adjacent and in document order; the last one wins.
        if (k + 1 < order.size() && members[order[k]].name == members[order[k + 1]].name) continue;
        const json::Member& m = members[order[k]];
        if (!first) out.push_back(',');
        first = false;
        ORVA_RETURN_IF_ERROR(AppendString(out, m.name));
        out.push_back(':');
        ORVA_RETURN_IF_ERROR(CanonicalizeValue(out, m.value));
      }
      out.push_back('}');
      return platform::errors::Ok();
    }
  }
  return platform::errors::Ok();
}

namespace {

// Steps 3 and 4 on a tree: the reference path, which also words every error.
Result<std::string> ReadAndCanonicalizeTree(std::string_view text) {
  Result<json::Value> tree = json::Parse(text);
  if (!tree.ok()) return tree.error().Wrap("JCS decode failed");
  std::string out;
  Status st = CanonicalizeValue(out, *tree);
  if (!st.ok()) return st.error().Wrap("JCS formatting failed");
  return out;
}

// Steps 3 and 4, shared by every entry point: the text path, and the tree path for the texts
// the text path hands back (every invalid text, and texts beyond its offset range).
Result<std::string> ReadAndCanonicalize(std::string_view text) {
  std::string out;
  if (CanonicalizeText(text, out, nullptr)) return out;
  return ReadAndCanonicalizeTree(text);
}

}  // namespace

Result<std::string> CanonicalizeJCS(const json::Value& value) {
  Status st = ValidateJCSUnicode(value);
  if (!st.ok()) return st.error().Wrap("JCS pre-marshal Unicode validation failed");
  Result<std::string> text = MarshalNoHTMLEscape(value);
  if (!text.ok()) return text.error().Wrap("JCS pre-marshal failed");
  return ReadAndCanonicalize(*text);
}

Result<std::string> CanonicalizeJCS(const std::function<void(json::Writer&)>& write) {
  json::Writer w(json::WriteOptions{.escape_html = false});
  write(w);
  Result<std::string> text = w.Finish();
  if (!text.ok()) return text.error().Wrap("JCS pre-marshal failed");
  return ReadAndCanonicalize(*text);
}

Result<std::string> CanonicalizeJCSText(std::string_view json_text) {
  return ReadAndCanonicalize(json_text);
}

Status CanonicalizeJCSText(std::string_view json_text,
                           const std::function<void(std::string_view)>& write) {
  std::string piece;
  if (CanonicalizeText(json_text, piece, &write)) {
    if (!piece.empty()) write(piece);
    return platform::errors::Ok();
  }
  Result<std::string> out = ReadAndCanonicalizeTree(json_text);
  if (!out.ok()) return out.error();
  write(*out);
  return platform::errors::Ok();
}

}  // namespace orva::platform::jcs
