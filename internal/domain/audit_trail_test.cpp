/*
 * Pins the exact bytes of leaves and signed checkpoint texts, since a change in either would alter
 * what existing proofs and signatures cover. Record supplies a fixed row in which only details
 * varies. The checkpoint test signs with a fresh key, writes and parses the result, then verifies
 * the parsed copy.
 */
#include "internal/domain/audit_trail.h"

#include <gtest/gtest.h>

#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/json/writer.h"

namespace orva::domain {
namespace {

namespace crypto = platform::crypto;

AuditLog Record(std::string details) {
  AuditLog r;
  r.id = 42;
  r.operation_type = "REVOKE";
  r.certificate_id = "ab";
  r.operator_identity = "admin_key";
  r.request_id = "";
  r.details = std::move(details);
  // The nanoseconds end in zeros on purpose: the leaf must show .123456000 and not a trimmed
  // .123456.
  r.created_at = platform::timefmt::Time::FromUnix(1740830400, 123456000);
  return r;
}

// The leaf is the canonical object of all seven stored fields: details embedded as the JSON it
// holds (members sorted), or as a string when its text is not JSON.
TEST(AuditTrailTest, LeafDataIsCanonicalRecord) {
  struct Case {
    std::string details;
    std::string want_details;
  };
  // The cases cover sorting and number normalisation (1.50 becomes 1.5), an empty object, text
  // that is not JSON, and a number too large for a double, which falls back to a string.
  const Case cases[] = {
      {R"({ "z": 1, "a": [true, 1.50] })", R"({"a":[true,1.5],"z":1})"},
      {"{}", "{}"},
      {"not json", R"("not json")"},
      {R"({"n":1e400})", R"("{\"n\":1e400}")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.details);
    auto leaf = AuditLeafData(Record(c.details));
    ASSERT_TRUE(leaf.ok()) << leaf.error().message();
    EXPECT_EQ(*leaf, R"({"certificate_id":"ab","created_at":"2025-03-01T12:00:00.123456000Z",)"
                     R"("details":)" +
                         c.want_details +
                         R"(,"id":42,"operation_type":"REVOKE","operator_identity":"admin_key",)"
                         R"("request_id":""})");
  }
}

TEST(AuditTrailTest, CheckpointSignsAndRoundTrips) {
  auto key = crypto::GenerateEd25519Key().value();
  // Each 0x11 byte is "11" in hexadecimal, so the 32-byte root appears as 64 ones in the signed
  // text.
  auto signed_cp =
      SignAuditCheckpoint(7, std::string(32, '\x11'), "2025-03-01T12:00:00Z", key.private_key);
  ASSERT_TRUE(signed_cp.ok()) << signed_cp.error().message();
  EXPECT_EQ(signed_cp->SignedText().value(),
            R"({"root_hash":")" + std::string(64, '1') +
                R"(","timestamp":"2025-03-01T12:00:00Z","tree_size":7})");
  EXPECT_EQ(signed_cp->public_key, key.public_key);
  EXPECT_TRUE(signed_cp->VerifySignature(key.public_key));

  platform::json::Writer w;
  WriteAuditCheckpointJSON(w, *signed_cp);
  auto parsed = ParseAuditCheckpointJSON(w.Finish().value());
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_TRUE(parsed->VerifySignature(key.public_key));
  // The signature was made for size 7, so changing only the size must break it.
  parsed->tree_size = 8;
  EXPECT_FALSE(parsed->VerifySignature(key.public_key));

  // In turn: the other members are missing, the value is not an object, and the size is negative,
  // which is refused before the empty root_hash is looked at.
  for (std::string_view bad :
       {R"({"tree_size":1})", R"([1])",
        R"({"tree_size":-1,"root_hash":"","timestamp":"","signature":""})"}) {
    EXPECT_FALSE(ParseAuditCheckpointJSON(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace orva::domain
