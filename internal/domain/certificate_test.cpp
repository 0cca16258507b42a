/*
 * Pins the certificate's JSON text and its behaviour on partial or bad input, then checks
 * revocation codes and error identity. Sample provides a filled certificate whose times mix zones
 * and fraction lengths, and At builds those times from text. Reads into a filled certificate show
 * which fields survive a failure.
 */
#include "internal/domain/certificate.h"

#include <gtest/gtest.h>

#include "internal/domain/errors.h"
#include "internal/domain/revocation.h"
#include "internal/platform/timefmt/rfc3339.h"

namespace orva::domain {
namespace {

namespace timefmt = platform::timefmt;

// A bad literal is recorded as a test failure and yields the zero time, so the calling test goes
// on.
timefmt::Time At(std::string_view text) {
  auto t = timefmt::ParseRFC3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : timefmt::Time();
}

Certificate Sample() {
  Certificate c;
  c.certificate_id = std::string(64, 'a');
  c.issuer = "orva-local";
  c.status = "active";
  // Set to true so that the round trip can show the flag is not carried over: the copy read back
  // must hold false.
  c.usage_opt_in = true;
  // The offset tests conversion: 14:00 at +02:00 must be written as 12:00 in UTC.
  c.issued_at = At("2025-03-01T14:00:00+02:00");
  c.valid_until = At("2025-05-30T14:00:00.5+02:00");
  c.issuer_signature = "sig<&>";
  c.manifest_signature = "ms";
  c.creator_public_key = "pk";
  c.created_at = At("2025-03-01T12:00:00Z");
  c.updated_at = At("2025-03-01T12:00:00.123456789Z");
  return c;
}

TEST(CertificateJSONTest, WritesElevenMembersInOrderInUTC) {
  EXPECT_EQ(MarshalJSON(Sample()),
            "{\"certificate_id\":\"" + std::string(64, 'a') +
                "\",\"issuer\":\"orva-local\",\"status\":\"active\","
                "\"issued_at\":\"2025-03-01T12:00:00.000000000Z\","
                "\"valid_until\":\"2025-05-30T12:00:00.500000000Z\","
                "\"issuer_signature\":\"sig\\u003c\\u0026\\u003e\",\"manifest_signature\":\"ms\","
                "\"creator_public_key\":\"pk\","
                "\"created_at\":\"2025-03-01T12:00:00.000000000Z\","
                "\"updated_at\":\"2025-03-01T12:00:00.123456789Z\"}");
}

TEST(CertificateJSONTest, ReasonCodeSitsBeforeCreatedAtAndZeroTimesAreYearOne) {
  Certificate c;
  c.reason_code = "FRAUD";
  std::string text = MarshalJSON(c);
  EXPECT_NE(text.find("\"creator_public_key\":\"\",\"reason_code\":\"FRAUD\",\"created_at\":"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"issued_at\":\"0001-01-01T00:00:00.000000000Z\""), std::string::npos);
  // A present but empty code must still appear, which an emptiness test in the writer would break.
  c.reason_code = "";
  EXPECT_NE(MarshalJSON(c).find("\"reason_code\":\"\""), std::string::npos);
}

TEST(CertificateJSONTest, RoundTripNormalisesTimesAndIgnoresOptIn) {
  Certificate original = Sample();
  Certificate read;
  ASSERT_TRUE(UnmarshalJSON(MarshalJSON(original), &read).ok());
  // The texts are compared because the writer puts both sides in UTC, which hides the +02:00
  // offset lost on the way.
  EXPECT_EQ(MarshalJSON(read), MarshalJSON(original));
  EXPECT_FALSE(read.usage_opt_in);

  Certificate c;
  // The upper-case name must still reach issued_at, a null must leave the reason code absent, and
  // the opt-in flag and the unknown member must be ignored.
  ASSERT_TRUE(UnmarshalJSON(R"({"ISSUED_AT":"2025-01-02T03:04:05Z","usage_opt_in":true,
                               "reason_code":null,"extra":1})",
                            &c)
                  .ok());
  EXPECT_FALSE(c.usage_opt_in);
  EXPECT_FALSE(c.reason_code.has_value());
  EXPECT_NE(MarshalJSON(c).find("\"issued_at\":\"2025-01-02T03:04:05.000000000Z\""),
            std::string::npos);
}

TEST(CertificateJSONTest, ReadFailures) {
  Certificate c = Sample();
  // A wrongly typed member fails and sets nothing.
  EXPECT_FALSE(UnmarshalJSON(R"({"issuer":"x","status":5})", &c).ok());
  // The issuer in the input was well formed, so the old value shows that nothing is copied before
  // all members decode.
  EXPECT_EQ(c.issuer, "orva-local");
  EXPECT_FALSE(UnmarshalJSON("[1]", &c).ok());

  // A bad time ends the read: earlier times are set, the failing one is zeroed.
  Certificate d = Sample();
  // Times are parsed after the texts and in a fixed order, so issuer and issued_at change,
  // valid_until fails, and created_at is not reached.
  auto s = UnmarshalJSON(
      R"({"issuer":"other","issued_at":"2026-01-01T00:00:00Z","valid_until":"not a date"})", &d);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(platform::errors::Is(s.error(), timefmt::ErrInvalidTime));
  EXPECT_EQ(d.issuer, "other");
  EXPECT_EQ(d.issued_at, At("2026-01-01T00:00:00Z"));
  EXPECT_TRUE(d.valid_until.IsZero());
  EXPECT_EQ(d.created_at, Sample().created_at) << "later fields are not touched";
}

TEST(RevocationReasonTest, ExactCodesOnly) {
  for (auto code : kRevocationReasons) EXPECT_TRUE(IsValidRevocationReason(code)) << code;
  // Lower case, a trailing space, an empty text and a status-like word must all be refused:
  // matching neither folds case nor trims.
  for (auto code : {"fraud", "FRAUD ", "", "REVOKED"}) {
    EXPECT_FALSE(IsValidRevocationReason(code)) << code;
  }
}

// Wrapping adds a prefix to the message but keeps the identity, so callers can still tell which
// named error lies beneath.
TEST(NamedErrorTest, IdentitySurvivesWrapping) {
  auto wrapped = ErrCertificateNotFound.Wrap("failed to load certificate");
  EXPECT_TRUE(platform::errors::Is(wrapped, ErrCertificateNotFound));
  EXPECT_FALSE(platform::errors::Is(wrapped, ErrInvalidRequest));
  EXPECT_EQ(wrapped.message(), "failed to load certificate: certificate not found");
}

}  // namespace
}  // namespace orva::domain
