/*
 * Builds the two landing pages from one HTML template and supplies the headers that go with them.
 * Render walks the template once and swaps each "@name@" marker for a text from the program's
 * PageTexts. LandingPage does this for both programs on its first call and afterwards returns
 * views into the stored strings. The header list is a compile-time constant and does not depend on
 * the program.
 */
#include "internal/handler/landing/landing_page.h"

#include <array>
#include <string>

namespace orva::handler::landing {
namespace {

// The shared document. "@name@" marks a per-program text; everything else is sent as written.
// The accent appears as a hexadecimal colour and, for the translucent glows and tints, as the
// decimal channels inside rgba().
constexpr std::string_view kTemplate = R"html(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
  <title>@title@</title>
  <link rel="icon" type="image/png" href="/assets/ov-icon.png">
  <style>
    :root {
      --bg: #0b0f19;
      --text: #f8fafc;
      --muted: #94a3b8;
      --accent: @accent@;
    }
    * {
      box-sizing: border-box;
      margin: 0;
      padding: 0;
    }
    body {
      font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
      background: var(--bg);
      color: var(--text);
      min-height: 100vh;
      display: flex;
      align-items: center;
      justify-content: center;
      padding: 24px;
      line-height: 1.5;
    }
    .card {
      width: 100%;
      max-width: 640px;
      padding: 40px;
      text-align: center;
      background: rgba(30, 41, 59, 0.7);
      backdrop-filter: blur(12px);
      -webkit-backdrop-filter: blur(12px);
      border: 1px solid rgba(255, 255, 255, 0.1);
      border-radius: 16px;
      box-shadow: 0 25px 50px -12px rgba(0, 0, 0, 0.5), 0 0 80px rgba(@accent_rgb@, 0.3);
    }
    .logo {
      display: block;
      max-width: 120px;
      height: auto;
      margin: 0 auto 24px;
      filter: drop-shadow(0 4px 12px rgba(@accent_rgb@, 0.5));
    }
    .badge {
      display: inline-flex;
      align-items: center;
      gap: 8px;
      padding: 6px 14px;
      margin-bottom: 20px;
      border-radius: 9999px;
      background: rgba(@accent_rgb@, 0.1);
      border: 1px solid rgba(@accent_rgb@, 0.3);
      color: var(--text);
      font-size: 13px;
      font-weight: 600;
    }
    .dot {
      flex-shrink: 0;
      width: 8px;
      height: 8px;
      border-radius: 50%;
      background: #10b981;
      box-shadow: 0 0 10px #10b981;
    }
    h1 {
      font-size: 36px;
      font-weight: 800;
      line-height: 1.2;
      letter-spacing: -0.025em;
      margin-bottom: 12px;
      background: linear-gradient(135deg, #ffffff, var(--muted));
      -webkit-background-clip: text;
      background-clip: text;
      color: transparent;
    }
    p {
      color: var(--muted);
      font-size: 17px;
      line-height: 1.6;
    }
    .footer {
      margin-top: 32px;
      padding-top: 20px;
      border-top: 1px solid rgba(255, 255, 255, 0.1);
      color: var(--muted);
      font-size: 13px;
    }
    @media (max-width: 480px) {
      .card {
        padding: 28px 20px;
      }
      h1 {
        font-size: 28px;
      }
    }
  </style>
</head>
<body>
  <div class="card">
    <img class="logo" src="/assets/ov-transparent.png" alt="ORVA Logo" onerror="this.onerror=null;this.src='/assets/ov-icon.png';">
    <div class="badge"><span class="dot"></span>Active Operational Node</div>
    <h1>@heading@</h1>
    <p>@subtitle@</p>
    <div class="footer">@footer@</div>
  </div>
</body>
</html>)html";

// One value for each marker of the template. The views point at string literals, so they need no
// owner.
struct PageTexts {
  std::string_view title;
  std::string_view heading;
  std::string_view subtitle;
  std::string_view footer;
  std::string_view accent;      // "#rrggbb"
  // CSS cannot split a hexadecimal colour into rgba() channels, so the accent is written twice and
  // both forms must be changed together. For the registry, 0x3b is 59, 0x82 is 130 and 0xf6 is
  // 246.
  std::string_view accent_rgb;  // the same colour as "r, g, b"
};

constexpr PageTexts kRegistryTexts = {
    .title = "OV Registry \u2014 ORVA Ecosystem",
    .heading = "OV Registry",
    .subtitle = "Asset & Identity Registry for the ORVA Ecosystem.",
    .footer = "ORVA Platform Trust & Registry Authority",
    .accent = "#3b82f6",
    .accent_rgb = "59, 130, 246",
};

constexpr PageTexts kUsageTexts = {
    .title = "OV Usage \u2014 ORVA Ecosystem",
    .heading = "OV Usage",
    .subtitle = "Usage Analytics & Telemetry Engine for the ORVA Ecosystem.",
    .footer = "ORVA Platform Telemetry & Analytics Engine",
    .accent = "#06b6d4",
    .accent_rgb = "6, 182, 212",
};

// The texts go in verbatim: they are fixed above and written unescaped on purpose ("&" in the
// subtitle and footer is valid HTML where it cannot start a character reference).
std::string Render(const PageTexts& texts) {
  // The order of the entries does not matter, since no marker is a prefix of another: "@accent@"
  // and "@accent_rgb@" already differ at the character after "accent". A new marker needs an entry
  // here, or it is sent to the browser as written.
  const std::array<std::pair<std::string_view, std::string_view>, 6> fields = {{
      {"@title@", texts.title},
      {"@heading@", texts.heading},
      {"@subtitle@", texts.subtitle},
      {"@footer@", texts.footer},
      {"@accent@", texts.accent},
      {"@accent_rgb@", texts.accent_rgb},
  }};
  std::string page;
  // The inserted texts come to fewer than 200 bytes for either program, even with the accent
  // channels used four times, so the appends below do not reallocate.
  page.reserve(kTemplate.size() + 256);
  // Only the template is scanned. Inserted values go straight to the output, so an "@" inside one
  // would not be taken for a marker.
  std::string_view rest = kTemplate;
  while (!rest.empty()) {
    const size_t at = rest.find('@');
    // With no "@" left, the count is npos and substr yields the whole tail, after which the loop
    // ends.
    page.append(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at);
    bool replaced = false;
    for (const auto& [marker, value] : fields) {
      if (rest.starts_with(marker)) {
        page.append(value);
        rest.remove_prefix(marker.size());
        replaced = true;
        break;
      }
    }
    if (!replaced) {  // an "@" of the stylesheet itself, such as "@media"
      page.push_back('@');
      // Stepping over the "@" keeps the loop moving; otherwise the next find would stop at the
      // same place forever.
      rest.remove_prefix(1);
    }
  }
  return page;
}

// The page depends on both 'unsafe-inline' entries: the style one admits its <style> block, the
// script one the onerror attribute that swaps in the fallback logo. X-Frame-Options repeats
// frame-ancestors 'none' for browsers that do not know the latter.
constexpr std::array kPageHeaders = {
    HeaderField{"Content-Type", "text/html; charset=utf-8"},
    HeaderField{"Content-Security-Policy",
                "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
                "img-src 'self' data:; script-src 'self' 'unsafe-inline'; "
                "frame-ancestors 'none';"},
    HeaderField{"X-Content-Type-Options", "nosniff"},
    HeaderField{"X-Frame-Options", "DENY"},
    HeaderField{"Referrer-Policy", "strict-origin-when-cross-origin"},
    HeaderField{"Permissions-Policy", "geolocation=(), camera=(), microphone=(), payment=()"},
    HeaderField{"Cache-Control", "public, max-age=3600"},
};

}  // namespace

std::string_view LandingPage(Program program) {
  // Initialisation of a local static runs once even when several threads arrive together; the
  // others wait for it. Both pages are rendered by the first call, whichever program it asks for.
  static const std::string registry = Render(kRegistryTexts);
  static const std::string usage = Render(kUsageTexts);
  // Both operands are lvalues of the same type, so no temporary string is made and the view points
  // into the static one.
  return program == Program::kRegistry ? registry : usage;
}

std::span<const HeaderField> LandingPageHeaders() { return kPageHeaders; }

}  // namespace orva::handler::landing
