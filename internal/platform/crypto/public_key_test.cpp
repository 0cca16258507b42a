/*
 * Exercises the public key parsers and writers with one fixed key whose raw bytes are known, with
 * generated Ed25519 keys, and with keys of other algorithms made directly through OpenSSL. Good
 * texts are compared by their raw key, a generated key goes to PEM and back, and a table pairs bad
 * inputs with the error expected for each. The tests share only constants and helpers, so they can
 * run in any order.
 */
#include "internal/platform/crypto/public_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/encoding/hex.h"

namespace orva::platform::crypto {
namespace {

std::string Unhex(std::string_view hex) { return encoding::HexDecode(hex).value(); }

// RFC 8410 section 10.1 example key.
constexpr std::string_view kRfc8410Pem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
    "-----END PUBLIC KEY-----\n";
// The PEM body above decodes to 44 bytes: a 12-byte header, then these 32.
constexpr std::string_view kRfc8410Raw =
    "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1";

// SubjectPublicKeyInfo DER of a freshly generated key of another algorithm.
std::string OtherAlgorithmSpki(const char* type, const char* param = nullptr) {
  // EVP_PKEY_Q_keygen is variadic and reads a further argument according to the type: "EC" needs a
  // curve name, "X25519" takes none.
  EVP_PKEY* pkey = param ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param)
                         : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  // Callers must check for the empty string; otherwise a failed key generation would reach the
  // parser as empty input and yield a different error from the one under test.
  if (pkey == nullptr) return "";
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(pkey, &der);
  // An encoding failure returns a negative length, which is taken as zero here.
  std::string out(reinterpret_cast<char*>(der), len > 0 ? len : 0);
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
  return out;
}

TEST(PublicKeyTest, ParsesPemWithSurroundingTextAndAnyLineEndings) {
  const std::string cases[] = {
      std::string(kRfc8410Pem),
      "creator key follows\n" + std::string(kRfc8410Pem) + "trailing words",
      "-----BEGIN PUBLIC "
      "KEY-----\r\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\r\n"
      "-----END PUBLIC KEY-----\r\n",
      // The block's type label is not examined.
      "-----BEGIN ED25519 KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
      "-----END ED25519 KEY-----\n",
  };
  // The four texts carry the same Base64 body, so one expected raw key serves them all.
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto key = ParseEd25519PublicKeyPem(text);
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(encoding::HexEncode(*key), kRfc8410Raw);
  }
}

TEST(PublicKeyTest, PemRoundTripOfGeneratedKey) {
  const auto pair = GenerateEd25519Key().value();
  auto pem = Ed25519PublicKeyToPem(pair.public_key);
  ASSERT_TRUE(pem.ok()) << pem.error().message();
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // prefix test.
  EXPECT_EQ(pem->rfind(kPemPublicKeyBeginLine, 0), 0u) << *pem;
  auto block = DecodeFirstPemBlock(*pem);
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(block->type, "PUBLIC KEY");
  EXPECT_EQ(block->bytes, Ed25519PublicKeyToDer(pair.public_key).value());
  EXPECT_EQ(ParseEd25519PublicKeyPem(*pem).value(), pair.public_key);
}

TEST(PublicKeyTest, ErrorsNameTheProblem) {
  const std::string x25519 = OtherAlgorithmSpki("X25519");
  const std::string ec = OtherAlgorithmSpki("EC", "P-256");
  ASSERT_FALSE(x25519.empty());
  ASSERT_FALSE(ec.empty());
  // The fixed key again as DER. The second byte, 0x2a, announces 42 bytes of content, 44 in total
  // with the two leading bytes.
  const std::string good = Unhex(
      "302a300506032b657003210019bf44096984cdfe8541bac167dc3b96c85086aa"
      "30b6b6cb0c5c38ad703166e1");
  // Each result is computed while the table is built; want refers to the shared error constants,
  // which outlive it.
  struct Case {
    const char* name;
    errors::Result<std::string> got;
    const errors::Error& want;
  };
  // The garbage bytes announce three bytes of content but supply two. The truncated key has 41 of
  // its 42 content bytes, whereas the one with a trailing byte holds a complete structure and
  // fails only on the leftover. The last two are well formed and differ just in algorithm, hence
  // the other error.
  const Case kCases[] = {
      {"no block", ParseEd25519PublicKeyPem("just text"), ErrNoPemBlock},
      {"no end line",
       ParseEd25519PublicKeyPem("-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7"),
       ErrNoPemBlock},
      {"bad base64 body",
       ParseEd25519PublicKeyPem("-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n"),
       ErrNoPemBlock},
      {"garbage DER", ParseEd25519PublicKeyDer("\x30\x03\x02\x01"), ErrMalformedPublicKey},
      {"empty DER", ParseEd25519PublicKeyDer(""), ErrMalformedPublicKey},
      {"truncated DER", ParseEd25519PublicKeyDer(good.substr(0, good.size() - 1)),
       ErrMalformedPublicKey},
      {"trailing byte", ParseEd25519PublicKeyDer(good + '\0'), ErrMalformedPublicKey},
      {"X25519 key", ParseEd25519PublicKeyDer(x25519), ErrNotEd25519PublicKey},
      {"EC key", ParseEd25519PublicKeyDer(ec), ErrNotEd25519PublicKey},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.ok());
    EXPECT_TRUE(errors::Is(c.got.error(), c.want)) << c.got.error().message();
  }
  // Here the full message is compared, since errors::Is looks at identity and would not notice a
  // changed wording or reason.
  EXPECT_EQ(ParseEd25519PublicKeyPem("x").error().message(), "failed to decode PEM block");
  EXPECT_EQ(ParseEd25519PublicKeyDer(ec).error().message(), "key is not an Ed25519 public key");
  EXPECT_EQ(ParseEd25519PublicKeyDer(good + '\0').error().message(),
            "failed to parse PKIX public key: trailing data after SubjectPublicKeyInfo");
}

TEST(PublicKeyTest, ToDerRefusesWrongLength) {
  // One byte short of a raw key; the refusal carries the key-length error, not the malformed-key
  // error of the parsers.
  auto der = Ed25519PublicKeyToDer(std::string(31, 'k'));
  ASSERT_FALSE(der.ok());
  EXPECT_TRUE(errors::Is(der.error(), ErrInvalidKeyLength));
}

}  // namespace
}  // namespace orva::platform::crypto
