// HTTP dates ("Date", "Last-Modified", "If-Modified-Since" and friends).
//
// Thread-safety: pure functions.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace orva::platform::http {

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate).
[[nodiscard]] std::string FormatHTTPDate(std::time_t t);
// Accepts that form, the RFC 850 form and the asctime form; nullopt otherwise.
[[nodiscard]] std::optional<std::time_t> ParseHTTPDate(std::string_view text);

}  // namespace orva::platform::http
