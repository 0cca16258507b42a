// Headers: an ordered multimap of HTTP header fields with case-insensitive names.
//
// Used for both request and response headers. Field order and the spelling of names as first
// added are kept (they are written out as stored). A Headers value owns its strings; it is not
// thread-safe, like any other value type.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orva::platform::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  [[nodiscard]] std::string_view Get(std::string_view name) const;
  // Every value of `name`, in order.
  [[nodiscard]] std::vector<std::string_view> Values(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const;

  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  // Appends another value of `name`.
  void Add(std::string_view name, std::string_view value);
  // Removes every value of `name`.
  void Del(std::string_view name);

  [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }
  [[nodiscard]] bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality, as header names and methods compare.
[[nodiscard]] bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace orva::platform::http
