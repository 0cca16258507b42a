// Letter-case helpers for identifiers and platform names taken from requests and manifests.
//
// Both work on UTF-8 text rune by rune with Unicode case mappings (bytes that are not valid
// UTF-8 are kept as they are and compare only to themselves). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orva::dist {

// The text with every letter in lower case ("ORVA-Player" -> "orva-player", "ÉTÉ" -> "été").
[[nodiscard]] std::string ToLower(std::string_view text);

// True when the texts are equal under simple case folding ("Orva-Player" == "orva-PLAYER").
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);

}  // namespace orva::dist
