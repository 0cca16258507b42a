/*
 * Compares the SHA-256 and HMAC-SHA-256 functions with known results, in raw and hexadecimal form,
 * and the incremental hasher with the one-shot digest. One hasher is carried through several
 * messages and a move, to show that no state leaks from one digest into the next.
 */
#include "internal/platform/crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/platform/encoding/hex.h"

namespace orva::platform::crypto {
namespace {

std::string Unhex(std::string_view hex) { return encoding::HexDecode(hex).value(); }

TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string_view input;
    std::string_view hex;
  };
  // The third input has 56 bytes. SHA-256 padding adds at least 9 more, which exceeds one 64-byte
  // block, so this case covers padding that spills into a second block.
  constexpr Case kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Sha256Hex(c.input), c.hex);
    EXPECT_EQ(Sha256(c.input), Unhex(c.hex));
  }
}

TEST(Sha256Test, HasherMatchesOneShotAndResetsAfterFinish) {
  const std::string input(1000, 'a');
  Sha256Hasher hasher;
  // Since 7 does not divide 64, pieces straddle the hash's block boundaries. 1000 is 142 times 7
  // plus 6, and substr shortens the last piece to those 6 bytes.
  for (std::size_t i = 0; i < input.size(); i += 7)
    hasher.Update(std::string_view(input).substr(i, 7));
  EXPECT_EQ(hasher.Finish(), Sha256(input));
  // The same hasher is used again without any reset by the caller, so this fails if Finish leaves
  // old state behind.
  hasher.Update("abc");
  EXPECT_EQ(encoding::HexEncode(hasher.Finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The last Finish left nothing pending, so the moved hasher must give the digest of empty input.
  // The source is not touched again, as its state now belongs to the new object.
  Sha256Hasher moved = std::move(hasher);
  EXPECT_EQ(moved.Finish(), Sha256(""));
}

// RFC 4231 section 4, HMAC-SHA-256 results.
TEST(HmacSha256Test, Rfc4231Vectors) {
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    std::string_view hex;  // test case 5 gives only the first 128 bits
  };
  // The 131-byte keys are longer than the 64-byte block, so HMAC must hash them before use; the
  // shorter keys are zero-padded instead.
  const Case kCases[] = {
      {"1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5", std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {"6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string mac = HmacSha256(c.key, c.data);
    ASSERT_EQ(mac.size(), kSha256Size);
    // The computed MAC is cut to the length of the expected text: 32 characters, or 16 bytes, in
    // case 5 and the full 64 elsewhere.
    EXPECT_EQ(encoding::HexEncode(mac).substr(0, c.hex.size()), c.hex);
  }
}

TEST(HmacSha256Test, EmptyKeyAndMessage) {
  // HMAC with an empty key is well defined (the key is zero-padded to the block size).
  EXPECT_EQ(encoding::HexEncode(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
}  // namespace orva::platform::crypto
