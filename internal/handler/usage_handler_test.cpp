/*
 * Sends requests through the real router, handler and usage service in process, and compares
 * status, headers and exact body bytes, including the newline that ends each answer. Do serves one
 * request and keeps it in last_request_, so a test can also look at what serving did to it. Reads
 * and increments pass through a recording repository to an in-memory store, which the tests seed,
 * query or make fail directly. Records are signed with the one key whose public half the handler
 * was given, so their signatures verify.
 */
#include "internal/handler/usage_handler.h"

#include <gtest/gtest.h>

#include "internal/domain/errors.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/timefmt/clock.h"
#include "internal/repository/usage_memory_repository.h"

namespace orva::handler {
namespace {

namespace http = platform::http;
using platform::context::Context;
using platform::errors::Error;
using platform::errors::Result;
using repository::UsageStat;

// Records what the store was asked, and fails on request.
class RecordingRepository final : public repository::UsageRepository {
 public:
  explicit RecordingRepository(const platform::timefmt::Clock& clock)
      : inner_(std::make_shared<repository::InMemoryUsageRepository>(clock)) {}
  // The id is noted before either failure flag is looked at, so a read that fails still shows up
  // in asked. When both flags are set, fail wins.
  Result<UsageStat> GetUsageStat(const Context& ctx, const std::string& id) override {
    asked.push_back(id);
    // The characters <, & and > are there to show how error text is escaped in the JSON answer.
    if (fail) return Error::New("boom <&>").Wrap("failed to query usage stat from postgres");
    if (wrapped_not_found) return domain::ErrUsageStatNotFound.Wrap("cached");
    return inner_->GetUsageStat(ctx, id);
  }
  // Increments are neither recorded nor affected by the flags, so a test can seed the store
  // without disturbing asked.
  Result<UsageStat> IncrementUsageStat(const Context& ctx, const std::string& id, int64_t n,
                                       const std::string& proof) override {
    return inner_->IncrementUsageStat(ctx, id, n, proof);
  }
  // One entry per read, in call order; reads a test makes on repo_ itself are included.
  std::vector<std::string> asked;
  bool fail = false;
  bool wrapped_not_found = false;

 private:
  std::shared_ptr<repository::UsageRepository> inner_;
};

class UsageHandlerTest : public ::testing::Test {
 protected:
  UsageHandlerTest() {
    // A seed must be exactly 32 bytes. A fixed one gives the same key pair, and so the same
    // signatures, on every run.
    key_ = *platform::crypto::Ed25519KeyFromSeed(std::string(32, '\x07'));
    // The service shares repo_ with the fixture, so flags set in a test body take effect on a
    // handler that is already built.
    handler_ =
        std::make_unique<UsageHandler>(std::make_shared<service::RepositoryUsageService>(repo_),
                                       std::vector<std::string>{key_.public_key});
    router_ = SetupUsageRouter(*handler_);
  }

  // Serves one request synchronously and returns its response. Headers are taken by value, so a
  // caller can pass the same set again after an earlier request had fields removed.
  http::Response Do(const std::string& method, const std::string& target, std::string body = {},
                    http::Headers headers = {}) {
    auto req = http::Request::New(method, target, std::move(headers), std::move(body));
    EXPECT_TRUE(req.ok());
    last_request_ = std::move(req).value();
    // Gives the request a peer address, so that finding it empty afterwards proves it was cleared.
    last_request_.set_remote("203.0.113.9", 40000);
    http::Response resp;
    router_.Serve(last_request_, resp);
    return resp;
  }

  // Returns one record as JSON text, ready to be spliced into a "records" array. The signature is
  // made over the canonical form taken while the signature field is still unset, then stored as
  // 128 hexadecimal characters; any other field changed after signing would no longer match it.
  std::string SignedRecord(const std::string& asset, int64_t count, const std::string& proof) {
    service::UsageRecord r{
        .asset_id = asset, .usage_count = count, .publisher_opt_in_proof = proof};
    r.signature = platform::encoding::HexEncode(
        *platform::crypto::Ed25519Sign(key_.private_key, *r.MarshalJCS()));
    platform::json::Writer w;
    service::WriteUsageRecord(w, r);
    return *w.Finish();
  }

  // Must stay declared above repo_, whose initializer uses it: members are built in declaration
  // order.
  platform::timefmt::FakeClock clock_{platform::timefmt::Time::Date(2024, 5, 1, 10, 0, 0)};
  std::shared_ptr<RecordingRepository> repo_ = std::make_shared<RecordingRepository>(clock_);
  platform::crypto::Ed25519KeyPair key_;
  std::unique_ptr<UsageHandler> handler_;
  http::Router router_;
  http::Request last_request_;
};

TEST_F(UsageHandlerTest, SyncThenStats) {
  // A null entry counts as ignored, not failed, hence 2 processed and 1 ignored.
  const std::string body = "{\"records\":[null," + SignedRecord("a<b", 2, "") + "," +
                           SignedRecord("a<b", 3, "p&1") + "]}";
  http::Response r = Do("POST", "/v1/usage/sync", body);
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body(), "{\"processed_count\":2,\"failed_records\":0,\"ignored_records\":1}\n");

  r = Do("GET", "/v1/usage/stats/a%3Cb");
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.body(),
            "{\"asset_id\":\"a\\u003cb\",\"total_usage_count\":5,"
            "\"publisher_opt_in_proof\":\"p\\u00261\",\"last_synced_at\":\"2024-05-01T10:00:00Z\","
            "\"created_at\":\"2024-05-01T10:00:00Z\",\"updated_at\":\"2024-05-01T10:00:00Z\"}\n");
}

TEST_F(UsageHandlerTest, SyncAnswers) {
  struct Case {
    const char* body;
    int status;
    const char* answer;
  };
  constexpr const char* kZero =
      "{\"processed_count\":0,\"failed_records\":0,\"ignored_records\":0}\n";
  // A missing or null list, and even a bare null, is an empty batch, while an empty body is a
  // syntax error. A count of the wrong JSON type ("5") refuses the whole request with 400; a
  // well-typed but unsigned record only adds one to failed_records under a 200.
  const Case kCases[] = {
      {R"({"records": []})", 200, kZero},
      {"{}", 200, kZero},
      {R"({"records": null})", 200, kZero},
      {"null", 200, kZero},
      {"", 400, "{\"error\":\"invalid JSON payload format\"}\n"},
      {"not json", 400, "{\"error\":\"invalid JSON payload format\"}\n"},
      {R"({"records":[{"asset_id":"x","usage_count":"5"}]})", 400,
       "{\"error\":\"invalid JSON payload format\"}\n"},
      {R"({"records":[{"asset_id":"x","usage_count":5}]})", 200,
       "{\"processed_count\":0,\"failed_records\":1,\"ignored_records\":0,\"errors\":[\"invalid "
       "usage record: failed JCS or schema validation\"]}\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    http::Response r = Do("POST", "/v1/usage/sync", c.body);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body(), c.answer);
  }
  // Neither batch naming "x" may have left a row behind.
  EXPECT_FALSE(repo_->GetUsageStat({}, "x").ok());
}

TEST_F(UsageHandlerTest, StatsPaths) {
  ASSERT_TRUE(repo_->IncrementUsageStat({}, "abc", 1, "").ok());
  ASSERT_TRUE(repo_->IncrementUsageStat({}, "a/b", 2, "").ok());
  struct Case {
    const char* target;
    int status;
    const char* asked;  // what the store was asked for; "" when it was not asked
  };
  // One trailing slash is dropped, literal or escaped: a%2Fb%2F decodes to "a/b/" and is looked up
  // as "a/b". Inner slashes belong to the id. An empty id is refused without a read.
  constexpr Case kCases[] = {
      {"/v1/usage/stats/abc", 200, "abc"},
      {"/v1/usage/stats/abc/", 200, "abc"},
      {"/v1/usage/stats/a/b", 200, "a/b"},
      {"/v1/usage/stats/a%2Fb", 200, "a/b"},
      {"/v1/usage/stats/a%2Fb%2F", 200, "a/b"},
      {"/v1/usage/stats/never", 404, "never"},
      {"/v1/usage/stats/", 400, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    // Without this, ids from earlier cases would pile up and the comparison below would fail.
    repo_->asked.clear();
    http::Response r = Do("GET", c.target);
    EXPECT_EQ(r.status(), c.status) << r.body();
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    if (*c.asked) {
      // Comparing the whole vector also proves that the store was read exactly once.
      EXPECT_EQ(repo_->asked, std::vector<std::string>{c.asked});
    } else {
      EXPECT_TRUE(repo_->asked.empty());
      EXPECT_EQ(r.body(), "{\"error\":\"asset_id parameter is required\"}\n");
    }
  }
  EXPECT_EQ(Do("GET", "/v1/usage/stats/never").body(),
            "{\"error\":\"usage statistics not found for asset\"}\n");
}

TEST_F(UsageHandlerTest, StatsFailures) {
  repo_->fail = true;
  http::Response r = Do("GET", "/v1/usage/stats/abc");
  EXPECT_EQ(r.status(), 500);
  EXPECT_EQ(
      r.body(),
      "{\"error\":\"failed to query usage stat from postgres: boom \\u003c\\u0026\\u003e\"}\n");
  // Only the bare not-found value is a 404.
  repo_->fail = false;
  // Works only with fail switched off, as the repository tests that flag first.
  repo_->wrapped_not_found = true;
  EXPECT_EQ(Do("GET", "/v1/usage/stats/abc").status(), 500);

  // HEAD is refused on this route, although /v1/info accepts it, and the refusal is plain text
  // instead of JSON.
  r = Do("HEAD", "/v1/usage/stats/abc");
  EXPECT_EQ(r.status(), 405);
  EXPECT_EQ(r.body(), "Method not allowed\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
}

TEST_F(UsageHandlerTest, ConnectionMetadataIsStrippedBeforeTheStoreIsAsked) {
  http::Headers headers;
  headers.Add("x-forwarded-for", "198.51.100.1");
  headers.Add("X-FORWARDED-FOR", "198.51.100.2");
  headers.Add("User-agent", "secret-agent/1.0");
  headers.Add("x-real-ip", "198.51.100.3");
  headers.Add("Forwarded", "for=198.51.100.4");
  headers.Add("cf-connecting-ip", "198.51.100.5");
  headers.Add("True-Client-IP", "198.51.100.6");
  headers.Add("X-Client-Ip", "198.51.100.7");
  // The control: removal must be selective. Of the nine fields added here only this one may
  // remain, whatever the letter case of the others and even where a name occurs twice.
  headers.Add("X-Other", "kept");
  for (const char* target : {"/v1/usage/stats/abc", "/v1/usage/sync"}) {
    SCOPED_TRACE(target);
    const bool sync = std::string_view(target) == "/v1/usage/sync";
    Do(sync ? "POST" : "GET", target, sync ? "{}" : "", headers);
    EXPECT_EQ(last_request_.headers().fields().size(), 1u);
    EXPECT_EQ(last_request_.Header("X-Other"), "kept");
    EXPECT_EQ(last_request_.remote_ip(), "");
    EXPECT_EQ(last_request_.remote_addr(), "");
  }
}

TEST_F(UsageHandlerTest, InfoAndRouterRules) {
  http::Response r = Do("GET", "/v1/info");
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(
      r.body(),
      "{\"endpoints\":{\"info\":\"GET /v1/info\",\"stats\":\"GET "
      "/v1/usage/stats/{asset_id}\",\"sync\":\"POST /v1/usage/sync\"},\"privacy_mode\":\"100% "
      "Data Stripped (Zero IP/User-Agent logging)\",\"service_name\":\"orva-usage-service\","
      "\"service_version\":\"0.1\",\"status\":\"active\"}\n");
  EXPECT_FALSE(r.headers().Has("Access-Control-Allow-Origin"));

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* header;  // name of a header to check, or ""
    const char* value;
  };
  // A GET that matches no other route gets the HTML page with 200, even on the POST-only sync
  // path, whereas a POST to an unknown path is a 405. Doubled slashes, dot segments and the
  // missing slash after "stats" are answered with a redirect to the cleaned path.
  constexpr Case kCases[] = {
      {"GET", "/", 200, "Content-Type", "text/html; charset=utf-8"},
      {"GET", "/no/such/page", 200, "Content-Type", "text/html; charset=utf-8"},
      {"GET", "/v1/usage/sync", 200, "Content-Type", "text/html; charset=utf-8"},
      {"HEAD", "/v1/info", 200, "Content-Type", "application/json"},
      {"GET", "/favicon.ico", 200, "Content-Type", "image/png"},
      {"GET", "/assets/ov-icon.png", 200, "Content-Type", "image/png"},
      {"GET", "/assets/ov-transparent.png", 200, "Content-Type", "image/png"},
      {"POST", "/v1/info", 405, "Allow", "GET, HEAD"},
      {"POST", "/elsewhere", 405, "Allow", "GET, HEAD"},
      {"PUT", "/v1/usage/sync", 405, "", ""},
      {"GET", "/v1/usage/stats", 301, "Location", "/v1/usage/stats/"},
      {"GET", "/v1//info", 301, "Location", "/v1/info"},
      {"GET", "/v1/usage/./stats/abc", 301, "Location", "/v1/usage/stats/abc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    r = Do(c.method, c.target);
    EXPECT_EQ(r.status(), c.status);
    if (*c.header) {
      EXPECT_EQ(r.Header(c.header), c.value);
    }
  }
}

}  // namespace
}  // namespace orva::handler

namespace orva::handler {
namespace {

// A batch is bounded by records as well as bytes, and its JSON may not decode into a tree many
// times its size; both are refused before any record is checked or stored.
TEST_F(UsageHandlerTest, OversizedBatchesAre413) {
  const std::string record = SignedRecord("a", 1, "");
  // Joins n copies of item with commas: Batch(3, "0") gives {"records":[0,0,0]}.
  auto Batch = [&](size_t n, const std::string& item) {
    std::string body = "{\"records\":[";
    for (size_t i = 0; i < n; ++i) body += (i > 0 ? "," : "") + item;
    return body + "]}";
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* answer;
  };
  // The first case is one record over the limit, the last exactly at it. In the middle one the
  // 200000 zeros sit under "x", not in the top-level list, so it is the size of the decoded tree
  // that refuses a text of only about 400 KB.
  const Case cases[] = {
      {"10001 records", Batch(10001, record), 413,
       "{\"error\":\"too many usage records in one batch (at most 10000)\"}\n"},
      {"small numbers", "{\"x\":[" + Batch(200000, "0") + "]}", 413,
       "{\"error\":\"request body too large\"}\n"},
      {"10000 records", Batch(10000, record), 200,
       "{\"processed_count\":10000,\"failed_records\":0,\"ignored_records\":0}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response r = Do("POST", "/v1/usage/sync", c.body);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.body(), c.answer);
  }
  // Each record counts 1, so a total of exactly 10000 shows that the refused batch of 10001 stored
  // nothing, and that identical records in a batch are each added.
  auto stat = repo_->GetUsageStat({}, "a");
  ASSERT_TRUE(stat.ok());
  EXPECT_EQ(stat->total_usage_count, 10000);
}

}  // namespace
}  // namespace orva::handler
