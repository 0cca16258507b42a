/*
 * Runs ParseRange, the HTTP date functions and the content type lookups on fixed inputs and
 * compares exact results, with no file or request involved. Range parsing is driven by a table
 * over a single file size, from which the expected offsets follow. The date and type tests also
 * pin platform functions that ServeFile builds its answers on.
 */
#include "internal/dist/file_server.h"

#include <gtest/gtest.h>

#include "internal/platform/http/content_type.h"
#include "internal/platform/http/http_date.h"

namespace orva::dist {
namespace {

TEST(ParseRangeTest, ByteRangeSets) {
  using O = RangeParse::Outcome;
  struct Case {
    const char* header;
    O outcome;
    std::vector<ByteRange> ranges;
  };
  // The file size is 10 throughout. An open end stops at offset 9, so "bytes=2-" gives 9 - 2 + 1 =
  // 8 bytes; a suffix of 30 is cut to 10 and starts at 0.
  const Case cases[] = {
      {"", O::kWhole, {}},
      {"items=0-1", O::kWhole, {}},
      {"bytes=0-0", O::kRanges, {{0, 1}}},
      {"bytes=2-", O::kRanges, {{2, 8}}},
      {"bytes=-3", O::kRanges, {{7, 3}}},
      {"bytes=-30", O::kRanges, {{0, 10}}},
      {"bytes=5-100", O::kRanges, {{5, 5}}},
      {"bytes=0-1, 4-5", O::kRanges, {{0, 2}, {4, 2}}},
      {"bytes=0-1,20-30", O::kRanges, {{0, 2}}},  // the part past the end is dropped
      {"bytes=0-9,0-9", O::kWhole, {}},           // more bytes than the file
      {"bytes=10-", O::kUnsatisfiable, {}},
      {"bytes=-0", O::kUnsatisfiable, {}},
      {"bytes=5-2", O::kUnsatisfiable, {}},
      {"bytes=x-2", O::kUnsatisfiable, {}},
      {"bytes=", O::kUnsatisfiable, {}},
      {"bytes=1", O::kUnsatisfiable, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    RangeParse r = ParseRange(c.header, 10);
    EXPECT_EQ(r.outcome, c.outcome);
    // Checked for the other outcomes too: ranges gathered before a set is given up must be
    // cleared, as for "bytes=0-9,0-9", where 20 bytes exceed 10.
    EXPECT_EQ(r.ranges, c.ranges);
  }
}

TEST(HTTPDateTest, ThreeFormatsOneInstant) {
  const std::time_t want = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(platform::http::FormatHTTPDate(want), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(text);
    auto t = platform::http::ParseHTTPDate(text);
    // A failed ASSERT leaves the test, so the next line never dereferences an empty optional.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, want);
  }
  EXPECT_FALSE(platform::http::ParseHTTPDate("yesterday").has_value());
  EXPECT_FALSE(platform::http::ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing").has_value());
}

TEST(ContentTypeTest, ExtensionThenSniffing) {
  EXPECT_EQ(ContentTypeByExtension("/a/Index.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("release.json"), "application/json");
  EXPECT_EQ(ContentTypeByExtension("SHA256SUMS"), "");
  // The dot belongs to the folder: the name is cut at its last slash before a dot is looked for.
  EXPECT_EQ(ContentTypeByExtension("dir.d/file"), "");
  EXPECT_EQ(platform::http::DetectContentType("  <!doctype html><p>x"), "text/html; charset=utf-8");
  EXPECT_EQ(platform::http::DetectContentType(std::string_view("\x89PNG\r\n\x1a\n....", 12)), "image/png");
  EXPECT_EQ(platform::http::DetectContentType("abc  file.zip\n"), "text/plain; charset=utf-8");
  EXPECT_EQ(platform::http::DetectContentType(std::string_view("\x01\x02\x03", 3)), "application/octet-stream");
}

}  // namespace
}  // namespace orva::dist
