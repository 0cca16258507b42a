// The bearer-token layer over the PostgreSQL stores the registry runs with: the token store and
// the credential store, on a throw-away database.
#include <gtest/gtest.h>

#include "internal/handler/bearer_auth.h"
#include "internal/handler/context.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/json/reader.h"
#include "internal/repository/api_grant_repository.h"
#include "internal/repository/migrated_database.h"
#include "internal/repository/organization_repository.h"

namespace orva::handler {
namespace {

namespace http = platform::http;
using platform::timefmt::FakeClock;
using platform::timefmt::Time;

// Tokens, grants and the fake clock are all set relative to this instant, so no expiry depends on
// the real time.
const Time kNow = Time::FromUnix(1'750'000'000);
// Both identifiers must be well-formed, or the layer would refuse them before asking the
// credential store and the status cases would prove nothing.
const std::string kOrg = "urn:orva:id:" + std::string(64, 'a');
const std::string kSuspended = "urn:orva:id:" + std::string(64, 'b');

// Gives each test its own database holding one active and one suspended organization, a token for
// each, and three grants; Run then sends one request through a freshly built layer.
class BearerAuthPgTest : public testing::Test {
 protected:
  void SetUp() override {
    // Without a usable database the test is skipped, not failed, and its body does not run.
    if (auto why = repository::MigratedDatabase::UnavailableReason(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    auto db = repository::MigratedDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
    const platform::context::Context ctx;
    repository::PgOrganizationRepository orgs(db_.pool);
    ASSERT_TRUE(orgs.CreateOrganization(ctx, kOrg, "ACTIVE").ok());
    ASSERT_TRUE(orgs.CreateOrganization(ctx, kSuspended, "SUSPENDED").ok());
    tokens_ = std::make_shared<repository::PgBearerTokenRepository>(db_.pool);
    // Stores the hash of the raw token, as the layer will compute it from the bytes after "Bearer
    // ". The suspended organization's token is itself active, so only the organization's status
    // can refuse it.
    for (const auto& [raw, subject] :
         {std::pair{"good", kOrg}, std::pair{"suspended", kSuspended}}) {
      ASSERT_TRUE(tokens_
                      ->SaveBearerToken(ctx, {.token_hash = platform::crypto::Sha256Hex(raw),
                                              .subject_id = subject,
                                              .status = "ACTIVE",
                                              .issued_at = kNow - std::chrono::hours(1)})
                      .ok());
    }
    repository::PgAPIGrantRepository grants(db_.pool);
    // The write grant expires exactly at kNow, the time the clock shows, which tests the boundary:
    // a grant is no longer active at its expiry instant. The suspended organization holds a valid
    // read grant, so its refusal cannot come from a missing scope.
    const std::tuple<const char*, const std::string&, const char*, std::optional<Time>> rows[] = {
        {"read", kOrg, "SCOPE_API_ANALYTICS_READ", std::nullopt},
        {"write-expired", kOrg, "SCOPE_API_ANALYTICS_WRITE", kNow},
        {"suspended-read", kSuspended, "SCOPE_API_ANALYTICS_READ", std::nullopt},
    };
    for (const auto& [id, subject, scope, expires] : rows) {
      ASSERT_TRUE(grants
                      .SaveAPIScopeGrant(ctx, {.grant_id = id,
                                               .grantee_subject_id = subject,
                                               .scope = scope,
                                               .status = "ACTIVE",
                                               .issued_at = kNow - std::chrono::hours(1),
                                               .expires_at = expires})
                      .ok());
    }
  }
  // Also runs after a skipped or failed SetUp, when db_ may still be default-constructed.
  void TearDown() override { db_.Close(); }

  // The response and, when admitted, the subject the handler saw.
  std::pair<http::Response, std::optional<std::string>> Run(const std::string& token,
                                                            const std::string& scope) {
    http::Headers headers;
    headers.Set("Authorization", "Bearer " + token);
    auto req = http::Request::New("GET", "/v1/analytics/stats", headers);
    EXPECT_TRUE(req.ok());
    // Filled only by the inner handler, so an empty value afterwards proves that the layer did not
    // let the request through.
    std::optional<std::string> seen;
    http::Response resp;
    const auto credentials = std::make_shared<repository::PgCredentialStore>(
        credential_pool_ != nullptr ? credential_pool_ : db_.pool);
    // The three calls build the middleware, wrap the handler and run the request. It all happens
    // before Run returns, so capturing the local by reference is sound.
    BearerAuthMiddleware(tokens_, credentials, scope, clock_)(
        [&seen](http::Request& r, http::Response&) { seen = GetSubjectIDFromContext(r).first; })(
        *req, resp);
    return {std::move(resp), seen};
  }

  repository::MigratedDatabase db_;
  std::shared_ptr<repository::PgBearerTokenRepository> tokens_;
  // The credential store's own pool, when not the token store's.
  std::shared_ptr<platform::pg::Pool> credential_pool_;
  // Lives in the fixture because the middleware keeps a reference to it.
  FakeClock clock_{kNow};
};

TEST_F(BearerAuthPgTest, RefusesInOrderAndAdmitsOverThePostgresStores) {
  struct Case {
    const char* name;
    std::string token, scope;
    int status;  // 0: admitted
    std::string message;
  };
  // Each refused case passes every check before the one it names, so the rows follow the layer's
  // order.
  const Case cases[] = {
      {"all good", "good", "SCOPE_API_ANALYTICS_READ", 0, ""},
      {"token missing", "missing", "SCOPE_API_ANALYTICS_READ", 401,
       "Invalid, revoked, or expired bearer token credential"},
      {"organization inactive", "suspended", "SCOPE_API_ANALYTICS_READ", 401,
       "Inactive or revoked organization identity subject"},
      {"grant expired", "good", "SCOPE_API_ANALYTICS_WRITE", 403,
       "Insufficient API scope grant for required operation"},
      {"grant of another scope only", "good", "SCOPE_API_REGISTRY_READ", 403,
       "Insufficient API scope grant for required operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [resp, seen] = Run(c.token, c.scope);
    if (c.status == 0) {
      // Checks two things at once: the handler ran, and it found the token's own subject in the
      // context.
      EXPECT_EQ(seen, kOrg);
      continue;
    }
    EXPECT_FALSE(seen.has_value());
    EXPECT_EQ(resp.status(), c.status);
    auto body = platform::json::Parse(resp.body());
    ASSERT_TRUE(body.ok()) << resp.body();
    // The status alone cannot tell a refused token from an inactive organization, both 401, so the
    // message identifies the check that refused.
    EXPECT_EQ(body->Find("error")->Find("message")->string_value(), c.message);
  }
}

TEST_F(BearerAuthPgTest, ARevokedGrantTakesEffectWithTheNextRequest) {
  // Shows that the grant was sufficient beforehand, so the later 403 can only come from the
  // revocation.
  ASSERT_TRUE(Run("good", "SCOPE_API_ANALYTICS_READ").second.has_value());
  // Revoked at the very instant the clock shows; the clock does not move, so the next request must
  // already see the grant as inactive.
  ASSERT_TRUE(repository::PgAPIGrantRepository(db_.pool)
                  .RevokeAPIScopeGrant(platform::context::Context{}, "read", kNow)
                  .ok());
  auto [resp, seen] = Run("good", "SCOPE_API_ANALYTICS_READ");
  EXPECT_FALSE(seen.has_value());
  EXPECT_EQ(resp.status(), 403);
}

TEST_F(BearerAuthPgTest, ACredentialStoreFailureIsRefusedNeverAServerError) {
  auto pool = platform::pg::Pool::Open(db_.db->dsn());
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  // Only the credential store gets the closed pool. The token store keeps the working one, so the
  // request gets past the token check and fails at the organization read.
  credential_pool_ = *pool;
  credential_pool_->Close();
  auto [resp, seen] = Run("good", "SCOPE_API_ANALYTICS_READ");
  EXPECT_FALSE(seen.has_value());
  EXPECT_EQ(resp.status(), 401);
  // A token failure would also be 401; this message shows that the organization check refused.
  EXPECT_NE(resp.body().find("Inactive or revoked organization identity subject"),
            std::string::npos)
      << resp.body();
}

}  // namespace
}  // namespace orva::handler
