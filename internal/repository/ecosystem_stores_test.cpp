// The ecosystem API's stores against a real PostgreSQL: tokens, grants, organizations and
// publisher keys, including the ownership constraints of the schema.
#include <gtest/gtest.h>

#include "internal/platform/pg/test_database.h"
#include "internal/repository/api_grant_repository.h"
#include "internal/repository/bearer_token_repository.h"
#include "internal/repository/migrated_database.h"
#include "internal/repository/organization_repository.h"
#include "internal/repository/publisher_key_repository.h"

namespace orva::repository {
namespace {

using platform::context::Context;

namespace pg = platform::pg;
using platform::errors::Is;
using platform::timefmt::Time;

// The two ids differ only in the repeated letter, so a store that mixed up subjects would show in
// the tests that use both.
const std::string kOrg = "urn:orva:id:" + std::string(64, 'a');
const std::string kOtherOrg = "urn:orva:id:" + std::string(64, 'b');
// The fraction is 123,456 whole microseconds. PostgreSQL timestamps keep microseconds and no
// finer, so this time comes back from the database equal to what was saved; finer digits would
// break the equality checks below.
const Time kT0 = Time::FromUnix(1'750'000'000, 123'456'000);

// Gives each test a migrated database and three stores that share one pool. The tests create the
// same kOrg again and expect exact row counts, so they rely on a database without rows from an
// earlier test.
class EcosystemStoresTest : public testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp at once and the test body is not run, but TearDown still is.
    if (auto why = MigratedDatabase::UnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto db = MigratedDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.error().message();
    MigratedDatabase m = std::move(db).value();
    // Both handles move into the fixture: the database has to outlive this function just as the
    // pool does, since the stores query it until the test ends.
    testdb_ = std::move(m.db);
    pool_ = std::move(m.pool);
    orgs_ = std::make_shared<PgOrganizationRepository>(pool_);
    tokens_ = std::make_shared<PgBearerTokenRepository>(pool_);
    grants_ = std::make_shared<PgAPIGrantRepository>(pool_);
  }
  void TearDown() override {
    // The pool is null when SetUp skipped or failed before assigning it.
    if (pool_) pool_->Close();
  }

  // Declared before pool_, so it is destroyed after it: members go in reverse order, and the pool
  // lets go of the database first.
  std::unique_ptr<pg::TestDatabase> testdb_;
  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<PgOrganizationRepository> orgs_;
  std::shared_ptr<PgBearerTokenRepository> tokens_;
  std::shared_ptr<PgAPIGrantRepository> grants_;
  Context ctx_;
};

TEST_F(EcosystemStoresTest, OrganizationStatusLifecycle) {
  EXPECT_TRUE(Is(orgs_->GetOrganizationStatus(ctx_, kOrg).error(), ErrOrganizationNotFound));
  ASSERT_TRUE(orgs_->CreateOrganization(ctx_, kOrg, "ACTIVE").ok());
  // A second create with the same id is an error and not an update; status changes go through
  // SetOrganizationStatus.
  EXPECT_TRUE(Is(orgs_->CreateOrganization(ctx_, kOrg, "ACTIVE").error(), ErrOrganizationExists));
  EXPECT_EQ(*orgs_->GetOrganizationStatus(ctx_, kOrg), "ACTIVE");
  ASSERT_TRUE(orgs_->SetOrganizationStatus(ctx_, kOrg, "SUSPENDED").ok());
  EXPECT_EQ(*orgs_->GetOrganizationStatus(ctx_, kOrg), "SUSPENDED");
  // Setting a status does not create a missing organization. The list below confirms it: one row,
  // not two.
  EXPECT_TRUE(
      Is(orgs_->SetOrganizationStatus(ctx_, kOtherOrg, "ACTIVE").error(), ErrOrganizationNotFound));
  auto list = orgs_->ListOrganizations(ctx_);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].status, "SUSPENDED");
}

// Saves a token, reads it back by hash, then revokes it. The hash is the only key used for lookup
// and revocation.
TEST_F(EcosystemStoresTest, TokenRoundTripByHashOnly) {
  ASSERT_TRUE(orgs_->CreateOrganization(ctx_, kOrg, "ACTIVE").ok());
  model::OpaqueBearerToken t{.token_hash = std::string(64, 'f'),
                             .subject_id = kOrg,
                             .status = "ACTIVE",
                             .issued_at = kT0,
                             .expires_at = kT0 + std::chrono::hours(1)};
  ASSERT_TRUE(tokens_->SaveBearerToken(ctx_, t).ok());

  auto got = tokens_->GetBearerToken(ctx_, t.token_hash);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Two layers to check: the outer result tells whether the query worked, the inner optional
  // whether there is such a token.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->subject_id, kOrg);
  EXPECT_EQ((*got)->issued_at, kT0);
  EXPECT_EQ((*got)->expires_at, kT0 + std::chrono::hours(1));

  // An unknown hash is a successful lookup with an empty optional, whereas revoking an unknown
  // hash, further down, is an error.
  auto unknown = tokens_->GetBearerToken(ctx_, std::string(64, 'e'));
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->has_value());

  // Only a 64-digit lower-case hash can be stored: a raw token cannot land in the table.
  model::OpaqueBearerToken raw = t;
  // The rest of the copy is valid and its organization exists, so the hash is what gets the row
  // refused.
  raw.token_hash = "raw-token-text";
  EXPECT_FALSE(tokens_->SaveBearerToken(ctx_, raw).ok());

  // Revoking keeps the row and changes its status. The lookup still returns the token afterwards,
  // so a caller has to look at the status itself.
  ASSERT_TRUE(tokens_->RevokeBearerToken(ctx_, t.token_hash, kT0).ok());
  EXPECT_EQ((*tokens_->GetBearerToken(ctx_, t.token_hash))->status, "REVOKED");
  EXPECT_TRUE(Is(tokens_->RevokeBearerToken(ctx_, std::string(64, 'e'), kT0).error(),
                 ErrBearerTokenNotFound));
}

// No organization is created here, and both records are otherwise well formed, so the missing
// owner is what each store has to report.
TEST_F(EcosystemStoresTest, CredentialsNeedTheirOrganization) {
  model::OpaqueBearerToken t{
      .token_hash = std::string(64, 'f'), .subject_id = kOrg, .status = "ACTIVE", .issued_at = kT0};
  EXPECT_TRUE(Is(tokens_->SaveBearerToken(ctx_, t).error(), ErrOrganizationNotFound));
  model::APIScopeGrant g{.grant_id = "g1",
                         .grantee_subject_id = kOrg,
                         .scope = "SCOPE_API_ANALYTICS_READ",
                         .status = "ACTIVE",
                         .issued_at = kT0};
  EXPECT_TRUE(Is(grants_->SaveAPIScopeGrant(ctx_, g).error(), ErrOrganizationNotFound));
}

// Three grants are stored, g1 and g2 for kOrg and g3 for kOtherOrg; g4 is refused and g2 is then
// revoked. That leaves one active grant for kOrg.
TEST_F(EcosystemStoresTest, ActiveGrantsOfOneSubject) {
  ASSERT_TRUE(orgs_->CreateOrganization(ctx_, kOrg, "ACTIVE").ok());
  ASSERT_TRUE(orgs_->CreateOrganization(ctx_, kOtherOrg, "ACTIVE").ok());
  // Only the id, subject and scope vary between the grants; each starts out ACTIVE.
  auto grant = [&](std::string id, std::string subject, std::string scope) {
    return model::APIScopeGrant{.grant_id = std::move(id),
                                .grantee_subject_id = std::move(subject),
                                .scope = std::move(scope),
                                .status = "ACTIVE",
                                .issued_at = kT0};
  };
  ASSERT_TRUE(grants_->SaveAPIScopeGrant(ctx_, grant("g1", kOrg, "SCOPE_API_ANALYTICS_READ")).ok());
  ASSERT_TRUE(
      grants_->SaveAPIScopeGrant(ctx_, grant("g2", kOrg, "SCOPE_API_ANALYTICS_WRITE")).ok());
  ASSERT_TRUE(
      grants_->SaveAPIScopeGrant(ctx_, grant("g3", kOtherOrg, "SCOPE_API_REGISTRY_READ")).ok());
  // kOrg exists and the id is new, so the scope is the reason for the refusal.
  EXPECT_TRUE(Is(grants_->SaveAPIScopeGrant(ctx_, grant("g4", kOrg, "SCOPE_ADMIN")).error(),
                 ErrUnknownScope));
  ASSERT_TRUE(grants_->RevokeAPIScopeGrant(ctx_, "g2", kT0).ok());

  auto active = grants_->GetActiveScopeGrants(ctx_, kOrg);
  ASSERT_TRUE(active.ok()) << active.error().message();
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].grant_id, "g1");
  // Unlike GetActiveScopeGrants, the listing includes the revoked g2, hence 2 for kOrg; with g3 of
  // the other organization the total is 3.
  EXPECT_EQ(grants_->ListAPIScopeGrants(ctx_, kOrg)->size(), 2u);
  EXPECT_EQ(grants_->ListAPIScopeGrants(ctx_, "")->size(), 3u);
  EXPECT_TRUE(Is(grants_->RevokeAPIScopeGrant(ctx_, "nope", kT0).error(), ErrScopeGrantNotFound));
}

TEST_F(EcosystemStoresTest, DeletingAnOrganizationRemovesItsCredentials) {
  ASSERT_TRUE(orgs_->CreateOrganization(ctx_, kOrg, "ACTIVE").ok());
  ASSERT_TRUE(tokens_
                  ->SaveBearerToken(ctx_, {.token_hash = std::string(64, 'f'),
                                           .subject_id = kOrg,
                                           .status = "ACTIVE",
                                           .issued_at = kT0})
                  .ok());
  // Runs plain SQL, so the clean-up is the schema's work and not a store's. A foreign key without
  // cascading would refuse this DELETE while the token still refers to the organization.
  ASSERT_TRUE(pool_->Exec("DELETE FROM organizations WHERE subject_id = $1", {kOrg}).ok());
  EXPECT_FALSE(tokens_->GetBearerToken(ctx_, std::string(64, 'f'))->has_value());
}

// Setting a key for an issuer that already has one replaces it: the second value is the one read
// back, and the second call is no duplicate error.
TEST_F(EcosystemStoresTest, PublisherKeyByIssuer) {
  auto keys = std::make_shared<PgPublisherKeyRepository>(pool_);
  platform::context::Context vctx;
  EXPECT_TRUE(Is(keys->GetPublisherPublicKey(vctx, "orva-local").error(),
                 engine::verification::ErrPublisherKeyNotFound));
  ASSERT_TRUE(keys->SetPublisherPublicKey(vctx, "orva-local", std::string(64, '1')).ok());
  ASSERT_TRUE(keys->SetPublisherPublicKey(vctx, "orva-local", std::string(64, '2')).ok());
  EXPECT_EQ(*keys->GetPublisherPublicKey(vctx, "orva-local"), std::string(64, '2'));
}

}  // namespace
}  // namespace orva::repository
