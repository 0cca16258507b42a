// The ecosystem API's stores against a real PostgreSQL: tokens, grants, organizations and
// publisher keys, including the ownership constraints of the schema; and the credential store,
// which reads an organization's status and grants together.
#include <gtest/gtest.h>

#include "internal/platform/pg/test_database.h"
#include "internal/repository/api_grant_repository.h"
#include "internal/repository/bearer_token_repository.h"
#include "internal/repository/credential_store.h"
#include "internal/repository/migrated_database.h"
#include "internal/repository/organization_repository.h"
#include "internal/repository/publisher_key_repository.h"

namespace orva::repository {
namespace {

using platform::context::Context;

namespace pg = platform::pg;
using platform::errors::Is;
using platform::timefmt::Time;

const std::string kOrg = "urn:orva:id:" + std::string(64, 'a');
const std::string kOtherOrg = "urn:orva:id:" + std::string(64, 'b');
// The nanoseconds are whole microseconds (123456), the precision the database keeps. With
// 123'456'789 the stored instant would come back as 123'456'000 and the equality checks on times
// would fail.
const Time kT0 = Time::FromUnix(1'750'000'000, 123'456'000);

class EcosystemStoresTest : public testing::Test {
 protected:
  // The database and its pool are moved out of the helper into separate members, so tests can run
  // SQL on the pool or close it themselves. The stores all share that pool and see each other's
  // rows.
  void SetUp() override {
    if (auto why = MigratedDatabase::UnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto db = MigratedDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.error().message();
    MigratedDatabase m = std::move(db).value();
    testdb_ = std::move(m.db);
    pool_ = std::move(m.pool);
    orgs_ = std::make_shared<PgOrganizationRepository>(pool_);
    tokens_ = std::make_shared<PgBearerTokenRepository>(pool_);
    grants_ = std::make_shared<PgAPIGrantRepository>(pool_);
  }
  void TearDown() override {
    // The pool is null when SetUp skipped or failed. One test closes the pool itself, so Close
    // also has to accept a second call.
    if (pool_) pool_->Close();
  }

  // Declared before the pool and the stores because members are destroyed in reverse order: the
  // database object goes last, after everything that may hold connections to it.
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
  // A second create is refused even with the same status; it is neither an update nor a silent
  // success.
  EXPECT_TRUE(Is(orgs_->CreateOrganization(ctx_, kOrg, "ACTIVE").error(), ErrOrganizationExists));
  EXPECT_EQ(*orgs_->GetOrganizationStatus(ctx_, kOrg), "ACTIVE");
  ASSERT_TRUE(orgs_->SetOrganizationStatus(ctx_, kOrg, "SUSPENDED").ok());
  EXPECT_EQ(*orgs_->GetOrganizationStatus(ctx_, kOrg), "SUSPENDED");
  // Setting the status of an unknown subject must not create it, which the list of exactly one
  // organization below confirms.
  EXPECT_TRUE(
      Is(orgs_->SetOrganizationStatus(ctx_, kOtherOrg, "ACTIVE").error(), ErrOrganizationNotFound));
  auto list = orgs_->ListOrganizations(ctx_);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].status, "SUSPENDED");
}

TEST_F(EcosystemStoresTest, TokenRoundTripByHashOnly) {
  // The organization comes first, since a token whose subject has no organization is refused.
  ASSERT_TRUE(orgs_->CreateOrganization(ctx_, kOrg, "ACTIVE").ok());
  model::OpaqueBearerToken t{.token_hash = std::string(64, 'f'),
                             .subject_id = kOrg,
                             .status = "ACTIVE",
                             .issued_at = kT0,
                             .expires_at = kT0 + std::chrono::hours(1)};
  ASSERT_TRUE(tokens_->SaveBearerToken(ctx_, t).ok());

  auto got = tokens_->GetBearerToken(ctx_, t.token_hash);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Two layers are checked: the Result says whether the read worked, the optional inside it
  // whether a token was found.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->subject_id, kOrg);
  EXPECT_EQ((*got)->issued_at, kT0);
  EXPECT_EQ((*got)->expires_at, kT0 + std::chrono::hours(1));

  // An unknown hash is a successful read with no token, not an error. Revoking the same hash, at
  // the end of this test, does answer an error.
  auto unknown = tokens_->GetBearerToken(ctx_, std::string(64, 'e'));
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->has_value());

  // Only a 64-digit lower-case hash can be stored: a raw token cannot land in the table.
  model::OpaqueBearerToken raw = t;
  raw.token_hash = "raw-token-text";
  EXPECT_FALSE(tokens_->SaveBearerToken(ctx_, raw).ok());

  // Revoking keeps the row and changes its status, so the token can still be read afterwards as
  // "REVOKED".
  ASSERT_TRUE(tokens_->RevokeBearerToken(ctx_, t.token_hash, kT0).ok());
  EXPECT_EQ((*tokens_->GetBearerToken(ctx_, t.token_hash))->status, "REVOKED");
  EXPECT_TRUE(Is(tokens_->RevokeBearerToken(ctx_, std::string(64, 'e'), kT0).error(),
                 ErrBearerTokenNotFound));
}

TEST_F(EcosystemStoresTest, CredentialsNeedTheirOrganization) {
  model::OpaqueBearerToken t{
      .token_hash = std::string(64, 'f'), .subject_id = kOrg, .status = "ACTIVE", .issued_at = kT0};
  // No organization has been created, so both saves must name the missing organization as the
  // cause rather than report a general insert failure.
  EXPECT_TRUE(Is(tokens_->SaveBearerToken(ctx_, t).error(), ErrOrganizationNotFound));
  model::APIScopeGrant g{.grant_id = "g1",
                         .grantee_subject_id = kOrg,
                         .scope = "SCOPE_API_ANALYTICS_READ",
                         .status = "ACTIVE",
                         .issued_at = kT0};
  EXPECT_TRUE(Is(grants_->SaveAPIScopeGrant(ctx_, g).error(), ErrOrganizationNotFound));
}

TEST_F(EcosystemStoresTest, ActiveGrantsOfOneSubject) {
  ASSERT_TRUE(orgs_->CreateOrganization(ctx_, kOrg, "ACTIVE").ok());
  ASSERT_TRUE(orgs_->CreateOrganization(ctx_, kOtherOrg, "ACTIVE").ok());
  // Every grant gets the same issue time, so issue order cannot rank them. The test therefore
  // leaves kOrg a single active grant and checks no order.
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
  // The scope is refused although the organization exists, and no row may remain: g4 would
  // otherwise raise the count for kOrg below from 2 to 3.
  EXPECT_TRUE(Is(grants_->SaveAPIScopeGrant(ctx_, grant("g4", kOrg, "SCOPE_ADMIN")).error(),
                 ErrUnknownScope));
  ASSERT_TRUE(grants_->RevokeAPIScopeGrant(ctx_, "g2", kT0).ok());

  auto active = grants_->GetActiveScopeGrants(ctx_, kOrg);
  ASSERT_TRUE(active.ok()) << active.error().message();
  // Of the three stored grants, g2 is revoked and g3 belongs to the other organization, which
  // leaves g1.
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].grant_id, "g1");
  // Listing ignores the status, so the revoked g2 is counted along with g1.
  EXPECT_EQ(grants_->ListAPIScopeGrants(ctx_, kOrg)->size(), 2u);
  EXPECT_EQ(grants_->ListAPIScopeGrants(ctx_, "")->size(), 3u);
  EXPECT_TRUE(Is(grants_->RevokeAPIScopeGrant(ctx_, "nope", kT0).error(), ErrScopeGrantNotFound));
}

// The credential store answers what the organization and grant stores answer one at a time.
TEST_F(EcosystemStoresTest, CredentialStoreReadsStatusAndActiveGrantsInOneCall) {
  const std::string suspended = "urn:orva:id:" + std::string(64, 'c');
  const std::string unknown = "urn:orva:id:" + std::string(64, 'd');
  ASSERT_TRUE(orgs_->CreateOrganization(ctx_, kOrg, "ACTIVE").ok());
  ASSERT_TRUE(orgs_->CreateOrganization(ctx_, kOtherOrg, "ACTIVE").ok());
  ASSERT_TRUE(orgs_->CreateOrganization(ctx_, suspended, "SUSPENDED").ok());
  // `issued_after` gives each grant its own second after kT0, which makes the issue order
  // definite. The assertion inside returns from the lambda only, so a failed save marks the test
  // as failed but does not stop it.
  auto save = [&](std::string id, const std::string& subject, std::string scope,
                  std::chrono::seconds issued_after, std::optional<Time> expires = std::nullopt) {
    ASSERT_TRUE(grants_
                    ->SaveAPIScopeGrant(ctx_, {.grant_id = std::move(id),
                                               .grantee_subject_id = subject,
                                               .scope = std::move(scope),
                                               .status = "ACTIVE",
                                               .issued_at = kT0 + issued_after,
                                               .expires_at = expires})
                    .ok());
  };
  // In issue order: an expired grant (the caller tests the window), the active one, a revoked
  // one, and grants of other organizations.
  save("g-expired", kOrg, "SCOPE_API_ANALYTICS_WRITE", std::chrono::seconds(0), kT0);
  // No expiry is passed here, unlike g-expired, whose expiry equals its issue time kT0. Both have
  // the status "ACTIVE", and that is all the statement filters on.
  save("g-read", kOrg, "SCOPE_API_ANALYTICS_READ", std::chrono::seconds(1));
  save("g-revoked", kOrg, "SCOPE_API_REGISTRY_READ", std::chrono::seconds(2));
  ASSERT_TRUE(grants_->RevokeAPIScopeGrant(ctx_, "g-revoked", kT0).ok());
  save("g-other", kOtherOrg, "SCOPE_API_REGISTRY_READ", std::chrono::seconds(3));
  save("g-suspended", suspended, "SCOPE_API_ANALYTICS_READ", std::chrono::seconds(4));

  PgCredentialStore credentials(pool_);
  struct Case {
    std::string subject;
    std::string status;  // empty: ErrOrganizationNotFound
    std::vector<std::string> grant_ids;
  };
  // The suspended organization still gets its grant: the status does not filter the grants, so
  // callers must look at both parts. The last subject replaces the letter at index 20, past the
  // 12-character prefix, with a capital one, and must be as unknown as a subject that was never
  // created.
  const Case cases[] = {
      {kOrg, "ACTIVE", {"g-expired", "g-read"}},
      {kOtherOrg, "ACTIVE", {"g-other"}},
      {suspended, "SUSPENDED", {"g-suspended"}},
      {unknown, "", {}},
      {kOrg.substr(0, 20) + "A" + kOrg.substr(21), "", {}},  // byte for byte, no case folding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    const OrganizationStanding standing =
        credentials.GetOrganizationStanding(ctx_, c.subject, true);
    if (c.status.empty()) {
      EXPECT_TRUE(Is(standing.status.error(), ErrOrganizationNotFound));
    } else {
      ASSERT_TRUE(standing.status.ok()) << standing.status.error().message();
      EXPECT_EQ(*standing.status, c.status);
    }
    // The grants part succeeds even for an unknown subject, where it is merely empty. Only the
    // status part tells an unknown organization from one without grants.
    ASSERT_TRUE(standing.grants.ok()) << standing.grants.error().message();
    std::vector<std::string> ids;
    for (const model::APIScopeGrant& g : *standing.grants) ids.push_back(g.grant_id);
    // Comparing the vectors also checks the order, g-expired before g-read.
    EXPECT_EQ(ids, c.grant_ids);
    // The same records as the separate stores read them.
    auto separate = grants_->GetActiveScopeGrants(ctx_, c.subject);
    ASSERT_TRUE(separate.ok());
    // Must be fatal, because the loop below indexes both lists by the size of one.
    ASSERT_EQ(separate->size(), standing.grants->size());
    for (size_t i = 0; i < separate->size(); ++i) {
      EXPECT_EQ((*separate)[i].scope, (*standing.grants)[i].scope);
      EXPECT_EQ((*separate)[i].issued_at, (*standing.grants)[i].issued_at);
      EXPECT_EQ((*separate)[i].expires_at, (*standing.grants)[i].expires_at);
    }
  }

  // Without grants: the status alone.
  const OrganizationStanding status_only = credentials.GetOrganizationStanding(ctx_, kOrg, false);
  EXPECT_EQ(*status_only.status, "ACTIVE");
  // Grants that were not asked for look the same as an organization with none: success and an
  // empty list.
  ASSERT_TRUE(status_only.grants.ok());
  EXPECT_TRUE(status_only.grants->empty());

  // Nothing cached: a change shows in the next call.
  ASSERT_TRUE(orgs_->SetOrganizationStatus(ctx_, kOrg, "SUSPENDED").ok());
  ASSERT_TRUE(grants_->RevokeAPIScopeGrant(ctx_, "g-read", kT0).ok());
  const OrganizationStanding changed = credentials.GetOrganizationStanding(ctx_, kOrg, true);
  EXPECT_EQ(*changed.status, "SUSPENDED");
  // g-read is gone once revoked, while g-expired remains, since passing its expiry does not change
  // its stored status.
  ASSERT_EQ(changed.grants->size(), 1u);
  EXPECT_EQ((*changed.grants)[0].grant_id, "g-expired");
}

// A store failure is reported in both parts, never as an unknown organization.
TEST_F(EcosystemStoresTest, CredentialStoreFailureReachesBothParts) {
  ASSERT_TRUE(orgs_->CreateOrganization(ctx_, kOrg, "ACTIVE").ok());
  PgCredentialStore credentials(pool_);
  // A call that works first shows that the later failure comes from the renamed column and not
  // from the setup.
  ASSERT_TRUE(credentials.GetOrganizationStanding(ctx_, kOrg, true).status.ok());
  // The statements are prepared on the pool's one connection; renaming the column makes the
  // first fail on the server inside the pipeline, and the grants after it are not read.
  ASSERT_TRUE(pool_->Exec("ALTER TABLE organizations RENAME COLUMN status TO state").ok());
  OrganizationStanding failed = credentials.GetOrganizationStanding(ctx_, kOrg, true);
  ASSERT_FALSE(failed.status.ok());
  EXPECT_FALSE(Is(failed.status.error(), ErrOrganizationNotFound));
  // rfind with position 0 tests for a prefix. This prefix comes from the status reader, so the
  // pipeline itself ran and the failure belongs to its first statement; a failed exchange would
  // read "failed to read organization standing" instead.
  EXPECT_EQ(failed.status.error().message().rfind("failed to read organization status: ", 0), 0u)
      << failed.status.error().message();
  ASSERT_FALSE(failed.grants.ok());
  // Both statements share one implicit transaction, so the error in the first aborts the second,
  // and the grants part reports that abort rather than an empty list.
  EXPECT_TRUE(Is(failed.grants.error(), pg::ErrPipelineAborted)) << failed.grants.error().message();
  // Restores the column so that the closed pool is the one remaining cause of the next failure.
  ASSERT_TRUE(pool_->Exec("ALTER TABLE organizations RENAME COLUMN state TO status").ok());

  // No connection at all.
  pool_->Close();
  // Now Acquire fails before anything is sent, and both parts carry the same wrapped error. Is
  // still finds ErrPoolClosed beneath the wrapping.
  failed = credentials.GetOrganizationStanding(ctx_, kOrg, true);
  ASSERT_FALSE(failed.status.ok());
  EXPECT_TRUE(Is(failed.status.error(), pg::ErrPoolClosed)) << failed.status.error().message();
  ASSERT_FALSE(failed.grants.ok());
  EXPECT_TRUE(Is(failed.grants.error(), pg::ErrPoolClosed));
}

TEST_F(EcosystemStoresTest, DeletingAnOrganizationRemovesItsCredentials) {
  ASSERT_TRUE(orgs_->CreateOrganization(ctx_, kOrg, "ACTIVE").ok());
  ASSERT_TRUE(tokens_
                  ->SaveBearerToken(ctx_, {.token_hash = std::string(64, 'f'),
                                           .subject_id = kOrg,
                                           .status = "ACTIVE",
                                           .issued_at = kT0})
                  .ok());
  // Deletes with plain SQL, so the removal of the token has to come from the schema and not from a
  // store's code.
  ASSERT_TRUE(pool_->Exec("DELETE FROM organizations WHERE subject_id = $1", {kOrg}).ok());
  EXPECT_FALSE(tokens_->GetBearerToken(ctx_, std::string(64, 'f'))->has_value());
}

TEST_F(EcosystemStoresTest, PublisherKeyByIssuer) {
  auto keys = std::make_shared<PgPublisherKeyRepository>(pool_);
  platform::context::Context vctx;
  EXPECT_TRUE(Is(keys->GetPublisherPublicKey(vctx, "orva-local").error(),
                 engine::verification::ErrPublisherKeyNotFound));
  ASSERT_TRUE(keys->SetPublisherPublicKey(vctx, "orva-local", std::string(64, '1')).ok());
  // Setting a key for an issuer that already has one succeeds and replaces it, unlike creating an
  // organization twice; the read below must return the second value.
  ASSERT_TRUE(keys->SetPublisherPublicKey(vctx, "orva-local", std::string(64, '2')).ok());
  EXPECT_EQ(*keys->GetPublisherPublicKey(vctx, "orva-local"), std::string(64, '2'));
}

}  // namespace
}  // namespace orva::repository
