#include "internal/engine/crypto/jcs/certificate_payload.h"

#include <gtest/gtest.h>

namespace orva::engine::crypto::jcs {
namespace {

TEST(CertificateSigningPayloadTest, SixMembersInNameOrderByteForByte) {
  EXPECT_EQ(CertificateSigningPayload("ab12", "2025-03-01T12:34:56.000000000Z", "orva-local",
                                      "active", "2025-05-30T12:34:56.000000000Z",
                                      "-----BEGIN PUBLIC KEY-----\n<k>&\"\\\n"),
            "{\"certificate_id\":\"ab12\","
            "\"creator_public_key\":\"-----BEGIN PUBLIC KEY-----\\n<k>&\\\"\\\\\\n\","
            "\"issued_at\":\"2025-03-01T12:34:56.000000000Z\",\"issuer\":\"orva-local\","
            "\"status\":\"active\",\"valid_until\":\"2025-05-30T12:34:56.000000000Z\"}");
}

}  // namespace
}  // namespace orva::engine::crypto::jcs
