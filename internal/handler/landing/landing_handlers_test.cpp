/*
 * Runs the landing page handler and the two image functions against fresh responses and compares
 * status, body and headers with the sources they are built from. The page's expected values come
 * from LandingPage and LandingPageHeaders, so these tests check the hand-over, not the page's
 * content.
 */
#include "internal/handler/landing/landing_handlers.h"

#include <gtest/gtest.h>

#include "internal/handler/landing/brand_images.h"
#include "internal/platform/http/request.h"

namespace orva::handler::landing {
namespace {

namespace http = platform::http;

TEST(LandingHandlersTest, PageHandlerIgnoresThePathAndWritesPageAndHeaders) {
  // Each program is asked for two different targets, one with a query string, and must give the
  // same page for both.
  constexpr struct {
    Program program;
    std::string_view target;
  } kCases[] = {
      {Program::kRegistry, "/"},
      {Program::kRegistry, "/v1/info/"},
      {Program::kUsage, "/"},
      {Program::kUsage, "/no/such/route?x=1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    auto request = http::Request::New("GET", c.target);
    ASSERT_TRUE(request.ok());
    http::Response response;
    LandingPageHandler(c.program)(*request, response);
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.body(), LandingPage(c.program));
    // Equal counts together with the lookup of each expected header rule out extra headers. ASSERT
    // stops the test here if the counts differ.
    ASSERT_EQ(response.headers().fields().size(), LandingPageHeaders().size());
    for (const HeaderField& header : LandingPageHeaders()) {
      EXPECT_EQ(response.Header(header.name), header.value) << header.name;
    }
  }
}

TEST(LandingHandlersTest, ImagesAreWrittenUnchangedWithPngHeadersOnly) {
  constexpr struct {
    void (*serve)(http::Response&);
    std::string_view (*bytes)();
  } kCases[] = {{ServeFaviconBytes, FaviconBytes}, {ServeLogoBytes, LogoBytes}};
  for (const auto& c : kCases) {
    http::Response response;
    c.serve(response);
    EXPECT_EQ(response.status(), 200);
    // A plain boolean check, so a failure does not dump the PNG bytes into the log.
    EXPECT_TRUE(response.body() == c.bytes());
    EXPECT_EQ(response.Header("Content-Type"), "image/png");
    EXPECT_EQ(response.Header("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(response.headers().fields().size(), 2u);  // no security headers on images
  }
}

}  // namespace
}  // namespace orva::handler::landing
