/*
 * Exercises the bearer middleware against in-memory stores and a clock fixed at one instant, so
 * each refusal can be provoked by changing one record. A test alters the fixture's fakes, sends a
 * request through a freshly built layer, and reads back the response together with the subject the
 * inner handler saw. An absent subject means the handler was never reached. The larger table test
 * wraps the same fakes in call counters and runs the separate-store and credential-store builds
 * over identical records, comparing answers and numbers of store calls. Records must be reset
 * before they are altered, because a reset replaces the fake objects themselves.
 */
#include "internal/handler/bearer_auth.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "internal/handler/context.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/json/reader.h"

namespace orva::handler {
namespace {

namespace errors = platform::errors;
namespace http = platform::http;
using platform::timefmt::FakeClock;
using platform::timefmt::Time;

// A well-formed subject: the 12-character prefix followed by 64 hex digits. The malformed and
// boundary tests depart from this shape.
const std::string kOrg = "urn:orva:id:" + std::string(64, 'a');
// Every issue and expiry time is set relative to this instant, which is also the clock's reading,
// so tests can hit a boundary exactly.
const Time kNow = Time::FromUnix(1'750'000'000);

// Keyed by token hash, so a lookup by the raw credential finds nothing.
struct FakeTokens : repository::BearerTokenRepository {
  std::map<std::string, model::OpaqueBearerToken> by_hash;
  bool fail = false;
  errors::Result<std::optional<model::OpaqueBearerToken>> GetBearerToken(
      const platform::context::Context&, const std::string& hash) override {
    if (fail) return errors::Error::New("store down");
    auto it = by_hash.find(hash);
    // An unknown hash is a successful result holding no token, distinct from the error that `fail`
    // produces; the layer has to refuse both.
    if (it == by_hash.end()) return std::optional<model::OpaqueBearerToken>();
    return std::optional<model::OpaqueBearerToken>(it->second);
  }
  errors::Status SaveBearerToken(const platform::context::Context&,
                                 const model::OpaqueBearerToken& t) override {
    by_hash[t.token_hash] = t;
    return errors::Ok();
  }
};

// Returns its whole list whatever the subject, expired grants included, despite the method's name.
// The expiry tests therefore depend on the layer checking `expires_at` itself.
struct FakeGrants : repository::APIGrantRepository {
  std::vector<model::APIScopeGrant> grants;
  bool fail = false;
  errors::Result<std::vector<model::APIScopeGrant>> GetActiveScopeGrants(
      const platform::context::Context&, const std::string&) override {
    if (fail) return errors::Error::New("store down");
    return grants;
  }
  errors::Status SaveAPIScopeGrant(const platform::context::Context&,
                                   const model::APIScopeGrant& g) override {
    grants.push_back(g);
    return errors::Ok();
  }
};

// Unlike the token fake, a missing record here is an error, ErrOrganizationNotFound, not an empty
// success.
struct FakeOrgs : repository::OrganizationRepository {
  std::map<std::string, std::string> status;
  errors::Result<std::string> GetOrganizationStatus(const platform::context::Context&,
                                                    const std::string& subject) override {
    auto it = status.find(subject);
    if (it == status.end()) return repository::ErrOrganizationNotFound;
    return it->second;
  }
  errors::Status SetOrganizationStatus(const platform::context::Context&, const std::string& s,
                                       const std::string& v) override {
    status[s] = v;
    return errors::Ok();
  }
};

// Varies only scope and expiry; the rest is a valid grant issued an hour ago. Leaving out
// `expires` gives a grant with no end.
model::APIScopeGrant Grant(std::string scope, std::optional<Time> expires = std::nullopt) {
  return {.grant_id = "g",
          .grantee_subject_id = kOrg,
          .scope = std::move(scope),
          .status = "ACTIVE",
          .issued_at = kNow - std::chrono::hours(1),
          .expires_at = expires};
}

class BearerAuthTest : public testing::Test {
 protected:
  BearerAuthTest() { Reset(); }
  // Fresh records: one active token of an active organization that holds the analytics read
  // grant.
  void Reset() {
    // New objects are made instead of clearing the old ones, so a layer or counter built before
    // this call keeps the previous records. Build those after it.
    tokens_ = std::make_shared<FakeTokens>();
    grants_ = std::make_shared<FakeGrants>();
    orgs_ = std::make_shared<FakeOrgs>();
    AddToken("good-token", kOrg, "ACTIVE", kNow - std::chrono::hours(1));
    orgs_->status[kOrg] = "ACTIVE";
    grants_->grants = {Grant("SCOPE_API_ANALYTICS_READ")};
  }
  void AddToken(const std::string& raw, const std::string& subject, const std::string& status,
                Time issued, std::optional<Time> expires = std::nullopt) {
    // The key is the SHA-256 hex of the raw token, so a request matches only if the layer hashes
    // the credential the same way. Adding the same raw token again replaces its record.
    tokens_->by_hash[platform::crypto::Sha256Hex(raw)] = {
        .token_hash = platform::crypto::Sha256Hex(raw),
        .subject_id = subject,
        .status = status,
        .issued_at = issued,
        .expires_at = expires};
  }
  // Runs the layer; returns the response and, when admitted, the subject the handler saw.
  std::pair<http::Response, std::optional<std::string>> Run(
      const std::string& authorization, const std::string& query = "",
      const std::string& scope = "SCOPE_API_ANALYTICS_READ") {
    // Uses the separate-store form of the middleware; the credential-store form goes to RunLayer
    // directly.
    return RunLayer(BearerAuthMiddleware(tokens_, std::make_shared<RepoOrgValidator>(orgs_), scope,
                                         grants_, clock_),
                    authorization, query);
  }
  // Runs `layer` in front of a handler that records the subject it sees.
  static std::pair<http::Response, std::optional<std::string>> RunLayer(
      const http::Middleware& layer, const std::string& authorization, const std::string& query) {
    http::Headers headers;
    // An empty string sends no header at all, so the empty case in HeaderRefusals tests a missing
    // header, not a blank one.
    if (!authorization.empty()) headers.Set("Authorization", authorization);
    // The query is appended as it stands, so callers must include the leading "?".
    auto req = http::Request::New("GET", "/v1/analytics/stats" + query, headers);
    EXPECT_TRUE(req.ok());
    // Stays empty unless the inner handler runs, which makes has_value() the tests' sign of
    // admission.
    std::optional<std::string> seen;
    // Captures a local by reference, which holds because the layer is called, and finishes with
    // the handler, before this function returns. The handler writes nothing, so an admitted
    // response keeps its default status.
    http::Handler next = [&seen](http::Request& r, http::Response&) {
      seen = GetSubjectIDFromContext(r).first;
    };
    auto h = layer(next);
    http::Response resp;
    h(*req, resp);
    return {std::move(resp), seen};
  }

  std::shared_ptr<FakeTokens> tokens_ = std::make_shared<FakeTokens>();
  std::shared_ptr<FakeGrants> grants_ = std::make_shared<FakeGrants>();
  std::shared_ptr<FakeOrgs> orgs_ = std::make_shared<FakeOrgs>();
  // No test moves the clock, so equality with kNow is exact in the window checks.
  FakeClock clock_{kNow};
};

// The messages are compared word for word. The first four go with 401 and the last three with 403,
// so a wording or status change in the layer must be matched here.
constexpr std::string_view kMalformed =
    "Missing or malformed Authorization header with Bearer scheme";
constexpr std::string_view kEmpty = "Empty bearer token credential";
constexpr std::string_view kInvalid = "Invalid, revoked, or expired bearer token credential";
constexpr std::string_view kInactiveOrg = "Inactive or revoked organization identity subject";
constexpr std::string_view kGrantQuery = "Failed to query active scope grants";
constexpr std::string_view kNoScope = "Insufficient API scope grant for required operation";
constexpr std::string_view kBoundary =
    "Organization boundary mismatch between token credential and requested organization";

// Checks the whole refusal contract: status, content type, no WWW-Authenticate header, and the
// JSON error. The ASSERT lines leave only this helper, so the calling test carries on after they
// fail.
void ExpectRefusal(const http::Response& resp, int status, std::string_view message) {
  EXPECT_EQ(resp.status(), status);
  EXPECT_EQ(resp.Header("Content-Type"), "application/json");
  EXPECT_FALSE(resp.headers().Has("WWW-Authenticate"));
  auto body = platform::json::Parse(resp.body());
  ASSERT_TRUE(body.ok()) << resp.body();
  const auto* err = body->Find("error");
  ASSERT_NE(err, nullptr);
  // Every status other than 401 expects the scope code, so a failed grant query and a boundary
  // mismatch share it and differ only by message.
  EXPECT_EQ(err->Find("code")->string_value(),
            status == 401 ? "ERR_API_AUTHENTICATION_REQUIRED" : "ERR_API_INSUFFICIENT_SCOPE");
  EXPECT_EQ(err->Find("message")->string_value(), message);
}

TEST_F(BearerAuthTest, AdmitsAndRecordsSubject) {
  auto [resp, seen] = Run("Bearer good-token");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, kOrg);
  auto [resp2, seen2] = Run("Bearer good-token", "?org_subject_id=" + kOrg);
  EXPECT_EQ(seen2, kOrg);
  auto [resp3, seen3] = Run("Bearer good-token", "?org_subject_id=");
  EXPECT_EQ(seen3, kOrg) << "an empty org_subject_id is ignored";
}

TEST_F(BearerAuthTest, HeaderRefusals) {
  struct Case {
    const char* authorization;
    std::string_view message;
  };
  // The scheme is case-sensitive and needs its space: "Bearer" is malformed while "Bearer " is
  // empty. A credential made only of white space, Unicode included, is empty, but otherwise
  // nothing is trimmed: "Bearer good-token " yields "good-token " with its space, whose hash
  // matches no record.
  const Case cases[] = {
      {"", kMalformed},
      {"bearer good-token", kMalformed},
      {"Bearer", kMalformed},
      {"Basic Z29vZA==", kMalformed},
      {"Bearer    ", kEmpty},
      {"Bearer ", kEmpty},
      {"Bearer \xC2\xA0", kEmpty},                    // U+00A0 alone
      {"Bearer \t\xE3\x80\x80\xE2\x80\xA8", kEmpty},  // U+3000, U+2028
      {"Bearer \xE2\x80\x8B", kInvalid},              // U+200B is not white space
      {"Bearer good-token ", kInvalid},
      {"Bearer  good-token", kInvalid},
      {"Bearer unknown", kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization);
    auto [resp, seen] = Run(c.authorization);
    EXPECT_FALSE(seen.has_value());
    ExpectRefusal(resp, 401, c.message);
  }
}

// The validity window includes its start and excludes its end: issued at kNow admits, expiring at
// kNow refuses. The status must be exactly "ACTIVE".
TEST_F(BearerAuthTest, TokenWindowAndStatus) {
  AddToken("starts-now", kOrg, "ACTIVE", kNow);
  AddToken("ends-now", kOrg, "ACTIVE", kNow - std::chrono::hours(1), kNow);
  AddToken("lower-case", kOrg, "active", kNow - std::chrono::hours(1));
  AddToken("future", kOrg, "ACTIVE", kNow + std::chrono::seconds(1));
  EXPECT_TRUE(Run("Bearer starts-now").second.has_value());
  ExpectRefusal(Run("Bearer ends-now").first, 401, kInvalid);
  ExpectRefusal(Run("Bearer lower-case").first, 401, kInvalid);
  ExpectRefusal(Run("Bearer future").first, 401, kInvalid);
  // A store failure looks to the client like an unknown token. It comes last because the flag
  // stays set for the rest of the test.
  tokens_->fail = true;
  ExpectRefusal(Run("Bearer good-token").first, 401, kInvalid);
}

TEST_F(BearerAuthTest, OrganizationRefusals) {
  const std::string malformed = "org-without-urn";
  AddToken("malformed-subject", malformed, "ACTIVE", kNow - std::chrono::hours(1));
  // The store calls this subject active, so only the check of its form can cause the refusal.
  orgs_->status[malformed] = "ACTIVE";
  ExpectRefusal(Run("Bearer malformed-subject").first, 401, kInactiveOrg);

  // Status is matched exactly: a different case, an empty value or a trailing space all count as
  // inactive.
  for (const char* status : {"SUSPENDED", "active", "", "ACTIVE "}) {
    SCOPED_TRACE(status);
    orgs_->status[kOrg] = status;
    ExpectRefusal(Run("Bearer good-token").first, 401, kInactiveOrg);
  }
  orgs_->status.clear();
  ExpectRefusal(Run("Bearer good-token").first, 401, kInactiveOrg);
  // Restores the record so that the null store below is the only reason left to refuse.
  orgs_->status[kOrg] = "ACTIVE";
  // No organization store at all.
  http::Headers headers;
  headers.Set("Authorization", "Bearer good-token");
  auto req = http::Request::New("GET", "/", headers);
  http::Response resp;
  bool called = false;
  // Assembled by hand because Run wraps orgs_. A validator without a repository must refuse, not
  // admit.
  BearerAuthMiddleware(tokens_, std::make_shared<RepoOrgValidator>(nullptr),
                       "SCOPE_API_ANALYTICS_READ", grants_,
                       clock_)([&](http::Request&, http::Response&) { called = true; })(*req, resp);
  EXPECT_FALSE(called);
  ExpectRefusal(resp, 401, kInactiveOrg);
}

TEST_F(BearerAuthTest, ScopeRefusals) {
  ExpectRefusal(Run("Bearer good-token", "", "SCOPE_API_ANALYTICS_WRITE").first, 403, kNoScope);
  // The expired grant comes first on purpose: a layer that stopped at the first matching scope
  // would refuse here. Expiry at kNow already counts as expired.
  grants_->grants = {Grant("SCOPE_API_ANALYTICS_WRITE", kNow),
                     Grant("SCOPE_API_ANALYTICS_WRITE", kNow + std::chrono::hours(1))};
  EXPECT_TRUE(Run("Bearer good-token", "", "SCOPE_API_ANALYTICS_WRITE").second.has_value())
      << "an expired and an active grant for the same scope admit";
  grants_->grants = {Grant("SCOPE_API_ANALYTICS_WRITE", kNow)};
  ExpectRefusal(Run("Bearer good-token", "", "SCOPE_API_ANALYTICS_WRITE").first, 403, kNoScope);
  // The fixture's token and organization are still good, so the request gets as far as the grant
  // query, whose failure answers 403 and not 500.
  grants_->fail = true;
  ExpectRefusal(Run("Bearer good-token").first, 403, kGrantQuery);
}

TEST_F(BearerAuthTest, OrganizationBoundary) {
  std::string upper = kOrg;
  // Index 20 lies past the 12-character prefix, so this changes the case of the ninth hex digit
  // only. The refusal shows that subjects are compared case-sensitively.
  upper[20] = 'A';
  for (const std::string& other :
       {"urn:orva:id:" + std::string(64, 'b'), upper, std::string("x")}) {
    SCOPED_TRACE(other);
    ExpectRefusal(Run("Bearer good-token", "?org_subject_id=" + other).first, 403, kBoundary);
  }
  // The first value counts when the parameter repeats.
  EXPECT_TRUE(
      Run("Bearer good-token", "?org_subject_id=" + kOrg + "&org_subject_id=x").second.has_value());
}

// The fakes above behind call counters, for both builds of the layer. With the PostgreSQL stores
// each call is one round trip.
struct StoreCalls {
  // `tokens` rises in both builds, `organizations` and `grants` only with separate stores, and
  // `standings` only with the credential store.
  int tokens = 0, organizations = 0, grants = 0, standings = 0;
  // Kept here because FakeOrgs has no failure switch; both counted organization paths read it.
  bool organizations_fail = false;
};

struct CountedTokens final : repository::BearerTokenRepository {
  CountedTokens(std::shared_ptr<FakeTokens> inner, StoreCalls& calls)
      : inner(std::move(inner)), calls(calls) {}
  errors::Result<std::optional<model::OpaqueBearerToken>> GetBearerToken(
      const platform::context::Context& ctx, const std::string& hash) override {
    ++calls.tokens;
    return inner->GetBearerToken(ctx, hash);
  }
  errors::Status SaveBearerToken(const platform::context::Context& ctx,
                                 const model::OpaqueBearerToken& t) override {
    return inner->SaveBearerToken(ctx, t);
  }
  std::shared_ptr<FakeTokens> inner;
  // A reference, so the counters must outlive the wrapper and any middleware holding it.
  StoreCalls& calls;
};

struct CountedOrgs final : repository::OrganizationRepository {
  CountedOrgs(std::shared_ptr<FakeOrgs> inner, StoreCalls& calls)
      : inner(std::move(inner)), calls(calls) {}
  errors::Result<std::string> GetOrganizationStatus(const platform::context::Context& ctx,
                                                    const std::string& subject) override {
    // Counted before the failure check, so a failing call still counts as a round trip.
    ++calls.organizations;
    if (calls.organizations_fail) return errors::Error::New("store down");
    return inner->GetOrganizationStatus(ctx, subject);
  }
  errors::Status SetOrganizationStatus(const platform::context::Context& ctx, const std::string& s,
                                       const std::string& v) override {
    return inner->SetOrganizationStatus(ctx, s, v);
  }
  std::shared_ptr<FakeOrgs> inner;
  StoreCalls& calls;
};

struct CountedGrants final : repository::APIGrantRepository {
  CountedGrants(std::shared_ptr<FakeGrants> inner, StoreCalls& calls)
      : inner(std::move(inner)), calls(calls) {}
  errors::Result<std::vector<model::APIScopeGrant>> GetActiveScopeGrants(
      const platform::context::Context& ctx, const std::string& subject) override {
    ++calls.grants;
    return inner->GetActiveScopeGrants(ctx, subject);
  }
  errors::Status SaveAPIScopeGrant(const platform::context::Context& ctx,
                                   const model::APIScopeGrant& g) override {
    return inner->SaveAPIScopeGrant(ctx, g);
  }
  std::shared_ptr<FakeGrants> inner;
  StoreCalls& calls;
};

// Answers the standing from the same fakes, in one counted call.
struct CountedCredentials final : repository::CredentialStore {
  CountedCredentials(std::shared_ptr<FakeOrgs> orgs, std::shared_ptr<FakeGrants> grants,
                     StoreCalls& calls)
      : orgs(std::move(orgs)), grants(std::move(grants)), calls(calls) {}
  repository::OrganizationStanding GetOrganizationStanding(const platform::context::Context& ctx,
                                                           const std::string& subject,
                                                           bool with_grants) override {
    // One count whether or not grants are requested, since it stands for a single round trip.
    ++calls.standings;
    repository::OrganizationStanding standing;
    // Only the status fails here; grants may still be filled in or carry their own error. The
    // layer must therefore judge status before grants to keep the separate stores' order.
    standing.status = calls.organizations_fail ? errors::Error::New("store down")
                                               : orgs->GetOrganizationStatus(ctx, subject);
    if (with_grants) standing.grants = grants->GetActiveScopeGrants(ctx, subject);
    return standing;
  }
  std::shared_ptr<FakeOrgs> orgs;
  std::shared_ptr<FakeGrants> grants;
  StoreCalls& calls;
};

// Both builds of the layer over the same records: the credential store's answers, refusal order
// and messages are those of the separate stores, in one store call fewer once the token is
// valid (two instead of three for an admitted request).
TEST_F(BearerAuthTest, CredentialStoreBuildKeepsTheRefusalOrderInFewerStoreCalls) {
  const std::string malformed = "org-without-urn";
  const std::string other_org = "?org_subject_id=urn:orva:id:" + std::string(64, 'b');
  struct Case {
    const char* name;
    // Runs after the reset and before the layers are built. It receives the counters because the
    // organization failure switch lives in them.
    std::function<void(StoreCalls&)> arrange;
    std::string token, query, scope;
    int status;  // 0: admitted
    std::string_view message;
    // Expected totals: token, organization and grant calls for the separate stores; token and
    // standing calls for the credential store.
    int separate_calls, credential_calls;
  };
  const auto no_change = [](StoreCalls&) {};
  const auto suspended = [this](StoreCalls&) { orgs_->status[kOrg] = "SUSPENDED"; };
  // Many rows carry several defects at once, and the expected message shows which is judged first:
  // token, organization, grant, then boundary. A suspended organization asking for an ungranted
  // scope with a foreign org_subject_id gets kInactiveOrg after two calls in either build. A
  // malformed subject stops after the token lookup, so both builds make one call.
  const Case cases[] = {
      {"admitted", no_change, "good-token", "", "SCOPE_API_ANALYTICS_READ", 0, "", 3, 2},
      {"admitted without a scope", no_change, "good-token", "", "", 0, "", 2, 2},
      {"unknown token before an inactive organization", suspended, "unknown", other_org,
       "SCOPE_API_ANALYTICS_WRITE", 401, kInvalid, 1, 1},
      {"failing token store", [this](StoreCalls&) { tokens_->fail = true; }, "good-token", "",
       "SCOPE_API_ANALYTICS_READ", 401, kInvalid, 1, 1},
      {"inactive organization before a missing grant and the boundary", suspended, "good-token",
       other_org, "SCOPE_API_ANALYTICS_WRITE", 401, kInactiveOrg, 2, 2},
      {"unknown organization", [this](StoreCalls&) { orgs_->status.clear(); }, "good-token", "",
       "SCOPE_API_ANALYTICS_READ", 401, kInactiveOrg, 2, 2},
      {"malformed subject is not looked up",
       [this, &malformed](StoreCalls&) { orgs_->status[malformed] = "ACTIVE"; },
       "malformed-subject", "", "SCOPE_API_ANALYTICS_READ", 401, kInactiveOrg, 1, 1},
      {"failing organization store before failing grants",
       [this](StoreCalls& c) {
         // With both stores failing, the organization message must win, even though the credential
         // store returns both errors in one answer.
         c.organizations_fail = true;
         grants_->fail = true;
       },
       "good-token", "", "SCOPE_API_ANALYTICS_READ", 401, kInactiveOrg, 2, 2},
      {"failing grant store before the boundary", [this](StoreCalls&) { grants_->fail = true; },
       "good-token", other_org, "SCOPE_API_ANALYTICS_READ", 403, kGrantQuery, 3, 2},
      {"expired grant before the boundary",
       [this](StoreCalls&) { grants_->grants = {Grant("SCOPE_API_ANALYTICS_READ", kNow)}; },
       "good-token", other_org, "SCOPE_API_ANALYTICS_READ", 403, kNoScope, 3, 2},
      {"grant of another scope", no_change, "good-token", "", "SCOPE_API_REGISTRY_READ", 403,
       kNoScope, 3, 2},
      {"boundary", no_change, "good-token", other_org, "SCOPE_API_ANALYTICS_READ", 403, kBoundary,
       3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come first: it replaces the fakes, and the extra token, the row's changes and the
    // counting wrappers all have to act on the new ones. The lambdas read the members when called,
    // so they reach the fresh objects.
    Reset();
    AddToken("malformed-subject", malformed, "ACTIVE", kNow - std::chrono::hours(1));
    StoreCalls calls;
    c.arrange(calls);
    auto tokens = std::make_shared<CountedTokens>(tokens_, calls);
    const http::Middleware separate = BearerAuthMiddleware(
        tokens, std::make_shared<RepoOrgValidator>(std::make_shared<CountedOrgs>(orgs_, calls)),
        c.scope, std::make_shared<CountedGrants>(grants_, calls), clock_);
    const http::Middleware credential = BearerAuthMiddleware(
        tokens, std::make_shared<CountedCredentials>(orgs_, grants_, calls), c.scope, clock_);

    auto [separate_resp, separate_seen] = RunLayer(separate, "Bearer " + c.token, c.query);
    EXPECT_EQ(calls.tokens + calls.organizations + calls.grants, c.separate_calls);
    EXPECT_EQ(calls.standings, 0);
    // Zeroes the counters between the runs but carries the failure switch over, so the second
    // build meets the same conditions. Assigning in place matters because the wrappers refer to
    // this object.
    calls = {.organizations_fail = calls.organizations_fail};
    auto [credential_resp, credential_seen] = RunLayer(credential, "Bearer " + c.token, c.query);
    EXPECT_EQ(calls.tokens + calls.standings, c.credential_calls);
    // The credential build must not fall back on the separate organization and grant stores.
    EXPECT_EQ(calls.organizations + calls.grants, 0);

    for (const auto* run : {&separate_resp, &credential_resp}) {
      if (c.status == 0) {
        EXPECT_EQ(run->status(), 200);
      } else {
        ExpectRefusal(*run, c.status, c.message);
      }
    }
    // Both builds must hand the handler the same subject, or both must withhold the call.
    EXPECT_EQ(separate_seen, credential_seen);
    EXPECT_EQ(credential_seen.has_value(), c.status == 0);
  }
}

// Token and grant are valid here, so the null store is the sole cause. The layer has to answer as
// for an inactive organization instead of using the pointer or admitting the request.
TEST_F(BearerAuthTest, NoCredentialStoreMeansEveryOrganizationIsInactive) {
  ExpectRefusal(
      RunLayer(BearerAuthMiddleware(tokens_, std::shared_ptr<repository::CredentialStore>(),
                                    "SCOPE_API_ANALYTICS_READ", clock_),
               "Bearer good-token", "")
          .first,
      401, kInactiveOrg);
}

}  // namespace
}  // namespace orva::handler
