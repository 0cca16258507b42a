// kCertIDRegex: the form of a certificate identifier as the ecosystem API accepts it in a query —
// exactly 64 characters, each a digit or a lowercase letter a-f (the SHA-256 of the creator's
// signature in lowercase hexadecimal). Upper-case hexadecimal is refused, and the anchors cover
// the whole text, so a trailing line feed does not match.
//
// Compiled once when the program starts; read-only afterwards and safe to share.
#pragma once

#include <regex>
#include <string_view>

namespace orva::domain {

extern const std::regex kCertIDRegex;

// True when the whole of `text` matches kCertIDRegex.
[[nodiscard]] bool IsCertID(std::string_view text);

}  // namespace orva::domain
