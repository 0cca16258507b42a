// Landing page: the small self-contained HTML page the registry and the usage service show to
// a browser on "/" and on every GET path no other route names.
//
// Both programs share one document; they differ in the title, heading, subtitle and footer
// texts and in the accent colour. The pages are fixed bytes that do not depend on the request:
// each is rendered once, on first use (thread-safe), and then shared read-only by all request
// threads. The returned views stay valid for the life of the process.
#pragma once

#include <span>
#include <string_view>

#include "internal/handler/landing/header_field.h"

namespace orva::handler::landing {

// The program whose page is wanted.
enum class Program {
  kRegistry,  // "OV Registry", accent #3b82f6; 2,976 bytes.
  kUsage,     // "OV Usage", accent #06b6d4; 2,977 bytes.
};

// The page of `program`: UTF-8 HTML, line feeds only, no line feed after "</html>".
[[nodiscard]] std::string_view LandingPage(Program program);

// The headers to send with the page, in order: HTML content type, a restrictive
// Content-Security-Policy, nosniff, frame denial, referrer and permissions policies, and a
// one-hour public cache. Status 200, body the page in one write.
[[nodiscard]] std::span<const HeaderField> LandingPageHeaders();

}  // namespace orva::handler::landing
