// PostgreSQL array literals for array parameters ($1::bigint[], $2::text[]): a whole batch
// travels as one parameter of a prepared statement, so the statement stays parameterised
// whatever the batch's size.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orva::repository {

// Integers, in the order given: {1,2,3}.
template <typename T>
[[nodiscard]] std::string FormatIntArray(const std::vector<T>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(values[i]);
  }
  out += '}';
  return out;
}

// Texts, every element quoted with '"' and '\' escaped (a and b"c give {"a","b\"c"}), so that
// no text (braces, commas, white space, the word NULL) changes the array's shape.
[[nodiscard]] inline std::string FormatTextArray(std::span<const std::string_view> texts) {
  std::string out = "{";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : texts[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace orva::repository
