/*
 * Checks when tokens and grants count as active and what JSON they produce, using one fixed window
 * of 100 seconds. Each table row runs against both record types, so a change that splits their
 * behaviour fails here.
 */
#include "internal/model/credentials.h"

#include <gtest/gtest.h>

namespace orva::model {
namespace {

using std::chrono::seconds;

// 1'700'000'000 is 2023-11-14T22:13:20Z and the expiry 100 seconds later is 22:15:00Z, the texts
// the JSON test expects.
const Time kIssued = Time::FromUnix(1'700'000'000);
const Time kExpires = Time::FromUnix(1'700'000'100);

TEST(IsActiveAtTest, WindowAndStatus) {
  struct Case {
    const char* name;
    const char* status;
    bool has_expiry;
    Time at;
    bool want;
  };
  const Case cases[] = {
      {"start is inclusive", "ACTIVE", true, kIssued, true},
      {"before start", "ACTIVE", true, kIssued - seconds(1), false},
      {"inside", "ACTIVE", true, kIssued + seconds(50), true},
      {"end is exclusive", "ACTIVE", true, kExpires, false},
      {"just before end", "ACTIVE", true, kExpires - std::chrono::nanoseconds(1), true},
      {"no expiry never ends", "ACTIVE", false, kExpires + seconds(1'000'000), true},
      {"status in lower case", "active", false, kIssued, false},
      {"revoked", "REVOKED", false, kIssued, false},
      {"empty status", "", false, kIssued, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpaqueBearerToken token{.status = c.status, .issued_at = kIssued};
    APIScopeGrant grant{.status = c.status, .issued_at = kIssued};
    // Rows without an expiry leave both optionals empty, which is the open-ended case.
    if (c.has_expiry) token.expires_at = grant.expires_at = kExpires;
    EXPECT_EQ(token.IsActiveAt(c.at), c.want);
    EXPECT_EQ(grant.IsActiveAt(c.at), c.want);
  }
}

TEST(IsActiveAtTest, MissingRecordIsInactive) {
  // This calls the free template, which answers false for an empty optional without reaching the
  // member function.
  EXPECT_FALSE(IsActiveAt(std::optional<OpaqueBearerToken>(), kIssued));
  EXPECT_TRUE(IsActiveAt(
      std::optional<OpaqueBearerToken>(OpaqueBearerToken{.status = "ACTIVE", .issued_at = kIssued}),
      kIssued));
}

TEST(CredentialsJSONTest, ExpiryLeftOutWhenAbsent) {
  platform::json::Writer w;
  WriteJSON(w, OpaqueBearerToken{.token_hash = "h",
                                 .subject_id = "s",
                                 .status = "ACTIVE",
                                 .issued_at = kIssued,
                                 .created_at = kIssued});
  // Comparing the whole text pins the member order as well as the missing expires_at; whole
  // seconds are written without a fraction.
  EXPECT_EQ(*w.Finish(),
            R"({"token_hash":"h","subject_id":"s","status":"ACTIVE",)"
            R"("issued_at":"2023-11-14T22:13:20Z","created_at":"2023-11-14T22:13:20Z"})");
  // The same writer takes a second object after Finish, so this also relies on Finish leaving it
  // ready for reuse.
  WriteJSON(w, APIScopeGrant{.grant_id = "g",
                             .scope = "SCOPE_API_ANALYTICS_READ",
                             .status = "ACTIVE",
                             .issued_at = kIssued,
                             .expires_at = kExpires});
  EXPECT_NE(w.Finish()->find(R"("expires_at":"2023-11-14T22:15:00Z")"), std::string::npos);
}

}  // namespace
}  // namespace orva::model
