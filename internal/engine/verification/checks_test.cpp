#include "internal/engine/verification/checks.h"

#include <gtest/gtest.h>

namespace orva::engine::verification {
namespace {

using platform::timefmt::Time;

// The certificate's state by its stored status text, whatever its case, as GET /v1/verify reads
// it; a revocation without a reason code still names one.
TEST(CertificateStateCheck, ReadsTheStatusWithoutRegardToCase) {
  const Time revoked_at = Time::Date(2026, 2, 3, 4, 5, 6);
  const Time valid_until = Time::Date(2026, 1, 2, 3, 4, 5);
  struct Case {
    std::string_view status;
    std::string_view reason;
    std::string_view code;
    bool passed;
    std::string_view message;
  };
  constexpr Case kCases[] = {
      {"revoked", "FRAUD", kCertificateRevoked, false,
       "The certificate was revoked on 2026-02-03T04:05:06Z (reason: FRAUD)."},
      {"Revoked", "", kCertificateRevoked, false,
       "The certificate was revoked on 2026-02-03T04:05:06Z (reason: none)."},
      {"EXPIRED", "", kCertificateExpired, false,
       "The certificate expired on 2026-01-02T03:04:05Z."},
      {"active", "", kCertificateActive, true, "The certificate is active."},
      {"suspended", "", kCertificateActive, true, "The certificate is active."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    const Check check = CertificateStateCheck(c.status, c.reason, revoked_at, valid_until);
    EXPECT_EQ(check.code, c.code);
    EXPECT_EQ(check.passed, c.passed);
    EXPECT_EQ(check.message, c.message);
  }
}

TEST(CreatorSignatureCheck, WithoutAKeyIsUncheckedNotInvalid) {
  EXPECT_EQ(CreatorSignatureCheck(false, false).code, kCreatorSignatureUnchecked);
  EXPECT_EQ(CreatorSignatureCheck(false, true).code, kCreatorSignatureUnchecked);
  EXPECT_EQ(CreatorSignatureCheck(true, false).code, kCreatorSignatureInvalid);
  EXPECT_TRUE(CreatorSignatureCheck(true, true).passed);
  // The issuer is quoted as it is, even where JSON would escape for HTML.
  EXPECT_EQ(PublisherKeyCheck(false, "a&b").message,
            "The registry knows no publisher key for issuer \"a&b\".");
}

}  // namespace
}  // namespace orva::engine::verification
