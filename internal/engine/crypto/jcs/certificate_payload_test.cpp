/*
 * Pins the certificate payload to exact bytes, since a signature made over one spelling does not
 * verify over another. Each table row gives six input texts and the complete expected JSON, and
 * one loop compares them.
 */
#include "internal/engine/crypto/jcs/certificate_payload.h"

#include <gtest/gtest.h>

#include <string>

namespace orva::engine::crypto::jcs {
namespace {

TEST(CertificatePayloadTest, SixMembersInNameOrderByteForByte) {
  struct Case {
    std::string_view id, issued_at, issuer, status, valid_until, creator_key;
    std::string_view want;
  };
  // The first row puts line feeds, a quotation mark and a backslash in the key to exercise
  // escaping; each must appear as a two-character escape, while <, > and & stay as they are.
  const Case cases[] = {
      {"ab12", "2025-03-01T12:34:56.000000000Z", "orva-local", "active",
       "2025-05-30T12:34:56.000000000Z", "-----BEGIN PUBLIC KEY-----\n<k>&\"\\\n",
       "{\"certificate_id\":\"ab12\","
       "\"creator_public_key\":\"-----BEGIN PUBLIC KEY-----\\n<k>&\\\"\\\\\\n\","
       "\"issued_at\":\"2025-03-01T12:34:56.000000000Z\",\"issuer\":\"orva-local\","
       "\"status\":\"active\",\"valid_until\":\"2025-05-30T12:34:56.000000000Z\"}"},
      // Empty texts stay members; HTML characters stay raw; U+2028 is escaped.
      {"", "", "<a&b>", "", "\xE2\x80\xA8", "-----BEGIN\nX\n",
       R"({"certificate_id":"","creator_public_key":"-----BEGIN\nX\n","issued_at":"",)"
       R"("issuer":"<a&b>","status":"","valid_until":"\u2028"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(
        CertificatePayload(c.id, c.issued_at, c.issuer, c.status, c.valid_until, c.creator_key),
        c.want);
  }
}

}  // namespace
}  // namespace orva::engine::crypto::jcs
