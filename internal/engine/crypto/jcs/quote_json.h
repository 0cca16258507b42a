// quoteJSON: the quoting rule of the fixed-member canonical builders (certificate signing
// payload, registry identity form). Those builders write {"name":<quoteJSON(value)>,...} with
// members in ascending name order and no whitespace.
//
// The literal escapes quotation mark and backslash, \b \f \n \r \t, other control characters
// as \u00XX (lower-case hex), U+2028 and U+2029 as \u2028 and \u2029, and each invalid UTF-8
// byte as \ufffd; "<", ">", "&" and "/" stay raw. For texts free of U+2028, U+2029 and invalid
// UTF-8 this equals the canonical (RFC 8785) string form.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace orva::engine::crypto::jcs {

// The JSON string literal (with its quotes) for `text`. Never fails.
[[nodiscard]] std::string quoteJSON(std::string_view text);

}  // namespace orva::engine::crypto::jcs
