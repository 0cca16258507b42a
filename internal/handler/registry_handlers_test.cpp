// The registry handlers over a scripted service: what they hand the service (the request's own
// context), what they ask of the container store, how they read the clock (the status
// endpoint's expiry boundary) and the order of the protected routes' layers (the coarse rate
// limit before any token look-up).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/errors.h"
#include "internal/engine/container/container.h"
#include "internal/handler/ratelimit/rate_limiter.h"
#include "internal/handler/registry_nodes_handler.h"
#include "internal/handler/server.h"
#include "internal/platform/context/context.h"
#include "internal/platform/timefmt/clock.h"

namespace orva::handler {
namespace {

namespace errors = platform::errors;
namespace http = platform::http;
namespace timefmt = platform::timefmt;
using errors::Result;
using platform::context::Context;

// Each test builds a request in memory and hands it to the code under test with no socket in
// between, then checks the response together with what the scripted service and stores recorded.
// Single handlers are called straight on a Server or a RegistryNodesHandler. The rate-limit test
// instead sends its requests through the router, so that the layers around the routes run too. A
// last test checks how a Context narrows its deadline.
const std::string kCertID(64, 'c');
// The end of validity of every certificate the service below answers with. It falls on a whole
// second, so one nanosecond earlier lies in the second before, which a check that drops fractions
// would round differently.
const timefmt::Time kValidUntil = timefmt::Time::FromUnix(1740832496, 0);

// Answers the certificate reads and the node listing; records the context each call got.
class ScriptedService final : public service::Service {
 public:
  Result<domain::Certificate> IssueCertificate(const Context&, const std::string&,
                                               const std::string&, const std::string&,
                                               const std::string&) override {
    return errors::Error::New("unused");
  }
  Result<domain::Certificate> QueryCertificate(const Context& ctx, const std::string& id,
                                               const std::string&) override {
    // Keeps a copy, so the test can look at the context after the request that carried it is gone.
    seen = ctx;
    domain::Certificate cert;
    cert.certificate_id = id;
    cert.status = "active";
    cert.valid_until = kValidUntil;
    return cert;
  }
  Result<service::BatchRefreshResult> BatchRefresh(const Context&, const std::vector<std::string>&,
                                                   const std::string&) override {
    return errors::Error::New("unused");
  }
  Result<domain::Certificate> RevokeCertificate(const Context&, const std::string& id,
                                                const std::string& reason_code,
                                                const std::string& operator_identity,
                                                const std::string&) override {
    // The two revocation methods count separately, so a test can tell which form of the route was
    // taken and not just that some revocation happened.
    ++blocking_revocations;
    return Revocation(id, reason_code, operator_identity);
  }
  void RevokeCertificateAsync(const Context&, const std::string& id, const std::string& reason_code,
                              const std::string& operator_identity, const std::string&,
                              CertificateCallback done) override {
    ++loop_revocations;
    // Runs the callback on the calling thread before returning. The deferred test relies on this:
    // it checks its completion count straight after the handler returns, without waiting.
    done(Revocation(id, reason_code, operator_identity));
  }
  Result<std::string> GetContainerMediaBytes(const Context&, const std::string&) override {
    return errors::Error::New("unused");
  }
  Result<domain::RegistryIdentity> GetRegistryIdentity(const Context&) override {
    return errors::Error::New("unused");
  }
  Result<domain::RegistryKeyRevocationList> GetRegistryKeyRevocations(const Context&) override {
    return errors::Error::New("unused");
  }
  Result<std::vector<config::RegistryTarget>> GetRegisteredNodes(const Context& ctx, int64_t,
                                                                 const std::string&) override {
    // Shares the field with QueryCertificate, so a test that uses both calls has to reset it in
    // between.
    seen = ctx;
    return std::vector<config::RegistryTarget>{{"own", "http://127.0.0.1:8080", ""}};
  }
  std::map<std::string, platform::json::Value> GetInfo() const override { return {}; }

  // Empty until a recording call arrives, which keeps "the service was not called" apart from
  // "called with a context that has no deadline".
  std::optional<Context> seen;
  int blocking_revocations = 0;
  int loop_revocations = 0;

 private:
  // By reason code: FRAUD revokes, GONE finds no certificate, BAD is refused, others fail.
  static Result<domain::Certificate> Revocation(const std::string& id,
                                                const std::string& reason_code,
                                                const std::string& operator_identity) {
    if (reason_code == "GONE") return domain::ErrCertificateNotFound;
    if (reason_code == "BAD") return domain::ErrInvalidReasonCode;
    // Any code not named here, such as OTHER, ends as a plain error that the handler has to answer
    // with 500, while the two domain errors above map to 404 and 400.
    if (reason_code != "FRAUD") return errors::Error::New("store down");
    domain::Certificate cert;
    cert.certificate_id = id;
    cert.status = "revoked";
    // Folds the operator into the certificate, giving "FRAUD by" and the identity. If the two
    // handler forms passed different operators, the service would return different certificates.
    cert.reason_code = reason_code + " by " + operator_identity;
    cert.valid_until = kValidUntil;
    return cert;
  }
};

// Hands out one excerpt for every identifier; records what each read asked for.
class ScriptedContainerStore final : public repository::ContainerStore {
 public:
  Result<engine::container::Excerpt> ReadExcerpt(const platform::context::Context& ctx,
                                                 const std::string& id,
                                                 PayloadDigest digest) override {
    // Of the context only the deadline is kept. The digest mode is recorded but does not change
    // the answer: the same excerpt comes back for kSkip and kCompute.
    reads.push_back({id, digest, ctx.deadline});
    return excerpt;
  }

  struct Read {
    std::string id;
    PayloadDigest digest;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  engine::container::Excerpt excerpt;
  std::vector<Read> reads;
};

class RegistryHandlersTest : public testing::Test {
 protected:
  RegistryHandlersTest()
      : service_(std::make_shared<ScriptedService>()),
        server_(std::make_unique<Server>(cfg_, Dependencies())) {}

  // The certificate service and the fake clock; no store.
  ServerDependencies Dependencies() { return {.service = service_, .clock = &clock_}; }

  // Calls the handler through a member pointer, past the router and its layers, so no key check or
  // rate limit applies and no path identifier is filled in. Handlers tested this way take their
  // input from the query string.
  http::Response Get(const std::string& target, const Context& ctx,
                     void (Server::*handler)(http::Request&, http::Response&) const) {
    auto req = http::Request::New("GET", target);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a response.
    EXPECT_TRUE(req.ok());
    req->set_context(ctx);
    http::Response resp;
    (server_.get()->*handler)(*req, resp);
    return resp;
  }

  // The order of these members matters. They are built from top to bottom, and Dependencies()
  // reads service_ and takes the address of clock_ while server_ is being built; they are
  // destroyed in reverse, so the server goes before the clock it points to.
  config::Config cfg_;
  timefmt::FakeClock clock_;
  std::shared_ptr<ScriptedService> service_;
  std::unique_ptr<Server> server_;
};

TEST_F(RegistryHandlersTest, StatusIsExpiredFromTheInstantTheWindowEnds) {
  struct Case {
    // Signed offset from kValidUntil: negative is still inside the window, zero is its very end.
    std::chrono::nanoseconds from_end;
    const char* expired;
  };
  // The middle two cases fix the boundary: one nanosecond before the end is still valid, the end
  // itself is already expired, so the handler has to compare with "now >= valid_until".
  const Case cases[] = {
      {-std::chrono::seconds(1), "\"expired\":false"},
      {-std::chrono::nanoseconds(1), "\"expired\":false"},
      {std::chrono::nanoseconds(0), "\"expired\":true"},
      {std::chrono::hours(1), "\"expired\":true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from_end.count());
    // The server holds a pointer to this clock, so moving it takes effect without building a new
    // server.
    clock_.Set(kValidUntil + c.from_end);
    const http::Response resp =
        Get("/v1/certificates/status?cert_id=" + kCertID, {}, &Server::HandleGetCertStatus);
    EXPECT_EQ(resp.status(), 200);
    EXPECT_NE(resp.body().find(c.expired), std::string::npos) << resp.body();
  }
}

TEST_F(RegistryHandlersTest, HandlersPassTheRequestsOwnContext) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(7);
  Get("/v1/certificates/status?cert_id=" + kCertID, Context{deadline},
      &Server::HandleGetCertStatus);
  ASSERT_TRUE(service_->seen.has_value());
  // Exact equality: a handler that made a fresh context, or shortened this one with its own
  // timeout, would fail here.
  EXPECT_EQ(service_->seen->deadline, deadline);

  // Without the reset the second half could pass on the context left by the status request.
  service_->seen.reset();
  const RegistryNodesHandler nodes(service_, clock_);
  auto req = http::Request::New("GET", "/v1/registry/nodes");
  ASSERT_TRUE(req.ok());
  req->set_context(Context{deadline});
  http::Response resp;
  nodes.HandleGetRegistryNodes(*req, resp);
  EXPECT_EQ(resp.status(), 200);
  ASSERT_TRUE(service_->seen.has_value());
  EXPECT_EQ(service_->seen->deadline, deadline);
}

// The container endpoints read an excerpt of the stored container through the store, with the
// request's context: the metadata endpoint without the payload's digest, verify with it.
TEST_F(RegistryHandlersTest, ContainerEndpointsReadExcerptsFromTheStore) {
  // The keys are out of order and the value holds an ampersand, so the answer shows whether the
  // manifest was put into canonical form and how it was escaped.
  const std::string manifest = R"({"b":1,"a":"x&y"})";
  auto container = engine::container::Pack(manifest, "payload", std::string(64, 's'));
  ASSERT_TRUE(container.ok());
  const std::string metadata = "/v1/metadata/container?cert_id=" + kCertID;

  // No store: no container.
  http::Response resp = Get(metadata, {}, &Server::HandleGetContainerMetadata);
  EXPECT_EQ(resp.status(), 422);
  EXPECT_NE(resp.body().find("Failed to retrieve container media bytes"), std::string::npos);

  auto store = std::make_shared<ScriptedContainerStore>();
  // The excerpt matches the packed container: its full size, its first kHeaderSizeV2 bytes, and
  // the manifest and signature given to Pack. The digest stays empty, as the metadata request asks
  // for none.
  store->excerpt = {.size = static_cast<int64_t>(container->size()),
                    .head = container->substr(0, engine::container::kHeaderSizeV2),
                    .manifest = manifest,
                    .signature = std::string(64, 's'),
                    .payload_sha256 = {}};
  ServerDependencies with_store = Dependencies();
  with_store.containers = store;
  // The server takes its dependencies when it is built, so adding a store means replacing it.
  server_ = std::make_unique<Server>(cfg_, with_store);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  resp = Get(metadata, Context{deadline}, &Server::HandleGetContainerMetadata);
  EXPECT_EQ(resp.status(), 200) << resp.body();
  EXPECT_NE(resp.body().find(R"("manifest_jcs":"{\"a\":\"x\u0026y\",\"b\":1}")"), std::string::npos)
      << resp.body();
  // One request makes exactly one read. ASSERT, because the lines below index into the list.
  ASSERT_EQ(store->reads.size(), 1u);
  EXPECT_EQ(store->reads[0].id, kCertID);
  EXPECT_EQ(store->reads[0].digest, repository::ContainerStore::PayloadDigest::kSkip);
  EXPECT_EQ(store->reads[0].deadline, deadline);

  // Without a publisher key store verify answers 422, after reading the container.
  resp = Get("/v1/verify?cert_id=" + kCertID, {}, &Server::HandleVerifyAsset);
  EXPECT_EQ(resp.status(), 422);
  // The count includes the metadata read above, so verify made one read of its own, at index 1.
  ASSERT_EQ(store->reads.size(), 2u);
  EXPECT_EQ(store->reads[1].digest, repository::ContainerStore::PayloadDigest::kCompute);
}

// With the event-loop path on, the revocation route takes its deferred form, which reads its body
// on the loop: it answers every request as the blocking form does, and refuses a missing or
// wrong key and a bad body without calling the service.
TEST_F(RegistryHandlersTest, DeferredRevocationAnswersAsTheBlockingOne) {
  // Set before the server is rebuilt, so the new server and its router see the key from the start.
  cfg_.admin_api_key = std::string(32, 'k');
  ServerDependencies deps = Dependencies();
  deps.certificates_on_event_loop = true;
  server_ = std::make_unique<Server>(cfg_, deps);
  const http::Router router = server_->SetupRouter();
  const std::string target = "/v1/certificates/" + kCertID + "/revoke";
  auto probe = http::Request::New("POST", target);
  ASSERT_TRUE(probe.ok());
  const http::Router::Match match = router.Resolve(*probe);
  // Resolve only finds the route and runs no handler. A null deferred handler would mean the
  // event-loop option had no effect, leaving nothing to compare.
  ASSERT_NE(match.deferred, nullptr);
  EXPECT_TRUE(match.deferred_body);
  EXPECT_EQ(match.max_body_bytes, kMaxRevokeBodyBytes);

  const std::string key = "Bearer " + cfg_.admin_api_key;
  struct Case {
    const char* name;
    std::string authorization;
    std::string body;
    int status;
    // Needed beside the status, since 400 has two sources: an empty reason is refused by the
    // handler, the code BAD by the service.
    bool reaches_service;
  };
  // The wrong key has the same 32 characters in length as the right one, so its refusal has to
  // come from the content and not the length. A missing key or another scheme gives 401, a Bearer
  // key that does not match gives 403.
  const Case kCases[] = {
      {"no key", "", R"({"reason_code":"FRAUD"})", 401, false},
      {"other scheme", "Basic " + cfg_.admin_api_key, R"({"reason_code":"FRAUD"})", 401, false},
      {"wrong key", "Bearer " + std::string(32, 'x'), R"({"reason_code":"FRAUD"})", 403, false},
      {"malformed body", key, R"({"reason_code":)", 400, false},
      {"wrong type", key, R"({"reason_code":7})", 400, false},
      {"null body", key, "null", 400, false},
      {"empty reason", key, R"({"reason_code":""})", 400, false},
      {"revoked", key, R"({"reason_code":"FRAUD"})", 200, true},
      {"not found", key, R"({"reason_code":"GONE"})", 404, true},
      {"refused reason", key, R"({"reason_code":"BAD"})", 400, true},
      {"store fails", key, R"({"reason_code":"OTHER"})", 500, true},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    http::Response answers[2];
    // Form 0 is the blocking handler, form 1 the deferred one. Each gets a newly built request, so
    // nothing the first leaves behind can reach the second.
    for (int form = 0; form < 2; ++form) {
      http::Headers headers;
      // The "no key" case sends no Authorization header at all, rather than an empty one.
      if (!tc.authorization.empty()) headers.Add("Authorization", tc.authorization);
      auto req = http::Request::New("POST", target, headers, tc.body);
      ASSERT_TRUE(req.ok());
      (void)router.Resolve(*req);  // fills in the path's identifier
      if (form == 0) {
        server_->HandleRevoke(*req, answers[0]);
        continue;
      }
      int done_calls = 0;
      server_->HandleRevokeDeferred(*req, answers[1], [&done_calls] { ++done_calls; });
      // Exactly once, for refusals as well as for answers from the service: zero calls would leave
      // a request unfinished, two would finish it twice.
      EXPECT_EQ(done_calls, 1);
    }
    EXPECT_EQ(answers[0].status(), tc.status) << answers[0].body();
    EXPECT_EQ(answers[1].status(), answers[0].status());
    // Comparing whole bodies also covers the error texts, which the table does not list.
    EXPECT_EQ(answers[1].body(), answers[0].body());
    EXPECT_EQ(answers[1].headers().Get("Content-Type"), "application/json");
    // Expected of each counter on its own: a case that reaches the service makes one blocking call
    // from form 0 and one callback call from form 1.
    const int calls = tc.reaches_service ? 1 : 0;
    EXPECT_EQ(service_->blocking_revocations, calls);
    EXPECT_EQ(service_->loop_revocations, calls);
    // Back to zero, so that the next case counts only its own calls.
    service_->blocking_revocations = service_->loop_revocations = 0;
  }
}

// Knows no token; counts the look-ups.
struct CountingTokens final : repository::BearerTokenRepository {
  std::atomic<int> lookups{0};
  Result<std::optional<model::OpaqueBearerToken>> GetBearerToken(const platform::context::Context&,
                                                                 const std::string&) override {
    ++lookups;
    // A successful look-up that found nothing, not a store error; the protected routes answer it
    // with 401.
    return std::optional<model::OpaqueBearerToken>();
  }
  errors::Status SaveBearerToken(const platform::context::Context&,
                                 const model::OpaqueBearerToken&) override {
    return errors::Ok();
  }
};

struct NoGrants final : repository::APIGrantRepository {
  Result<std::vector<model::APIScopeGrant>> GetActiveScopeGrants(const platform::context::Context&,
                                                                 const std::string&) override {
    // An empty list is a successful read with no grants, as opposed to a failed one.
    return std::vector<model::APIScopeGrant>{};
  }
  errors::Status SaveAPIScopeGrant(const platform::context::Context&,
                                   const model::APIScopeGrant&) override {
    return errors::Ok();
  }
};

TEST(ProtectedRoutesTest, CoarseAddressLimitRefusesBeforeAnyTokenLookup) {
  const config::Config cfg;
  auto clock = std::make_shared<ratelimit::FakeMonotonicClock>();
  // Keeps the count exact. The test never moves the fake clock, so no allowance comes back with
  // time, the getenv stub hides limit settings in the real environment, and no cleanup is started.
  auto limiter = std::make_shared<ratelimit::DualTierRateLimiter>(ratelimit::RateLimiterOptions{
      .clock = clock,
      .getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; },
      .start_cleanup = false});
  auto tokens = std::make_shared<CountingTokens>();
  Server server(cfg, {.service = std::make_shared<ScriptedService>(),
                      .limiter = limiter,
                      .tokens = tokens,
                      .grants = std::make_shared<NoGrants>()});
  const http::Router router = server.SetupRouter();
  // Goes through Serve, so the route's layers run in their real order, unlike the fixture's Get.
  // The status tells how far a request came: 401 means it passed the limit and its token was
  // unknown, 429 that the limit stopped it.
  auto send = [&](const std::string& target, const std::string& peer) {
    http::Headers headers;
    headers.Set("Authorization", "Bearer guessed-token");
    auto req = http::Request::New("GET", target, headers);
    EXPECT_TRUE(req.ok());
    req->set_remote(peer, 40000);
    http::Response resp;
    router.Serve(*req, resp);
    return resp.status();
  };
  // Every protected route shares the client's one allowance of 200.
  const char* kTargets[] = {"/v1/analytics/stats", "/v1/registry/nodes"};
  // The addresses run from ::1 to ::50, four requests each, and the routes alternate: i = 0 is
  // stats from ::1, i = 51 is nodes from ::2. All share their first 64 bits, so they have to count
  // as one client for the allowance to run out after 200.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(send(kTargets[i % 2], "2001:db8:7:7::" + std::to_string(i % 50 + 1)), 401) << i;
  }
  // One look-up per request: though the token is the same each time, its failure is not
  // remembered.
  EXPECT_EQ(tokens->lookups.load(), 200);
  for (const char* target : kTargets) {
    SCOPED_TRACE(target);
    // This address has not been used before, so the refusal shows that the limit covers the whole
    // prefix and not single addresses.
    EXPECT_EQ(send(target, "2001:db8:7:7::ffff"), 429);
  }
  EXPECT_EQ(tokens->lookups.load(), 200) << "a refused request reached the token store";
  // Another client is looked up as before.
  EXPECT_EQ(send("/v1/analytics/stats", "198.51.100.9"), 401);
  // Just one more than before: the two refused requests added nothing and the new client added
  // one.
  EXPECT_EQ(tokens->lookups.load(), 201);
}

TEST(ContextTest, WithinKeepsTheEarlierDeadline) {
  const auto now = std::chrono::steady_clock::now();
  // A context without a deadline gains one.
  EXPECT_TRUE(Context{}.Within(std::chrono::seconds(5)).deadline.has_value());
  const Context soon{now + std::chrono::milliseconds(1)};
  // One hour is later than the millisecond already set, so the deadline stays exactly as it was,
  // even if it has passed by now.
  EXPECT_EQ(soon.Within(std::chrono::hours(1)).deadline, soon.deadline);
  const Context late{now + std::chrono::hours(2)};
  // Five seconds cuts the two hours short. Only the order is checked, as the exact new deadline
  // depends on the moment Within runs.
  EXPECT_LT(*late.Within(std::chrono::seconds(5)).deadline, *late.deadline);
}

}  // namespace
}  // namespace orva::handler
