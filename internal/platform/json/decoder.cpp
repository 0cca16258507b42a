/*
 * Converts the members of one parsed JSON object into assignments to C++ variables. Declaring a
 * field only appends a slot holding a name and a typed pointer or callback. Finish() then pairs
 * members with slots, converts each winning member into a deferred commit or queues its callback,
 * runs the callbacks, and runs the commits last. The slots carry state between these steps and
 * afterwards: matching records the winning value there, and conversion and Present() read it.
 */
#include "internal/platform/json/decoder.h"

#include <fmt/format.h>

#include <limits>

#include "internal/platform/strings/ascii.h"

namespace orva::platform::json {

namespace {

// The text names the member, while `kind` travels as the cause, so a caller can test for ErrType
// or ErrNumberRange with errors::Is instead of parsing the message.
Error MemberError(std::string_view member, std::string_view detail, const Error& kind) {
  return Error::WithCause(fmt::format("json: member \"{}\": {}", member, detail), kind);
}

// A commit action, run only when the whole read has succeeded; empty when nothing is assigned.
using Commit = std::function<void()>;

// The As... converters expect null to have been dealt with by Stage(); a null reaching them would
// be reported as a type error.
Result<std::string> AsText(std::string_view member, const Value& v) {
  if (!v.is_string()) return ObjectDecoder::TypeError(member, "string", v);
  return v.string_value();
}

Result<bool> AsBool(std::string_view member, const Value& v) {
  if (!v.is_bool()) return ObjectDecoder::TypeError(member, "boolean", v);
  return v.bool_value();
}

// Reads the literal at 64 bits, then narrows it to Int after a range check. For int, 2147483648 is
// read without error as an int64_t but exceeds the int maximum, so it drops through to the range
// error at the end.
template <typename Int>
Result<Int> AsInteger(std::string_view member, const Value& v) {
  if (!v.is_number()) return ObjectDecoder::TypeError(member, "integer", v);
  // Decided by how the number is written, not by its value: 1.0 and 1e2 are refused although both
  // are whole. Because this precedes the range check, 1e999 is a type error, not a range error.
  if (!v.is_integer_literal()) {
    return MemberError(member, fmt::format("expected integer, found number {}", v.number_literal()),
                       ErrType);
  }
  if constexpr (std::is_signed_v<Int>) {
    Result<int64_t> n = v.AsInt64();
    if (n.ok() && *n >= std::numeric_limits<Int>::min() && *n <= std::numeric_limits<Int>::max()) {
      return static_cast<Int>(*n);
    }
    // Only failures other than range return here. A range failure falls through, so it shares the
    // final message with a number that fitted 64 bits but not Int.
    if (!n.ok() && !errors::Is(n.error(), ErrNumberRange)) {
      return MemberError(member, n.error().message(), ErrSyntax);
    }
  } else {
    Result<uint64_t> n = v.AsUint64();
    if (n.ok() && *n <= std::numeric_limits<Int>::max()) return static_cast<Int>(*n);
    if (!n.ok() && !errors::Is(n.error(), ErrNumberRange)) {
      return MemberError(member, n.error().message(), ErrSyntax);
    }
  }
  return MemberError(member, fmt::format("integer {} out of range", v.number_literal()),
                     ErrNumberRange);
}

Result<double> AsNumber(std::string_view member, const Value& v) {
  // Unlike AsInteger, there is no check on how the number is written, so the literal 2 is accepted
  // and becomes 2.0.
  if (!v.is_number()) return ObjectDecoder::TypeError(member, "number", v);
  Result<double> d = v.AsDouble();
  if (!d.ok()) {
    return MemberError(member, fmt::format("number {} out of range", v.number_literal()),
                       errors::Is(d.error(), ErrNumberRange) ? ErrNumberRange : ErrSyntax);
  }
  return *d;
}

// Converts `v` for `target` and returns the assignment to perform on success.
template <typename T>
Result<Commit> Stage(const std::string& name, T* target, const Value& v);

// Defines two specialisations per scalar type, which differ only on null: a plain target gets an
// empty Commit, an optional gets one that resets it. The closure owns the converted value until it
// runs, and is `mutable` so that the value can be moved out; a commit is therefore good for one
// run.
#define ORVA_JSON_STAGE_SCALAR(Type, Convert)                                                  \
  template <>                                                                                  \
  Result<Commit> Stage(const std::string& name, Type* target, const Value& v) {                \
    if (v.is_null()) return Commit();                                                          \
    auto r = Convert(name, v);                                                                 \
    if (!r.ok()) return r.error();                                                             \
    return Commit([target, x = std::move(r).value()]() mutable { *target = std::move(x); });   \
  }                                                                                            \
  template <>                                                                                  \
  Result<Commit> Stage(const std::string& name, std::optional<Type>* target, const Value& v) { \
    if (v.is_null()) return Commit([target] { target->reset(); });                             \
    auto r = Convert(name, v);                                                                 \
    if (!r.ok()) return r.error();                                                             \
    return Commit([target, x = std::move(r).value()]() mutable { *target = std::move(x); });   \
  }

// These four types have both a plain and an optional Field() overload. int and uint64_t have only
// the plain one and are specialised separately below.
ORVA_JSON_STAGE_SCALAR(std::string, AsText)
ORVA_JSON_STAGE_SCALAR(bool, AsBool)
ORVA_JSON_STAGE_SCALAR(int64_t, AsInteger<int64_t>)
ORVA_JSON_STAGE_SCALAR(double, AsNumber)
#undef ORVA_JSON_STAGE_SCALAR

template <>
Result<Commit> Stage(const std::string& name, int* target, const Value& v) {
  if (v.is_null()) return Commit();
  auto r = AsInteger<int>(name, v);
  if (!r.ok()) return r.error();
  return Commit([target, x = *r] { *target = x; });
}

template <>
Result<Commit> Stage(const std::string& name, uint64_t* target, const Value& v) {
  if (v.is_null()) return Commit();
  auto r = AsInteger<uint64_t>(name, v);
  if (!r.ok()) return r.error();
  return Commit([target, x = *r] { *target = x; });
}

template <>
Result<Commit> Stage(const std::string& name, std::vector<std::string>* target, const Value& v) {
  if (v.is_null()) return Commit();
  if (!v.is_array()) return ObjectDecoder::TypeError(name, "array", v);
  std::vector<std::string> items;
  items.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const Value& e = v.elements()[i];
    if (e.is_null()) {
      // The empty string holds the null's place, so later elements keep their index.
      items.emplace_back();
      continue;
    }
    if (!e.is_string()) {
      // The index becomes part of the member name: for "tags" holding ["a",2] the error names
      // "tags[1]".
      return ObjectDecoder::TypeError(fmt::format("{}[{}]", name, i), "string", e);
    }
    items.push_back(e.string_value());
  }
  // The old contents are replaced, not appended to, so an empty array clears the target.
  return Commit([target, x = std::move(items)]() mutable { *target = std::move(x); });
}

// Has no null check, so null is stored like any other kind. The closure captures `v` by reference
// and assigns only when run, which relies on the commit running while the source object is still
// alive.
template <>
Result<Commit> Stage(const std::string&, Value* target, const Value& v) {
  return Commit([target, &v] { *target = v; });
}

}  // namespace

Error ObjectDecoder::TypeError(std::string_view member, std::string_view want, const Value& found) {
  return MemberError(member, fmt::format("expected {}, found {}", want, KindName(found.kind())),
                     ErrType);
}

ObjectDecoder::ObjectDecoder(const Value& object, DecodeOptions options)
    : object_(object), options_(options) {}

// The name is copied, so the caller's view may end after the call. Slots keep declaration order,
// which decides between several case-insensitive candidates. If a name is declared twice, the
// first slot takes every match.
ObjectDecoder& ObjectDecoder::Add(std::string_view name, Target target) {
  slots_.push_back(Slot{std::string(name), std::move(target)});
  return *this;
}

// The pointer type of `out` selects the variant alternative stored in the slot, and through it the
// Stage() specialisation Finish() calls. A new field type needs all three: overload, alternative
// and specialisation.
ObjectDecoder& ObjectDecoder::Field(std::string_view name, std::string* out) {
  return Add(name, out);
}
ObjectDecoder& ObjectDecoder::Field(std::string_view name, bool* out) { return Add(name, out); }
ObjectDecoder& ObjectDecoder::Field(std::string_view name, int* out) { return Add(name, out); }
ObjectDecoder& ObjectDecoder::Field(std::string_view name, int64_t* out) { return Add(name, out); }
ObjectDecoder& ObjectDecoder::Field(std::string_view name, uint64_t* out) { return Add(name, out); }
ObjectDecoder& ObjectDecoder::Field(std::string_view name, double* out) { return Add(name, out); }
ObjectDecoder& ObjectDecoder::Field(std::string_view name, std::optional<std::string>* out) {
  return Add(name, out);
}
ObjectDecoder& ObjectDecoder::Field(std::string_view name, std::optional<bool>* out) {
  return Add(name, out);
}
ObjectDecoder& ObjectDecoder::Field(std::string_view name, std::optional<int64_t>* out) {
  return Add(name, out);
}
ObjectDecoder& ObjectDecoder::Field(std::string_view name, std::optional<double>* out) {
  return Add(name, out);
}
ObjectDecoder& ObjectDecoder::Field(std::string_view name, std::vector<std::string>* out) {
  return Add(name, out);
}
ObjectDecoder& ObjectDecoder::Field(std::string_view name, Value* out) { return Add(name, out); }
ObjectDecoder& ObjectDecoder::Field(std::string_view name, Callback decode) {
  return Add(name, std::move(decode));
}

// Stops at the first error. Matching covers all members before any is converted, so in strict mode
// {"size":"x","other":1} reports the unknown "other", not the wrong type of "size".
Status ObjectDecoder::Finish() {
  finished_ = true;
  if (!object_.is_object()) {
    return Error::WithCause(
        fmt::format("json: expected object, found {}", KindName(object_.kind())), ErrType);
  }
  // Match every member to a slot: exact name first, then the first ASCII case-insensitive one.
  const std::vector<Member>& members = object_.members();
  // Holds the slot for each member index, or null if undeclared. The pointers refer into slots_,
  // so no field may be added while they are in use.
  std::vector<Slot*> match(members.size(), nullptr);
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string& key = members[i].name;
    for (Slot& s : slots_) {
      if (s.name == key) {
        match[i] = &s;
        break;
      }
    }
    // Runs only if no slot has the exact name. With "ID" and "id" declared in that order, member
    // "id" goes to the second slot, while "Id" goes to the first.
    if (match[i] == nullptr) {
      for (Slot& s : slots_) {
        if (strings::EqualsIgnoreAsciiCase(s.name, key)) {
          match[i] = &s;
          break;
        }
      }
    }
    if (match[i] == nullptr) {
      if (options_.strict) {
        return Error::WithCause(fmt::format("json: unknown member \"{}\"", key), ErrUnknownMember);
      }
      continue;
    }
    // Each later match overwrites the earlier one: for {"Name":"one","name":"two"} the slot "name"
    // ends up pointing at "two".
    match[i]->matched = &members[i].value;
  }

  // Typed fields first (staged, not yet assigned), then callbacks, in document order.
  std::vector<Commit> commits;
  std::vector<const Slot*> callbacks;
  for (size_t i = 0; i < members.size(); ++i) {
    const Slot* s = match[i];
    // Compares addresses, not contents, to find the winner. A superseded member is not even
    // type-checked: {"Size":"x","size":1} decodes as 1.
    if (s == nullptr || s->matched != &members[i].value) continue;  // not the last match
    if (std::holds_alternative<Callback>(s->target)) {
      // A null is dropped here, but `matched` stays set, so Present() still reports the member.
      if (!s->matched->is_null()) callbacks.push_back(s);
      continue;
    }
    Result<Commit> c = std::visit(
        [&](auto target) -> Result<Commit> {
          if constexpr (std::is_pointer_v<decltype(target)>) {
            return Stage(s->name, target, *s->matched);
          } else {
            // Needed only so that the visitor compiles for the Callback alternative; the check
            // above has already diverted callbacks.
            return Commit();
          }
        },
        s->target);
    if (!c.ok()) return c.error();
    // Null on a plain field yields an empty Commit. It must be filtered out, because calling an
    // empty std::function throws.
    if (*c) commits.push_back(std::move(c).value());
  }
  // Commits have not run yet, so a callback that reads a variable bound to a typed field sees its
  // old value.
  for (const Slot* s : callbacks) {
    Status st = std::get<Callback>(s->target)(*s->matched);
    if (!st.ok()) return st;
  }
  for (Commit& c : commits) c();
  return errors::Ok();
}

// Compares with the declared name exactly, not with the spelling in the document. If "name" is
// declared and the object holds "NAME", Present("name") is true and Present("NAME") is false.
bool ObjectDecoder::Present(std::string_view name) const {
  for (const Slot& s : slots_) {
    if (s.name == name) return s.matched != nullptr;
  }
  return false;
}

}  // namespace orva::platform::json
