/*
 * Checks Ed25519 key derivation, signing, verification and public key parsing, first against the
 * RFC 8032 conformance data and then with freshly generated keys. The conformance tests read a
 * text file into name/value blocks, build a table of key pairs from the seeds in it, and walk the
 * blocks, looking up keys by name. They are skipped when the data cannot be found. The remaining
 * tests need no data and cover mismatched key halves, wrong lengths and verification from several
 * threads at once.
 */
#include "internal/platform/crypto/ed25519.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/crypto/public_key.h"
#include "internal/platform/encoding/hex.h"

namespace orva::platform::crypto {
namespace {

std::string Unhex(std::string_view hex) { return encoding::HexDecode(hex).value(); }

// One "Name = value" block of the RFC 8032 conformance file (blocks are separated by blank
// lines; "#" starts a comment line).
using Block = std::map<std::string, std::string>;

// An unreadable path gives an empty vector, the same as a file without blocks.
std::vector<Block> ReadBlocks(const std::string& path) {
  std::ifstream in(path);
  std::vector<Block> blocks;
  Block current;
  std::string line;
  auto flush = [&] {
    // A run of blank lines adds no empty blocks. The clear() afterwards is needed because a
    // moved-from map has an unspecified content.
    if (!current.empty()) blocks.push_back(std::move(current));
    current.clear();
  };
  while (std::getline(in, line)) {
    // With CRLF line ends a blank line would arrive as "\r" and not end its block, and each value
    // would keep a stray carriage return.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    // "Key = Ed25519-1" has the separator at 3, so the name is "Key" and the value starts at 6. A
    // name repeated within a block keeps its last value.
    current[line.substr(0, eq)] = line.substr(eq + 3);
  }
  // The last block may end at the end of the file with no blank line after it.
  flush();
  return blocks;
}

// "Input" values are hexadecimal, or a literal text in double quotes.
std::string InputBytes(const std::string& value) {
  // The size check keeps a lone quote from counting as both the opening and the closing one. No
  // escapes are processed inside the quotes.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return value.substr(1, value.size() - 2);
  }
  return Unhex(value);
}

// GoogleTest makes a new fixture object for each test, so the file is read and the keys are
// derived anew each time.
class Rfc8032VectorsTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* root = std::getenv("ORVA_SOURCE_DIR");
    if (root == nullptr) GTEST_SKIP() << "ORVA_SOURCE_DIR not set";
    const std::string path =
        std::string(root) + "/../shared/testdata/ed25519/rfc8032_ed25519_tests.txt";
    if (!std::ifstream(path).good()) GTEST_SKIP() << "conformance data absent: " << path;
    blocks_ = ReadBlocks(path);
    // Missing data skips the test, but a file that is present and yields no blocks is a failure.
    ASSERT_FALSE(blocks_.empty());
    for (const auto& b : blocks_) {
      if (b.count("Key") && b.count("RawPrivate") && !b.count("Error")) {
        // The public key here is derived from the seed, not copied from the file, so comparing it
        // with RawPublic later is a real check.
        keys_[b.at("Key")] = Ed25519KeyFromSeed(Unhex(b.at("RawPrivate"))).value();
      }
    }
  }

  // The key pair named by "Ed25519-2" or "Ed25519-2/Private".
  const Ed25519KeyPair* KeyFor(const std::string& ref) const {
    // Without a '/', find gives npos and substr keeps the whole name; "Ed25519-2/Private" is cut
    // at 9 to "Ed25519-2".
    auto it = keys_.find(ref.substr(0, ref.find('/')));
    return it == keys_.end() ? nullptr : &it->second;
  }

  std::vector<Block> blocks_;
  std::map<std::string, Ed25519KeyPair> keys_;
};

TEST_F(Rfc8032VectorsTest, KeysDeriveFromSeedAndParseFromSpki) {
  int checked = 0;
  for (const auto& b : blocks_) {
    if (!b.count("Key") || !b.count("SPKI")) continue;
    SCOPED_TRACE(b.at("Key"));
    auto parsed = ParseEd25519PublicKeyDer(Unhex(b.at("SPKI")));
    if (b.count("Error")) {
      // An algorithm identifier with explicit NULL parameters is not valid for Ed25519.
      EXPECT_FALSE(parsed.ok());
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(encoding::HexEncode(*parsed), b.at("RawPublic"));
    const Ed25519KeyPair* pair = KeyFor(b.at("Key"));
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(encoding::HexEncode(pair->public_key), b.at("RawPublic"));
    EXPECT_EQ(pair->private_key, pair->seed + pair->public_key);
    EXPECT_EQ(Ed25519PublicKeyToDer(pair->public_key).value(), Unhex(b.at("SPKI")));
    ++checked;
  }
  // The exact count keeps the test from passing when blocks are skipped or not recognised. Blocks
  // that expect an error are not counted.
  EXPECT_EQ(checked, 6);
}

TEST_F(Rfc8032VectorsTest, SignReproducesAndVerifyChecksSignatures) {
  int signed_count = 0;
  int verified_count = 0;
  for (const auto& b : blocks_) {
    const bool sign = b.count("SignMessage") > 0;
    const bool verify = b.count("VerifyMessage") > 0;
    // Digest and prehash variants, and signing with a public key only (the signing cases that
    // expect an error), have no counterpart in this API.
    if ((!sign && !verify) || b.count("Digest") || (sign && b.count("Error"))) continue;
    const std::string& ref = sign ? b.at("SignMessage") : b.at("VerifyMessage");
    const Ed25519KeyPair* pair = KeyFor(ref);
    if (pair == nullptr) continue;
    SCOPED_TRACE(ref + " input " + b.at("Input"));
    const std::string message = InputBytes(b.at("Input"));
    const std::string signature = Unhex(b.at("Output"));
    if (sign) {
      auto got = Ed25519Sign(pair->private_key, message);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(encoding::HexEncode(*got), b.at("Output"));
      ++signed_count;
    }
    // Signing blocks that expect an error were skipped above, so false arises only for verify
    // blocks.
    const bool valid = !b.count("Error");
    EXPECT_EQ(Ed25519Verify(pair->public_key, message, signature), valid);
    if (valid) {
      // Bit 100 is bit 4 of byte 12, and 511 is the top bit of byte 63. The first two fall in the
      // R half of the signature, the last in the S half.
      for (std::size_t bit : {0u, 100u, 511u}) {
        std::string flipped = signature;
        flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
        EXPECT_FALSE(Ed25519Verify(pair->public_key, message, flipped)) << "bit " << bit;
      }
      // Appending a byte also changes an empty message, which has no bit to flip.
      std::string other_message = message + "x";
      EXPECT_FALSE(Ed25519Verify(pair->public_key, other_message, signature));
    }
    ++verified_count;
  }
  EXPECT_EQ(signed_count, 5);
  // Signing blocks are verified too, so the 12 are the 5 signed ones plus 7 that only verify.
  EXPECT_EQ(verified_count, 12);
}

TEST(Ed25519Test, GeneratedKeysSignAndVerify) {
  auto a = GenerateEd25519Key();
  auto b = GenerateEd25519Key();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->seed, b->seed);
  EXPECT_EQ(a->private_key.size(), kEd25519PrivateKeySize);
  EXPECT_EQ(Ed25519PublicKeyOf(a->private_key).value(), a->public_key);
  EXPECT_TRUE(Ed25519PrivateKeyIsConsistent(a->private_key));
  auto sig = Ed25519Sign(a->private_key, "payload");
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(Ed25519Sign(a->private_key, "payload").value(), *sig);  // deterministic
  EXPECT_TRUE(Ed25519Verify(a->public_key, "payload", *sig));
  EXPECT_FALSE(Ed25519Verify(b->public_key, "payload", *sig));
}

TEST(Ed25519Test, MismatchedPrivateKeySignsWithTheSeedsOwnPublicKey) {
  auto a = GenerateEd25519Key().value();
  auto b = GenerateEd25519Key().value();
  // The mix has the right length of 64 bytes, so only deriving the public key from the seed can
  // reveal the mismatch.
  const std::string mixed = a.seed + b.public_key;
  EXPECT_FALSE(Ed25519PrivateKeyIsConsistent(mixed));
  EXPECT_EQ(Ed25519PublicKeyOf(mixed).value(), b.public_key);
  auto sig = Ed25519Sign(mixed, "m");
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(Ed25519Verify(a.public_key, "m", *sig));
  EXPECT_FALSE(Ed25519Verify(b.public_key, "m", *sig));
}

TEST(Ed25519Test, WrongLengthsAreRefused) {
  auto pair = GenerateEd25519Key().value();
  const std::string sig = Ed25519Sign(pair.private_key, "m").value();

  auto short_seed = Ed25519KeyFromSeed(std::string(31, 'x'));
  ASSERT_FALSE(short_seed.ok());
  EXPECT_TRUE(errors::Is(short_seed.error(), ErrInvalidKeyLength));
  // The text differs from that of ErrInvalidKeyLength, yet errors::Is holds because it compares
  // identity.
  EXPECT_EQ(short_seed.error().message(), "invalid Ed25519 seed length: expected 32 bytes, got 31");

  auto seed_as_key = Ed25519Sign(pair.seed, "m");
  ASSERT_FALSE(seed_as_key.ok());
  EXPECT_TRUE(errors::Is(seed_as_key.error(), ErrInvalidKeyLength));
  EXPECT_FALSE(Ed25519PublicKeyOf(pair.seed).ok());
  EXPECT_FALSE(Ed25519PrivateKeyIsConsistent(pair.seed));

  EXPECT_FALSE(Ed25519Verify(pair.public_key.substr(0, 31), "m", sig));
  // Here 64 bytes stand where 32 are required; the longer input must not be cut down to fit.
  EXPECT_FALSE(Ed25519Verify(pair.private_key, "m", sig));
  EXPECT_FALSE(Ed25519Verify(pair.public_key, "m", sig.substr(0, 63)));
  EXPECT_FALSE(Ed25519Verify(pair.public_key, "m", sig + "x"));
}

// Each thread keeps the public keys it verified with last; more keys than it keeps, taken in
// turn from several threads at once, must each accept only their own signatures.
TEST(Ed25519Test, VerifyKeepsKeysApartAcrossManyKeysAndThreads) {
  constexpr int kKeys = 7;
  std::vector<Ed25519KeyPair> keys;
  std::vector<std::string> messages;
  std::vector<std::string> signatures;
  for (int i = 0; i < kKeys; ++i) {
    keys.push_back(GenerateEd25519Key().value());
    messages.push_back("message " + std::to_string(i));
    signatures.push_back(Ed25519Sign(keys[i].private_key, messages[i]).value());
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < kKeys; ++k) {
          // The multipliers 1 to 4 share no factor with 7, so each walk visits all seven keys.
          // With t = 1 and round 0 the order is 0, 2, 4, 6, 1, 3, 5.
          const int key = (k * (t + 1) + round) % kKeys;  // a different walk on each thread
          for (int m = 0; m < kKeys; ++m) {
            // Each key is tried on all seven signed messages and must accept just its own, so a
            // key mixed up with another shows as a wrong accept or a wrong reject.
            if (Ed25519Verify(keys[key].public_key, messages[m], signatures[m]) != (key == m)) {
              wrong++;
            }
          }
        }
      }
    });
  }
  // Joining comes before the count is read and before the vectors the threads refer to are
  // destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace orva::platform::crypto
