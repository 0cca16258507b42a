/*
 * Checks that ParseSubjectIDURN maps accepted spellings to one canonical form and refuses others
 * with an exact message. Two table tests cover acceptance and the prefix and length errors, and a
 * third covers the decoder error. All of them build inputs from the shared kHex64, which has
 * letters as well as digits so that case folding shows.
 */
#include "internal/engine/identity/subject_id.h"

#include <gtest/gtest.h>

#include <string>

namespace orva::engine::identity {
namespace {

const std::string kHex64 = std::string(32, 'a') + std::string(32, '7');

TEST(ParseSubjectIDURNTest, AcceptsAndCanonicalizes) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"urn:orva:id:" + kHex64, "urn:orva:id:" + kHex64},
      {"  URN:ORVA:ID:" + std::string(32, 'A') + std::string(32, '7') + "\n",
       "urn:orva:id:" + kHex64},
      // U+00A0 and U+3000 around the text are white space too.
      {"\xC2\xA0urn:Orva:Id:" + kHex64 + "\xE3\x80\x80", "urn:orva:id:" + kHex64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = ParseSubjectIDURN(c.input);
    // The assertion must stop the test here, because the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseSubjectIDURNTest, RefusesWithMessage) {
  const std::string prefix_msg = "invalid subject ID prefix: expected 'urn:orva:id:'";
  struct Case {
    std::string input;
    std::string want;
  };
  // The blank input trims to nothing and fails the size test. The row without the last colon fails
  // at index 11, where 'a' stands in place of ':'.
  const Case cases[] = {
      {"urn:orva:id:" + kHex64.substr(1),
       "invalid subject ID hex length: expected 64 characters, got 63"},
      {"urn:orva:id:" + kHex64 + "a",
       "invalid subject ID hex length: expected 64 characters, got 65"},
      {"urn:orva:id" + kHex64, prefix_msg},
      {"", prefix_msg},
      {"   \t ", prefix_msg},
      {"urn:other:id:" + kHex64, prefix_msg},
      {"urn:orva:id:", "invalid subject ID hex length: expected 64 characters, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = ParseSubjectIDURN(c.input);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(ParseSubjectIDURNTest, NonHexDigitGivesEncodingError) {
  std::string hex = kHex64;
  // Replacing a digit keeps the length at 64, so the input passes the length check and reaches the
  // decoder.
  hex[10] = 'g';
  auto got = ParseSubjectIDURN("urn:orva:id:" + hex);
  ASSERT_FALSE(got.ok());
  // Only the start of the message is compared, since the rest is the decoder's own text.
  EXPECT_EQ(got.error().message().rfind("invalid subject ID hex encoding: ", 0), 0u)
      << got.error().message();
}

}  // namespace
}  // namespace orva::engine::identity
