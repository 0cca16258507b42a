/*
 * Checks the key parser on good and malformed texts, then the loader on combinations of the
 * current and previous variables. Results are compared with the bytes of a published test key, and
 * errors by how their message begins. The loader test sets both variables in the process
 * environment for each case and clears them at the end.
 */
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

// The raw 32 bytes, the form the parser returns. Dereferenced unchecked because the constant is
// valid hexadecimal.
std::string PublicKey() { return *platform::encoding::HexDecode(kRfcPublicHex); }

TEST(UsageVerifyKeyTest, ParsesSixtyFourHexCharacters) {
  EXPECT_EQ(*ParseUsageVerifyKey(""), "");
  EXPECT_EQ(*ParseUsageVerifyKey(kRfcPublicHex), PublicKey());
  std::string upper = kRfcPublicHex;
  // Digits pass through toupper unchanged, so only the letters differ from the constant.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(*ParseUsageVerifyKey(upper), PublicKey());

  struct Case {
    std::string text;
    const char* want;
  };
  // The first text has 66 characters, so it decodes but is a byte too long. The next has 63, an
  // odd count. The third puts a space in front to make 64 again, leaving the space as its one
  // fault. The hexadecimal errors are given up to the colon, so the decoder's own wording stays
  // free.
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
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(key.error().message().rfind(c.want, 0), 0u) << key.error().message();
  }
}

TEST(UsageVerifyKeyTest, LoadsThePreviousKeyBesideTheCurrentOne) {
  // Decodes to 32 bytes of 0xAA, unlike the other key, so the order of two loaded keys can be
  // told. It must outlive kCases, which holds a pointer into it.
  const std::string other_hex(64, 'a');
  struct LoadCase {
    const char* current;   // nullptr: unset
    const char* previous;  // nullptr: unset
    size_t keys;           // or, when error is set, the failure
    const char* error;
  };
  const LoadCase kCases[] = {
      {nullptr, nullptr, 0, nullptr},
      {kRfcPublicHex, nullptr, 1, nullptr},
      {kRfcPublicHex, other_hex.c_str(), 2, nullptr},
      {nullptr, kRfcPublicHex, 1, nullptr},
      {kRfcPublicHex, "abc", 0, "invalid USAGE_VERIFY_PUBLIC_KEY_HEX_PREVIOUS: "},
      {"abc", kRfcPublicHex, 0, "invalid USAGE_VERIFY_PUBLIC_KEY_HEX: "},
  };
  for (const LoadCase& c : kCases) {
    SCOPED_TRACE(std::string(c.current ? c.current : "-") + " / " +
                 (c.previous ? c.previous : "-"));
    // Both variables are set or cleared for every case, so none inherits a value from the one
    // before.
    c.current ? ::setenv(kUsageVerifyKeyVariable, c.current, 1)
              : ::unsetenv(kUsageVerifyKeyVariable);
    c.previous ? ::setenv(kPreviousUsageVerifyKeyVariable, c.previous, 1)
               : ::unsetenv(kPreviousUsageVerifyKeyVariable);
    auto keys = LoadUsageVerifyKeys();
    if (c.error != nullptr) {
      ASSERT_FALSE(keys.ok());
      EXPECT_EQ(keys.error().message().rfind(c.error, 0), 0u) << keys.error().message();
    } else {
      ASSERT_TRUE(keys.ok()) << keys.error().message();
      EXPECT_EQ(keys->size(), c.keys);
      // Every successful case with a current key uses the published one, so finding it in front
      // proves that the current key precedes the previous one.
      if (c.current != nullptr && !keys->empty()) {
        EXPECT_EQ(keys->front(), PublicKey());
      }
    }
  }
  ::unsetenv(kUsageVerifyKeyVariable);
  ::unsetenv(kPreviousUsageVerifyKeyVariable);
}

}  // namespace
}  // namespace orva::config
