/*
 * Exercises lower-casing and folded comparison on ASCII, accented letters, an invalid byte, a
 * look-alike letter and texts of unequal length.
 */
#include "internal/dist/text_case.h"

#include <gtest/gtest.h>

namespace orva::dist {
namespace {

TEST(TextCaseTest, LowerAndFoldAreUnicodeAware) {
  EXPECT_EQ(ToLower("ORVA-Player"), "orva-player");
  EXPECT_EQ(ToLower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ -> été
  // The literals are split because a hex escape swallows every hex digit after it, and both B and
  // b are hex digits.
  EXPECT_EQ(ToLower("a\xFF"
                    "B"),
            "a\xFF"
            "b");  // invalid byte kept
  EXPECT_TRUE(EqualFold("Orva-Player", "orva-PLAYER"));
  EXPECT_TRUE(EqualFold("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"));
  EXPECT_FALSE(EqualFold("orva", "orvа"));  // Cyrillic а
  EXPECT_FALSE(EqualFold("orva", "orva-"));
}

}  // namespace
}  // namespace orva::dist
