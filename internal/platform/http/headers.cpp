/*
 * Keeps the fields in one vector and answers lookups by a linear scan that ignores ASCII case. Add
 * appends without looking, so a name may occur several times; Set brings it down to one entry and
 * Del to none. The views that Get and Values return point into the stored strings, so they must
 * not be used after the fields change.
 */
#include "internal/platform/http/headers.h"

#include <algorithm>

#include "internal/platform/strings/ascii.h"

namespace orva::platform::http {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return strings::EqualsIgnoreAsciiCase(a, b);
}

// An absent field and an empty value both give an empty view; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualsIgnoreCase(k, name)) out.emplace_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

// The first match is overwritten in place, so its position and the stored spelling of its name
// survive; a new name goes to the end.
void Headers::Set(std::string_view name, std::string_view value) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (EqualsIgnoreCase(it->first, name)) {
      it->second.assign(value);
      // Drop later duplicates so exactly one value remains.
      auto rest = std::remove_if(it + 1, fields_.end(),
                                 [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
      // remove_if only moves the kept fields forward; erase cuts off the leftover tail.
      fields_.erase(rest, fields_.end());
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  auto rest = std::remove_if(fields_.begin(), fields_.end(),
                             [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
  fields_.erase(rest, fields_.end());
}

}  // namespace orva::platform::http
