/*
 * Keeps the response headers of the file check page, its script and its style sheet as
 * compile-time arrays and hands them out as spans, which stay valid because the arrays are static.
 */
#include "internal/handler/landing/verify_page.h"

#include <array>

namespace orva::handler::landing {
namespace {

// The policy is taken from the header's constant, so the text that the page test inspects is the
// one listed here.
constexpr std::array kPageHeaders = {
    HeaderField{"Content-Type", "text/html; charset=utf-8"},
    HeaderField{"Content-Security-Policy", kVerifyPagePolicy},
    HeaderField{"X-Content-Type-Options", "nosniff"},
    HeaderField{"X-Frame-Options", "DENY"},
    HeaderField{"Referrer-Policy", "strict-origin-when-cross-origin"},
    HeaderField{"Permissions-Policy", "geolocation=(), camera=(), microphone=(), payment=()"},
    HeaderField{"Cache-Control", "public, max-age=3600"},
};
// With nosniff a browser refuses a script or style sheet whose declared type does not fit, so the
// content types here and below must stay correct.
constexpr std::array kScriptHeaders = {
    HeaderField{"Content-Type", "text/javascript; charset=utf-8"},
    HeaderField{"X-Content-Type-Options", "nosniff"},
    HeaderField{"Cache-Control", "public, max-age=3600"},
};
constexpr std::array kStyleHeaders = {
    HeaderField{"Content-Type", "text/css; charset=utf-8"},
    HeaderField{"X-Content-Type-Options", "nosniff"},
    HeaderField{"Cache-Control", "public, max-age=3600"},
};

}  // namespace

std::span<const HeaderField> VerifyPageHeaders() { return kPageHeaders; }
std::span<const HeaderField> VerifyScriptHeaders() { return kScriptHeaders; }
std::span<const HeaderField> VerifyStyleHeaders() { return kStyleHeaders; }

}  // namespace orva::handler::landing
