#include "internal/platform/strings/unicode_space.h"

#include <gtest/gtest.h>

namespace orva::platform::strings {
namespace {

TEST(TrimUnicodeSpaceTest, TrimsEveryWhiteSpaceCharacterAndNothingElse) {
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xC2\xA0token\xC2\xA0", "token"},                      // U+00A0
      {"\xC2\x85\xE1\x9A\x80x\xE2\x80\x80\xE2\x80\x8A", "x"},  // U+0085 U+1680 .. U+2000 U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"},  // U+2028.. U+3000
      {"a \xC2\xA0 b", "a \xC2\xA0 b"},                                        // inner space stays
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not white space
      {"\xC2", "\xC2"},                    // a lone lead byte
      {"x\xA0", "x\xA0"},                  // a continuation byte alone
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace orva::platform::strings
