/*
 * Checks the hexadecimal encoder and decoder against each other and against fixed texts, then the
 * lower-case test on its own. Refusals are compared by exact message and by ErrInvalidHex, so the
 * tables also pin which problem is reported first.
 */
#include "internal/platform/encoding/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orva::platform::encoding {
namespace {

using namespace std::string_view_literals;

TEST(HexTest, EncodesEveryByteInLowerCase) {
  std::string all;
  // The counter is an int because an unsigned char would wrap at 255 and the loop would never end.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string hex = HexEncode(all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  // Byte 0x9a starts at character 308, twice its value, and four characters cover it and its
  // successor 0x9b.
  EXPECT_EQ(hex.substr(0x9a * 2, 4), "9a9b");
  EXPECT_EQ(hex.substr(508), "feff");
  EXPECT_TRUE(IsLowerHex(hex));
  auto back = HexDecode(hex);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, all);
}

TEST(HexTest, DecodesEitherLetterCase) {
  struct Case {
    std::string_view text;
    std::string_view bytes;
  };
  // The sv suffix keeps the NUL byte; built from a plain literal, the view would stop at it and be
  // empty.
  constexpr Case kCases[] = {
      {"", ""},
      {"00", "\x00"sv},
      {"DEADbeef", "\xde\xad\xbe\xef"},
      {"aBcD", "\xab\xcd"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = HexDecode(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.bytes);
  }
}

TEST(HexTest, RefusesMalformedText) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // " ab" and "ab\n" have an odd length too, yet the bad character is expected, because characters
  // are checked before length. Only "abc", with valid digits throughout, reaches the length error.
  constexpr Case kCases[] = {
      {"abc", "odd length hexadecimal string"},
      {"abcg", "invalid hexadecimal character 'g' at offset 3"},
      {"0xab", "invalid hexadecimal character 'x' at offset 1"},
      {" ab", "invalid hexadecimal character ' ' at offset 0"},
      {"ab:cd", "invalid hexadecimal character ':' at offset 2"},
      {"ab\n", "invalid hexadecimal character 0x0a at offset 2"},
      {"ab\xff", "invalid hexadecimal character 0xff at offset 2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = HexDecode(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_TRUE(errors::Is(got.error(), ErrInvalidHex));
  }
}

TEST(HexTest, IsLowerHexRefusesUpperCaseAndOthers) {
  EXPECT_TRUE(IsLowerHex("0123456789abcdef"));
  EXPECT_FALSE(IsLowerHex("0123456789ABCDEF"));
  EXPECT_FALSE(IsLowerHex("abg"));
}

}  // namespace
}  // namespace orva::platform::encoding
