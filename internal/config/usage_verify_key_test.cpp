#include "internal/config/usage_verify_key.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "internal/platform/encoding/hex.h"

namespace orva::config {
namespace {

// Key 1 of RFC 8032, section 7.1 (TEST 1).
constexpr const char* kRfcPublicHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

std::string PublicKey() { return *platform::encoding::HexDecode(kRfcPublicHex); }

TEST(UsageVerifyKeyTest, ParsesSixtyFourHexCharacters) {
  EXPECT_EQ(*ParseUsageVerifyKey(""), "");
  EXPECT_EQ(*ParseUsageVerifyKey(kRfcPublicHex), PublicKey());
  std::string upper = kRfcPublicHex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(*ParseUsageVerifyKey(upper), PublicKey());

  struct Case {
    std::string text;
    const char* want;
  };
  const Case kCases[] = {
      {std::string(kRfcPublicHex) + "00",
       "invalid length for USAGE_VERIFY_PUBLIC_KEY_HEX: expected 32 bytes (64 hex chars), got 33 "
       "bytes"},
      {std::string(kRfcPublicHex).substr(1), "invalid USAGE_VERIFY_PUBLIC_KEY_HEX: "},
      {" " + std::string(kRfcPublicHex).substr(1), "invalid USAGE_VERIFY_PUBLIC_KEY_HEX: "},
      {std::string(64, 'g'), "invalid USAGE_VERIFY_PUBLIC_KEY_HEX: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto key = ParseUsageVerifyKey(c.text);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message().rfind(c.want, 0), 0u) << key.error().message();
  }
}

}  // namespace
}  // namespace orva::config
