// json::ObjectDecoder: declarative decoding of one JSON object into a record.
//
//   Manifest m;                                 // fields keep their values unless decoded
//   json::ObjectDecoder d(value, {.strict = false});
//   d.Field("asset_name", &m.asset_name)
//    .Field("asset_size", &m.asset_size)
//    .Field("reason_code", &m.reason_code)      // std::optional<std::string>
//    .Field("owner", [&](const json::Value& v) { return DecodeOwner(v, &m.owner); })
//    .Array<Tag>("tags", &m.tags, DecodeTag);
//   ORVA_RETURN_IF_ERROR(d.Finish());
//
// Field() only declares; all the work happens in Finish(), which applies these rules:
//  - Matching: each member of the object is matched to the field declared with exactly its
//    name; failing that, to the first declared field whose name equals it without regard to
//    ASCII letter case ("Asset_Name" matches "asset_name"; non-ASCII letters must match
//    exactly). When several members match one field, the last one in the document wins.
//  - Undeclared members are ignored, or refused with ErrUnknownMember in strict mode
//    ("json: unknown member \"foo\"").
//  - JSON null leaves a field unchanged; for a std::optional field it sets std::nullopt. An
//    absent member leaves any field unchanged (so a freshly made record reads "absent or null"
//    as none).
//  - A member of the wrong JSON type fails the whole read with ErrType
//    ("json: member \"asset_size\": expected integer, found string"). Integer fields accept only
//    an integer literal (no '.', 'e' or 'E') within the field's range; out of range is
//    ErrNumberRange. A double field accepts any number within the double range.
//  - All-or-nothing: typed fields are staged and assigned only when the whole read succeeds.
//    Callback and Array fields run inside Finish (after every typed field has been checked,
//    in document order) and are handed the member's value; they should decode into a local and
//    assign on success. A callback failure fails the read before any typed field is assigned,
//    but assignments made by earlier callbacks stay. Callbacks are not called for null.
//  - A value that is not an object fails with ErrType ("json: expected object, found array").
//
// Thread-safety: a decoder is single-threaded and refers to (does not copy) the Value, which
// must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/platform/errors/result.h"
#include "internal/platform/json/value.h"

namespace orva::platform::json {

struct DecodeOptions {
  // Refuse members that match no declared field.
  bool strict = false;
};

class ObjectDecoder {
 public:
  // Decodes a member's value; must not keep the reference.
  using Callback = std::function<Status(const Value&)>;

  explicit ObjectDecoder(const Value& object, DecodeOptions options = {});
  // The decoder keeps a reference: a temporary (e.g. *json::Parse(text)) would dangle.
  explicit ObjectDecoder(Value&& object, DecodeOptions options = {}) = delete;

  ObjectDecoder& Field(std::string_view name, std::string* out);
  ObjectDecoder& Field(std::string_view name, bool* out);
  ObjectDecoder& Field(std::string_view name, int* out);
  ObjectDecoder& Field(std::string_view name, int64_t* out);
  ObjectDecoder& Field(std::string_view name, uint64_t* out);
  ObjectDecoder& Field(std::string_view name, double* out);
  ObjectDecoder& Field(std::string_view name, std::optional<std::string>* out);
  ObjectDecoder& Field(std::string_view name, std::optional<bool>* out);
  ObjectDecoder& Field(std::string_view name, std::optional<int64_t>* out);
  ObjectDecoder& Field(std::string_view name, std::optional<double>* out);
  // An array of texts; a null element becomes "".
  ObjectDecoder& Field(std::string_view name, std::vector<std::string>* out);
  // The member's value as is, of any kind (null included: it is stored as a null Value).
  ObjectDecoder& Field(std::string_view name, Value* out);
  // Nested values: `decode` receives the member's value (never null).
  ObjectDecoder& Field(std::string_view name, Callback decode);

  // An array whose elements are decoded by `decode_element` into default-constructed Ts
  // (a null element stays default-constructed). `*out` is replaced only when every element
  // decodes. A non-array member fails with ErrType.
  template <typename T>
  ObjectDecoder& Array(
      std::string_view name, std::vector<T>* out,
      std::type_identity_t<std::function<Status(const Value&, T*)>> decode_element) {
    return Field(name,
                 [name = std::string(name), out,
                  decode_element = std::move(decode_element)](const Value& v) -> Status {
                   if (!v.is_array()) return TypeError(name, "array", v);
                   std::vector<T> items(v.elements().size());
                   for (size_t i = 0; i < items.size(); ++i) {
                     if (v.elements()[i].is_null()) continue;
                     Status s = decode_element(v.elements()[i], &items[i]);
                     if (!s.ok()) return s;
                   }
                   *out = std::move(items);
                   return errors::Ok();
                 });
  }

  // Applies the rules above. Call once.
  [[nodiscard]] Status Finish();

  // After Finish: whether a member (null included) matched the field declared as `name`.
  [[nodiscard]] bool Present(std::string_view name) const;

  // The error for a member of the wrong kind: "json: member \"NAME\": expected WANT, found
  // KIND" (wraps ErrType). For callbacks that check kinds themselves.
  [[nodiscard]] static Error TypeError(std::string_view member, std::string_view want,
                                       const Value& found);

 private:
  using Target =
      std::variant<std::string*, bool*, int*, int64_t*, uint64_t*, double*,
                   std::optional<std::string>*, std::optional<bool>*, std::optional<int64_t>*,
                   std::optional<double>*, std::vector<std::string>*, Value*, Callback>;
  struct Slot {
    std::string name;
    Target target;
    const Value* matched = nullptr;  // last matching member's value
  };
  ObjectDecoder& Add(std::string_view name, Target target);

  const Value& object_;
  DecodeOptions options_;
  std::vector<Slot> slots_;
  bool finished_ = false;
};

}  // namespace orva::platform::json
