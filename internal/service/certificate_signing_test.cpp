// The creator-key parser's bound on the key text.
#include "internal/service/certificate_signing.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/crypto/public_key.h"
#include "internal/platform/encoding/hex.h"

namespace orva::service {
namespace {

namespace crypto = platform::crypto;

// Accepts the hex form, the bare PEM and a PEM padded to exactly 4096 bytes, and refuses from 4097
// bytes on. The bound is on the whole text, so even a valid PEM is refused when too much surrounds
// it.
TEST(ParseEd25519PublicKeyTest, KeyTextIsBoundedAt4KiB) {
  const crypto::Ed25519KeyPair pair = crypto::GenerateEd25519Key().value();
  const std::string pem = crypto::Ed25519PublicKeyToPem(pair.public_key).value();
  const std::string hex = platform::encoding::HexEncode(pair.public_key);
  // White space around a PEM block (whose first line must start a line) up to the given size.
  const auto padded = [&](size_t total) {
    // The leading part counts its newline. With a PEM of 113 bytes and a total of 4096, before is
    // 1991 (1990 blanks and a newline) and 1992 newlines follow. The total must exceed the PEM by
    // at least 2, or before - 1 wraps around.
    const size_t before = (total - pem.size()) / 2;
    return std::string(before - 1, ' ') + "\n" + pem +
           std::string(total - pem.size() - before, '\n');
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"hex", hex, true},
      {"bare PEM", pem, true},
      {"PEM padded to 4096 bytes", padded(4096), true},
      {"PEM padded to 4097 bytes", padded(4097), false},
      {"PEM inside a mebibyte of text", std::string(1 << 20, 'x') + pem, false},
      {"4097 hex digits", std::string(4097, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = ParseEd25519PublicKey(c.text);
    ASSERT_EQ(key.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*key, pair.public_key);
    } else {
      // The exact message shows that the size, not the content, caused the refusal.
      EXPECT_EQ(key.error().message(), "key text of " + std::to_string(c.text.size()) +
                                           " bytes exceeds the limit of 4096 bytes");
    }
  }
}

}  // namespace
}  // namespace orva::service
