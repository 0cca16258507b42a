// URL path helpers shared by the router, the redirect helper and file-serving handlers.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orva::platform::http {

// The canonical form of a rooted path: repeated slashes collapsed, "." and ".." resolved (".."
// never climbs above "/"), a final "/" kept when the input had one. "" becomes "/".
[[nodiscard]] std::string CleanPath(std::string_view path);

// CleanPath(path) == path, without building the cleaned form: rooted, no empty segment but a
// final one, no "." or ".." segment.
[[nodiscard]] bool IsCleanPath(std::string_view path);

// Percent-decodes `text`; with `plus_as_space` (query strings) "+" becomes " ". nullopt on a
// malformed escape.
[[nodiscard]] std::optional<std::string> PercentDecode(std::string_view text,
                                                       bool plus_as_space = false);

// Percent-encodes what may not appear literally in a URL path ("/" is kept).
[[nodiscard]] std::string EscapePath(std::string_view path);

}  // namespace orva::platform::http
