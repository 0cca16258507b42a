// The file check page of the registry (GET /verify) and its script and style sheet, served from
// the same origin: the page's Content-Security-Policy allows scripts and styles from the page's
// own origin only (no inline code, no eval), images from the origin, and fetches to the origin
// (the page posts the chosen file to /v1/verify/container).
//
// assets/verify.html, verify.js and verify.css are compiled in (embed_file.cmake). Everything
// here is immutable static data; safe to use from any thread.
#pragma once

#include <span>
#include <string_view>

#include "internal/handler/landing/header_field.h"

namespace orva::handler::landing {

[[nodiscard]] std::string_view VerifyPageBytes();
[[nodiscard]] std::string_view VerifyScriptBytes();
[[nodiscard]] std::string_view VerifyStyleBytes();

// The Content-Security-Policy of the page.
inline constexpr std::string_view kVerifyPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The headers of the page (HTML, the policy above, nosniff, frame denial, referrer and
// permissions policies, a one-hour cache), of its script and of its style sheet.
[[nodiscard]] std::span<const HeaderField> VerifyPageHeaders();
[[nodiscard]] std::span<const HeaderField> VerifyScriptHeaders();
[[nodiscard]] std::span<const HeaderField> VerifyStyleHeaders();

}  // namespace orva::handler::landing
