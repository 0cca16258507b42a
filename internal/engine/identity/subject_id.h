// Subject identifiers: how organizations of the protected ecosystem API are named.
//
// Canonical form: "urn:orva:id:" followed by 64 lower-case hexadecimal digits (32 bytes), 76
// characters in all. ParseSubjectIDURN also accepts surrounding white space, the prefix in any
// letter case and upper-case digits, and returns the canonical form. Elsewhere a subject is
// opaque text compared byte for byte; the parser serves as a gate (an organization whose subject
// does not parse is never active).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/result.h"

namespace orva::engine::identity {

inline constexpr std::string_view kSubjectIDPrefix = "urn:orva:id:";
inline constexpr size_t kSubjectIDHexLength = 64;

// The canonical form of `urn`, or one of the errors
//   "invalid subject ID prefix: expected 'urn:orva:id:'"
//   "invalid subject ID hex length: expected 64 characters, got N"
//   "invalid subject ID hex encoding: <decoder error>"
[[nodiscard]] platform::errors::Result<std::string> ParseSubjectIDURN(std::string_view urn);

}  // namespace orva::engine::identity
