/*
 * Pins the rendered pages down to their size, texts, accent colours and layout, and the header
 * list down to its order. The kPages table holds what is expected of each program, and most tests
 * loop over it. A change to the template or to a program text therefore usually needs a matching
 * change in that table.
 */
#include "internal/handler/landing/landing_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orva::handler::landing {
namespace {

// The expected texts carry their surrounding markup, which ties each one to its place in the page
// and keeps the heading from also matching inside the title.
struct PageCase {
  Program program;
  // Counted in bytes, so the dash in the title adds three.
  size_t size;
  std::string_view title;
  std::string_view heading;
  std::string_view subtitle;
  std::string_view footer;
  std::string_view accent;
  // Stops just before the alpha value, so that a test can append "0.3)" and count one particular
  // tint.
  std::string_view accent_rgba_prefix;
};

constexpr PageCase kPages[] = {
    {Program::kRegistry, 2976, "<title>OV Registry \xE2\x80\x94 ORVA Ecosystem</title>",
     "<h1>OV Registry</h1>", "<p>Asset & Identity Registry for the ORVA Ecosystem.</p>",
     ">ORVA Platform Trust & Registry Authority<", "#3b82f6", "rgba(59, 130, 246, "},
    {Program::kUsage, 2977, "<title>OV Usage \xE2\x80\x94 ORVA Ecosystem</title>",
     "<h1>OV Usage</h1>", "<p>Usage Analytics & Telemetry Engine for the ORVA Ecosystem.</p>",
     ">ORVA Platform Telemetry & Analytics Engine<", "#06b6d4", "rgba(6, 182, 212, "},
};

// Counts matches that do not overlap. The needle must not be empty, because the search would then
// never move forward.
size_t Count(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

TEST(LandingPageTest, PageHasExactSizeAndProgramTexts) {
  for (const PageCase& c : kPages) {
    SCOPED_TRACE(c.heading);
    const std::string_view page = LandingPage(c.program);
    EXPECT_EQ(page.size(), c.size);
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"));
    EXPECT_TRUE(page.ends_with("</body>\n</html>"));
    EXPECT_EQ(Count(page, c.title), 1u);
    EXPECT_EQ(Count(page, c.heading), 1u);
    EXPECT_EQ(Count(page, c.subtitle), 1u);
    EXPECT_EQ(Count(page, c.footer), 1u);
    // The ampersands of the subtitle and footer have to arrive unescaped.
    EXPECT_EQ(Count(page, "&amp;"), 0u);
    // Card glow 30 %, logo shadow 50 %, badge fill 10 % and border 30 %.
    EXPECT_EQ(Count(page, c.accent_rgba_prefix), 4u);
    // The three alpha counts add up to the four uses above: 2 + 1 + 1.
    EXPECT_EQ(Count(page, std::string(c.accent_rgba_prefix) + "0.3)"), 2u);
    EXPECT_EQ(Count(page, std::string(c.accent_rgba_prefix) + "0.5)"), 1u);
    EXPECT_EQ(Count(page, std::string(c.accent_rgba_prefix) + "0.1)"), 1u);
    // The hexadecimal form belongs in one place, the --accent variable.
    EXPECT_EQ(Count(page, c.accent), 1u);
    // This looks at the first "@" only, which covers the markers ahead of the media query. The
    // ones in the body are covered by the text counts above.
    EXPECT_EQ(page.find('@'), page.find("@media"));  // no marker left unreplaced
  }
}

// Blanks out each program's own texts in a copy of its page and expects the remainders to be
// identical, so a difference outside the listed texts fails here.
TEST(LandingPageTest, PagesDifferOnlyInProgramTexts) {
  std::string registry(LandingPage(Program::kRegistry));
  std::string usage(LandingPage(Program::kUsage));
  for (const PageCase& c : kPages) {
    std::string& page = c.program == Program::kRegistry ? registry : usage;
    for (std::string_view text :
         {c.title, c.heading, c.subtitle, c.footer, c.accent, c.accent_rgba_prefix}) {
      // The search resumes at the replacement itself. It still ends, because every replacement
      // makes the page shorter.
      for (size_t at = page.find(text); at != std::string::npos; at = page.find(text, at)) {
        page.replace(at, text.size(), "#");
      }
    }
  }
  EXPECT_EQ(registry, usage);
}

TEST(LandingPageTest, DocumentFollowsTheHouseLayout) {
  for (const PageCase& c : kPages) {
    SCOPED_TRACE(c.heading);
    const std::string_view page = LandingPage(c.program);
    // A template saved with CRLF line ends would fail here as well as in the size check.
    EXPECT_EQ(page.find('\r'), std::string_view::npos);
    EXPECT_EQ(page.find('\t'), std::string_view::npos);
    // Two spaces per indentation level.
    size_t line_start = 0;
    while (line_start < page.size()) {
      // On an empty line the first character that is not a space is the line feed itself, which
      // gives 0 and passes.
      const size_t spaces = page.find_first_not_of(' ', line_start) - line_start;
      EXPECT_EQ(spaces % 2, 0u) << page.substr(line_start,
                                               page.find('\n', line_start) - line_start);
      const size_t end = page.find('\n', line_start);
      // The last line has no line feed, so the loop normally ends here.
      if (end == std::string_view::npos) break;
      line_start = end + 1;
    }
    EXPECT_NE(page.find("<meta charset=\"UTF-8\">"), std::string_view::npos);
    EXPECT_NE(page.find("content=\"width=device-width, initial-scale=1.0\""),
              std::string_view::npos);
    EXPECT_NE(page.find("<link rel=\"icon\" type=\"image/png\" href=\"/assets/ov-icon.png\">"),
              std::string_view::npos);
    EXPECT_EQ(Count(page, "<style>"), 1u);
    EXPECT_EQ(page.find("http:"), std::string_view::npos);  // nothing from other origins
    EXPECT_EQ(page.find("https:"), std::string_view::npos);
    // Also catches addresses that leave out the scheme and would load from another host.
    EXPECT_EQ(page.find("//"), std::string_view::npos);
    // The card's contents, in order.
    const std::vector<std::string_view> order = {
        "<div class=\"card\">",
        "src=\"/assets/ov-transparent.png\" alt=\"ORVA Logo\" "
        "onerror=\"this.onerror=null;this.src='/assets/ov-icon.png';\">",
        "<span class=\"dot\"></span>Active Operational Node</div>",
        c.heading,
        c.subtitle,
        c.footer,
    };
    size_t previous = 0;
    for (std::string_view item : order) {
      // Each search starts at the top of the page, so it is the first occurrence of each item that
      // has to be in order.
      const size_t at = page.find(item);
      ASSERT_NE(at, std::string_view::npos) << item;
      EXPECT_GE(at, previous) << item;
      previous = at;
    }
    for (std::string_view style :
         {"background: var(--bg);", "--bg: #0b0f19;", "--text: #f8fafc;", "--muted: #94a3b8;",
          "background: rgba(30, 41, 59, 0.7);", "backdrop-filter: blur(12px);",
          "border: 1px solid rgba(255, 255, 255, 0.1);", "border-radius: 16px;", "padding: 40px;",
          "max-width: 640px;", "0 0 80px rgba(", "max-width: 120px;", "background: #10b981;",
          "font-family: system-ui,"}) {
      EXPECT_NE(page.find(style), std::string_view::npos) << style;
    }
  }
}

TEST(LandingPageTest, SameViewOnEveryCall) {
  // Comparing the pointers proves that the same buffer is returned, not merely equal text from a
  // second rendering.
  EXPECT_EQ(LandingPage(Program::kRegistry).data(), LandingPage(Program::kRegistry).data());
  EXPECT_NE(LandingPage(Program::kRegistry), LandingPage(Program::kUsage));
}

TEST(LandingPageTest, HeadersAreTheSecurityAndCacheSet) {
  constexpr HeaderField kWant[] = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy",
       "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src "
       "'self' data:; script-src 'self' 'unsafe-inline'; frame-ancestors 'none';"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "strict-origin-when-cross-origin"},
      {"Permissions-Policy", "geolocation=(), camera=(), microphone=(), payment=()"},
      {"Cache-Control", "public, max-age=3600"},
  };
  const auto headers = LandingPageHeaders();
  // The loop below indexes kWant by the size of the other list, so a length mismatch has to stop
  // the test first.
  ASSERT_EQ(headers.size(), std::size(kWant));
  for (size_t i = 0; i < headers.size(); ++i) {
    EXPECT_EQ(headers[i].name, kWant[i].name);
    EXPECT_EQ(headers[i].value, kWant[i].value);
  }
}

}  // namespace
}  // namespace orva::handler::landing
