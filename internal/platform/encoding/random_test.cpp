/*
 * Tests the random source by length, form and lack of repeats, as its output cannot be predicted,
 * and tests the constant-time comparison on fixed pairs.
 */
#include "internal/platform/encoding/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/platform/encoding/constant_time.h"
#include "internal/platform/encoding/hex.h"

namespace orva::platform::encoding {
namespace {

TEST(RandomTest, ReturnsRequestedLengthAndDiffersBetweenCalls) {
  // The set drops duplicates, so it ends with 16 entries only if no two draws were equal. With 32
  // bytes each, a chance repeat is negligible.
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto bytes = RandomBytes(32);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    EXPECT_EQ(bytes->size(), 32u);
    seen.insert(*bytes);
  }
  EXPECT_EQ(seen.size(), 16u);
  auto empty = RandomBytes(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(RandomTest, RandomHexIsLowerCaseOfTwiceTheLength) {
  auto hex = RandomHex(16);
  ASSERT_TRUE(hex.ok());
  EXPECT_EQ(hex->size(), 32u);
  EXPECT_TRUE(IsLowerHex(*hex));
}

TEST(ConstantTimeEqualTest, ComparesContentAndLength) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The last pair gives its lengths explicitly because the strings hold a NUL. They differ only
  // after it, so a comparison that stopped at the NUL would wrongly call them equal.
  constexpr Case kCases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"secret", "secret2", false},
      {"", "x", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << '"' << c.a << "\" vs \"" << c.b << '"');
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace orva::platform::encoding
