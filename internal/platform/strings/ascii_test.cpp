/*
 * Checks that case folding and case-blind comparison touch the letters A to Z and nothing beside
 * them.
 */
#include "internal/platform/strings/ascii.h"

#include <gtest/gtest.h>

namespace orva::platform::strings {
namespace {

TEST(AsciiTest, FoldsTheTwentySixLettersOnly) {
  EXPECT_EQ(AsciiLower("Content-TYPE: X/Y@[`{"), "content-type: x/y@[`{");
  EXPECT_EQ(AsciiLower("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // "ÉTé": É stays
  EXPECT_EQ(AsciiLowerFirst("No such file"), "no such file");
  EXPECT_EQ(AsciiLowerFirst(""), "");
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // '@' and '`', like '[' and '{', sit just outside the letter ranges and differ by 32, as 'A' and
  // 'a' do, so a fold that merely set that bit would wrongly match them.
  const Case cases[] = {
      {"Content-Length", "content-length", true}, {"", "", true},
      {"abc", "abcd", false},                      {"@", "`", false},
      {"[", "{", false},                           {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualsIgnoreAsciiCase(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace orva::platform::strings
