// Black-box tests of the registry's protected ecosystem API: bearer tokens and scope grants,
// the node listing, analytics ingestion and statistics, and orvactl's provisioning commands.
// Organizations, tokens and grants are provisioned straight in the database (or with orvactl);
// certificates are issued over HTTP and given a stored container with an opt-in manifest.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "internal/engine/container/container.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/encoding/base64.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/encoding/random.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/pg/pool.h"
#include "internal/platform/timefmt/rfc3339.h"
#include "tests/registry/registry_fixture.h"
#include "tests/support/raw_http.h"

namespace orva::tests {
namespace {

namespace crypto = platform::crypto;
namespace encoding = platform::encoding;
namespace json = platform::json;
namespace pg = platform::pg;
namespace timefmt = platform::timefmt;

// Repeats one character 64 times after the lower-case prefix. Different lower-case hex digits
// therefore give different organizations in canonical form.
std::string Subject(char digit) { return "urn:orva:id:" + std::string(64, digit); }

// The result includes the surrounding quotes, so bodies put together by hand must not add their
// own.
std::string Quote(const std::string& s) { return json::Quote(s); }

// A cursor token as the registry makes them, signed with the test's known key.
std::string SignCursor(const std::string& op, const std::string& query_hash,
                       const std::string& filter, int64_t limit, const std::string& sort,
                       const std::string& org, int64_t issued_at, const std::string& last_bucket,
                       const std::string& last_id) {
  // The HMAC covers the JSON text itself, not its Base64 form. The token is the URL-safe Base64 of
  // that text, a dot, and the HMAC in hex, so a test can break one member and still present a
  // valid signature.
  json::Writer w;
  w.BeginObject()
      .Member("op", op)
      .Member("query_hash", query_hash)
      .Member("filter", filter)
      .Member("limit", limit)
      .Member("sort", sort)
      .Member("org_id", org)
      .Member("issued_at", issued_at)
      .Member("last_bucket_start", last_bucket)
      .Member("last_id", last_id)
      .EndObject();
  const std::string body = *w.Finish();
  return encoding::Base64RawUrlEncode(body) + "." +
         encoding::HexEncode(crypto::HmacSha256(kCursorSecret, body));
}

// Cuts the current time down to the UTC day and then adds whole days of 24 hours: 0 is today, -1
// yesterday, 1 tomorrow. The clock is read at each call.
std::string Midnight(int64_t days_from_today) {
  auto t = timefmt::Time::FromUnix(time(nullptr)).Truncate(std::chrono::hours(24)) +
           std::chrono::hours(24 * days_from_today);
  return timefmt::FormatRFC3339(t);
}

// StartRegistry must run before Exec, Provision, Asset or Count, because it opens the pool they
// use. Asset stores the public half of publisher_ and Proof signs with the private half, so the
// events a test builds verify against the key in the database.
class OrgTest : public RegistryTest {
 protected:
  void StartRegistry(std::map<std::string, std::string> extra = {}) {
    auto env = BaseEnv();
    env.insert(extra.begin(), extra.end());
    Start(env);
    // Opened after Start, since the registry's own migrations create the tables that the helpers
    // write to.
    auto pool = pg::Pool::Open(db_->dsn());
    ASSERT_TRUE(pool.ok());
    pool_ = *pool;
  }
  void TearDown() override {
    // The pool is null in a test that does not call StartRegistry. It is closed before the base
    // class cleans up, so the helpers' connections to the test database are gone by then.
    if (pool_) pool_->Close();
    RegistryTest::TearDown();
  }

  // ASSERT_TRUE leaves only this helper. The failure is recorded, but the calling test goes on
  // with its next statement.
  void Exec(const std::string& sql, std::initializer_list<pg::Param> params = {}) {
    auto r = pool_->Exec(sql, params);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }

  // An organization with the given status and scopes; returns a fresh raw token for it.
  std::string Provision(const std::string& subject, std::vector<std::string> scopes,
                        const std::string& status = "ACTIVE") {
    // Provisioning the same subject again updates its status and adds another token beside the
    // earlier ones.
    Exec(
        "INSERT INTO organizations (subject_id, status) VALUES ($1, $2) "
        "ON CONFLICT (subject_id) DO UPDATE SET status = EXCLUDED.status",
        {subject, status});
    // The raw token is 64 hex digits from 32 random bytes. The database receives just its SHA-256
    // digest, so the returned string is the sole copy a test can authenticate with.
    const std::string raw = encoding::HexEncode(*encoding::RandomBytes(32));
    // The issue time lies one minute back, so the token is already in force when the first request
    // uses it.
    Exec(
        "INSERT INTO api_bearer_tokens (token_hash, subject_id, status, issued_at) "
        "VALUES ($1, $2, 'ACTIVE', now() - interval '1 minute')",
        {crypto::Sha256Hex(raw), subject});
    // Grants belong to the subject and not to the token, so a second token of the same
    // organization has the same rights. An empty list gives a token that authenticates but has no
    // scope.
    for (const auto& scope : scopes) {
      Exec(
          "INSERT INTO api_scope_grants (grant_id, grantee_subject_id, scope, status, issued_at) "
          "VALUES ($1, $2, $3, 'ACTIVE', now() - interval '1 minute')",
          {encoding::HexEncode(*encoding::RandomBytes(8)), subject, scope});
    }
    return raw;
  }

  // An empty token or body leaves its header out, which is how the tests send requests without
  // credentials. When no answer arrives, a failure is recorded and a default response returned, so
  // callers can read its fields without a check of their own.
  RawResponse Call(const std::string& method, const std::string& target, const std::string& token,
                   const std::string& body = {},
                   const std::string& content_type = "application/json") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
    if (!body.empty()) headers.push_back({"Content-Type", content_type});
    auto r = Request(port_, method, target, headers, body);
    EXPECT_TRUE(r.has_value());
    return r.value_or(RawResponse{});
  }

  // A certificate whose stored container's manifest has "usage_opt_in": `opt_in`; the
  // publisher key for the registry's issuer is the test's own.
  std::string Asset(bool opt_in = true) {
    // A new creator key for each call makes the manifest, the signature and thus the certificate
    // id different, so one test can hold several assets.
    auto creator = crypto::GenerateEd25519Key().value();
    std::string manifest =
        R"({"asset_name":"clip-)" + encoding::HexEncode(creator.public_key.substr(0, 6)) +
        R"(.mp4","asset_size":3,"usage_opt_in":)" + (opt_in ? "true" : "false") + "}";
    const std::string sig = crypto::Ed25519Sign(creator.private_key, manifest).value();
    auto issued =
        Call("POST", "/v1/certificates", "",
             "{\"manifest_signature\":" + Quote(encoding::HexEncode(sig)) +
                 ",\"creator_public_key\":" + Quote(encoding::HexEncode(creator.public_key)) +
                 ",\"manifest_bytes\":" + Quote(encoding::Base64StdEncode(manifest)) + "}");
    EXPECT_EQ(issued.status, 201) << issued.body;
    // The certificate id is the SHA-256 of the raw signature bytes, so it is computed here and not
    // read from the answer. The UPDATE below also succeeds when it matches no row, so a wrong id
    // would show only later, as a missing opt-in.
    const std::string id = crypto::Sha256Hex(sig);
    std::string container = engine::container::Pack(manifest, "abc", sig).value();
    Exec("UPDATE certificates SET container_media_bytes = $1 WHERE certificate_id = $2",
         {pg::Param::Bytes(std::move(container)), id});
    // There is one key row for each issuer. Later calls write the same public key again, because
    // publisher_ stays the same for the whole test.
    Exec(
        "INSERT INTO publisher_keys (issuer, public_key_hex) VALUES ('orva-local', $1) "
        "ON CONFLICT (issuer) DO UPDATE SET public_key_hex = EXCLUDED.public_key_hex",
        {encoding::HexEncode(publisher_.public_key)});
    return id;
  }

  // Signs "<asset>:<timestamp>:<type>" and returns the raw 64 bytes, which callers encode. The
  // timestamp must be the very text the event carries, as another one makes the proof invalid.
  std::string Proof(const std::string& asset, const std::string& ts,
                    const std::string& type = "PLAYBACK_START") {
    return crypto::Ed25519Sign(publisher_.private_key, asset + ":" + ts + ":" + type).value();
  }

  std::string Event(const std::string& asset, const std::string& nonce,
                    const std::string& ts = "2025-03-01T10:00:00Z") {
    // The proof does not cover the nonce, so events that differ just in client_nonce are all
    // valid. The timestamp is passed to both the member and the proof, which keeps them in step.
    return "{\"asset_id\":" + Quote(asset) + ",\"client_nonce\":" + Quote(nonce) +
           ",\"timestamp\":" + Quote(ts) + ",\"event_type\":\"PLAYBACK_START\"" +
           ",\"publisher_opt_in_proof\":" + Quote(encoding::Base64StdEncode(Proof(asset, ts))) +
           "}";
  }
  static std::string Batch(const std::vector<std::string>& events) {
    // Joins events that are already JSON text, with a comma before every one but the first. An
    // empty vector gives {"events":[]}.
    std::string body = "{\"events\":[";
    for (size_t i = 0; i < events.size(); ++i) body += (i ? "," : "") + events[i];
    return body + "]}";
  }

  // Returns the first column of the row. A failed query or a value that does not read as an
  // integer gives -1, which no expected count equals.
  int64_t Count(const std::string& sql, std::initializer_list<pg::Param> params = {}) {
    auto row = pool_->QueryRow(sql, params);
    EXPECT_TRUE(row.ok()) << (row.ok() ? "" : row.error().message());
    if (!row.ok()) return -1;
    auto n = row->Int64(0);
    return n.ok() ? *n : -1;
  }

  // Text that is not JSON records a failure and gives a default value, so a caller that goes on to
  // look up members should check the status first.
  static json::Value Body(const RawResponse& r) {
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    return v.ok() ? *v : json::Value();
  }
  // Checks the nested error form {"error":{"code":...,"message":...}}. The content type is
  // compared whole, so an added charset parameter would fail, and the message must match to the
  // letter.
  static void ExpectEnvelope(const RawResponse& r, int status, const std::string& code,
                             const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto v = Body(r);
    const json::Value* err = v.Find("error");
    ASSERT_NE(err, nullptr) << r.body;
    EXPECT_EQ(err->Find("code")->string_value(), code);
    EXPECT_EQ(err->Find("message")->string_value(), message);
  }

  std::shared_ptr<pg::Pool> pool_;
  crypto::Ed25519KeyPair publisher_ = crypto::GenerateEd25519Key().value();
};

// Tests that expect a scope refusal give Provision a shorter list instead.
const std::vector<std::string> kAllScopes = {"SCOPE_API_REGISTRY_READ", "SCOPE_API_ANALYTICS_WRITE",
                                             "SCOPE_API_ANALYTICS_READ"};

// Each call gets one step further than the last: no header, unknown token, organization not
// usable, scope missing, foreign organization, and at the end the handler's own parameter check.
// The status moves from 401 to 403 to 400 with it.
TEST_F(OrgTest, BearerLayerRefusesInOrder) {
  StartRegistry();
  const std::string reader = Provision(Subject('a'), {"SCOPE_API_ANALYTICS_READ"});
  const std::string suspended = Provision(Subject('b'), kAllScopes, "SUSPENDED");
  // This organization is ACTIVE and holds every scope; just the form of its subject is wrong. It
  // must get the same answer as the suspended one.
  const std::string malformed_subject = Provision("org-x", kAllScopes);
  ExpectEnvelope(Call("GET", "/v1/analytics/stats", ""), 401, "ERR_API_AUTHENTICATION_REQUIRED",
                 "Missing or malformed Authorization header with Bearer scheme");
  // The added character changes the digest, so the lookup finds no such token.
  ExpectEnvelope(Call("GET", "/v1/analytics/stats", reader + "x"), 401,
                 "ERR_API_AUTHENTICATION_REQUIRED",
                 "Invalid, revoked, or expired bearer token credential");
  ExpectEnvelope(Call("GET", "/v1/registry/nodes", suspended), 401,
                 "ERR_API_AUTHENTICATION_REQUIRED",
                 "Inactive or revoked organization identity subject");
  ExpectEnvelope(Call("GET", "/v1/registry/nodes", malformed_subject), 401,
                 "ERR_API_AUTHENTICATION_REQUIRED",
                 "Inactive or revoked organization identity subject");
  EXPECT_EQ(Call("GET", "/v1/analytics/stats", reader).status, 200);
  ExpectEnvelope(Call("POST", "/v1/analytics/sync", reader, "{}"), 403,
                 "ERR_API_INSUFFICIENT_SCOPE",
                 "Insufficient API scope grant for required operation");
  ExpectEnvelope(Call("GET", "/v1/analytics/stats?org_subject_id=" + Subject('c'), reader), 403,
                 "ERR_API_INSUFFICIENT_SCOPE",
                 "Organization boundary mismatch between token credential and requested "
                 "organization");
  // The statistics handler itself knows no org_subject_id.
  ExpectEnvelope(Call("GET", "/v1/analytics/stats?org_subject_id=" + Subject('a'), reader), 400,
                 "ERR_API_MALFORMED_REQUEST", "Unknown query parameter 'org_subject_id'");
  // Revocation takes effect with the next request.
  Exec("UPDATE api_bearer_tokens SET status = 'REVOKED' WHERE token_hash = $1",
       {crypto::Sha256Hex(reader)});
  // The same token got 200 above, so the status is read from the database again and not
  // remembered.
  EXPECT_EQ(Call("GET", "/v1/analytics/stats", reader).status, 401);
}

// The list has four nodes: the registry's own entry, then zz-1 to zz-3. With limit=2 the first
// page holds the own entry and zz-1, the second zz-2 and zz-3.
TEST_F(OrgTest, NodeListingPagesFederatedRegistries) {
  const auto file = workdir_ / "federation.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the registry starts and reads it.
  std::ofstream(file) << R"({"registries":[{"registry_id":"zz-1","url":"https://one"},)"
                         R"({"registry_id":"zz-2","url":"https://two"},)"
                         R"({"registry_id":"zz-3","url":"https://three"}]})";
  StartRegistry({{"FEDERATION_CONFIG_FILE", file.string()}});
  const std::string token = Provision(Subject('a'), kAllScopes);
  const std::string other = Provision(Subject('b'), kAllScopes);

  auto first = Call("GET", "/v1/registry/nodes?limit=2&org_subject_id=" + Subject('a'), token);
  ASSERT_EQ(first.status, 200) << first.body;
  auto v = Body(first);
  ASSERT_EQ(v.Find("nodes")->size(), 2u);
  EXPECT_EQ(v.Find("nodes")->elements()[0].Find("node_id")->string_value(),
            "orva-registry-primary");
  EXPECT_EQ(v.Find("nodes")->elements()[1].Find("endpoint")->string_value(), "https://one");
  EXPECT_EQ(v.Find("page_size")->AsInt64().value(), 2);
  const std::string cursor = v.Find("next_cursor")->string_value();
  ASSERT_FALSE(cursor.empty());

  // The cursor carries the page size and the position, so the follow-up request gives neither.
  auto second = Call("GET", "/v1/registry/nodes?cursor=" + cursor, token);
  ASSERT_EQ(second.status, 200) << second.body;
  auto v2 = Body(second);
  ASSERT_EQ(v2.Find("nodes")->size(), 2u);
  EXPECT_EQ(v2.Find("nodes")->elements()[1].Find("node_id")->string_value(), "zz-3");
  // The second page is full, yet it must have no next_cursor: a full page alone does not mean that
  // more follows.
  EXPECT_EQ(v2.Find("next_cursor"), nullptr);

  struct Case {
    std::string query;
    // A pointer lets each row pick one of the two organizations' tokens without a copy.
    const std::string* token;
    int status;
    const char* code;
    const char* message;
  };
  // Signature, organization and age are all in order here; just the operation is "stats" instead
  // of "nodes", so a cursor from one listing must not work in the other.
  const std::string stats_cursor =
      SignCursor("stats", "", "", 2, "", Subject('a'), time(nullptr), "", "zz-1");
  // The first row presents a real cursor with another organization's token. An age of 1000 seconds
  // is past the 900 allowed. With a cursor and limit=0 together the range error wins, so the limit
  // is checked before the combination. The cursor naming "gone" is well signed but points at no
  // node.
  const Case cases[] = {
      {"?cursor=" + cursor, &other, 400, "ERR_API_INVALID_CURSOR", "Invalid cursor token"},
      {"?cursor=" + stats_cursor, &token, 400, "ERR_API_INVALID_CURSOR", "Invalid cursor token"},
      {"?cursor=" +
           SignCursor("nodes", "", "", 2, "", Subject('a'), time(nullptr) - 1000, "", "zz-1"),
       &token, 410, "ERR_API_EXPIRED_CURSOR", "Cursor token expired (>900s)"},
      {"?cursor=" + cursor + "&limit=2", &token, 400, "ERR_API_INVALID_CURSOR",
       "Cursor cannot be combined with limit parameter"},
      {"?cursor=" + cursor + "&limit=0", &token, 400, "ERR_API_INVALID_PAGE_SIZE",
       "Limit parameter must be an integer between 1 and 500"},
      {"?limit=501", &token, 400, "ERR_API_INVALID_PAGE_SIZE",
       "Limit parameter must be an integer between 1 and 500"},
      {"?limit=ten", &token, 400, "ERR_API_INVALID_PAGE_SIZE",
       "Limit parameter must be an integer between 1 and 500"},
      {"?x=1", &token, 400, "ERR_API_MALFORMED_REQUEST", "Unknown query parameter 'x'"},
      {"?cursor=" + SignCursor("nodes", "", "", 2, "", Subject('a'), time(nullptr), "", "gone"),
       &token, 400, "ERR_API_INVALID_CURSOR", "Unresolvable cursor last ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ExpectEnvelope(Call("GET", "/v1/registry/nodes" + c.query, *c.token), c.status, c.code,
                   c.message);
  }
}

// Without a federation file the list holds the registry's own entry alone. The page size is the
// default of 100 although one node is returned.
TEST_F(OrgTest, NodeListingDefaultsToOwnEntry) {
  StartRegistry();
  auto r = Call("GET", "/v1/registry/nodes", Provision(Subject('a'), kAllScopes));
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = Body(r);
  ASSERT_EQ(v.Find("nodes")->size(), 1u);
  EXPECT_EQ(v.Find("page_size")->AsInt64().value(), 100);
  EXPECT_EQ(v.Find("next_cursor"), nullptr);
}

TEST_F(OrgTest, MissingFederationFileStopsTheStart) {
  auto env = BaseEnv();
  env["FEDERATION_CONFIG_FILE"] = (workdir_ / "absent.json").string();
  // The process is expected to exit during start-up, so waiting for it to become ready would be
  // pointless. This is also why StartRegistry is not used: it goes on to open the pool.
  Process& p = Start(env, /*wait_ready=*/false);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Log().find("[FATAL] Configuration load failed: invalid FEDERATION_CONFIG_FILE"),
            std::string::npos)
      << p.Log();
}

// Refused batches must leave no trace. The two counts after the table cover all cases together,
// among them a batch whose first two events are good and whose third is not.
TEST_F(OrgTest, SyncRefusesBadBatchesWhole) {
  StartRegistry();
  const std::string token = Provision(Subject('a'), kAllScopes);
  const std::string asset = Asset();
  const std::string not_opted = Asset(false);
  const std::string ts = "2025-03-01T10:00:00Z";
  // Takes a valid event and sets one member from JSON text, so string values must be passed with
  // their quotes. The proof is not signed again: a changed asset or timestamp leaves it stale, and
  // those rows therefore show that format and opt-in are checked before the signature.
  auto event_with = [&](const std::string& field, const std::string& value_json) {
    json::Value e = *json::Parse(Event(asset, "n-x"));
    e.Set(field, *json::Parse(value_json));
    return *json::Serialize(e);
  };
  const std::string sig = Proof(asset, ts);
  // One event more than the limit of 1000. The copies all share a nonce, and the refusal must
  // still be about the size.
  std::vector<std::string> too_many(1001, Event(asset, "n"));
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    int status;
    std::string code;
    std::string message;
  };
  // Event indexes in the messages count from zero, so the third event is Event[2]. "AAAA" decodes
  // to three bytes, too short for a signature, and gets the message without the word "signature"
  // at its end. A proof of full length over another timestamp gets the longer message.
  const Case cases[] = {
      {"content type in capitals", Batch({Event(asset, "n1")}), "APPLICATION/JSON", 415,
       "ERR_API_UNSUPPORTED_MEDIA_TYPE", "Content-Type must be application/json"},
      {"top-level array", "[]", "application/json", 400, "ERR_API_MALFORMED_REQUEST",
       "Malformed JSON request body"},
      {"text after the object", "{} x", "application/json", 400, "ERR_API_MALFORMED_REQUEST",
       "Malformed JSON request body"},
      {"organization_id null", R"({"organization_id":null,"events":[]})", "application/json", 400,
       "ERR_API_MALFORMED_REQUEST",
       "Caller organization_id property override attempt is prohibited"},
      {"empty batch", R"({"events":[]})", "application/json", 400, "ERR_API_EMPTY_ANALYTICS_BATCH",
       "Analytics events batch cannot be empty"},
      {"1001 events", Batch(too_many), "application/json", 400,
       "ERR_API_ANALYTICS_BATCH_LIMIT_EXCEEDED",
       "Analytics events batch exceeds max limit of 1000 items"},
      {"third nonce 129 bytes",
       Batch({Event(asset, "n1"), Event(asset, "n2"), Event(asset, std::string(129, 'n'))}),
       "application/json", 400, "ERR_API_MALFORMED_REQUEST",
       "Event[2]: client_nonce must be 1..128 UTF-8 bytes"},
      {"upper-case asset", Batch({event_with("asset_id", Quote(std::string(64, 'A')))}),
       "application/json", 400, "ERR_API_MALFORMED_REQUEST", "Event[0]: invalid asset_id format"},
      {"other event type", Batch({event_with("event_type", "\"PLAYBACK_STOP\"")}),
       "application/json", 400, "ERR_API_MALFORMED_REQUEST",
       "Event[0]: event_type must be PLAYBACK_START"},
      {"proof too large",
       Batch({event_with("publisher_opt_in_proof", Quote(std::string(4097, 'A')))}),
       "application/json", 400, "ERR_API_PUBLISHER_PROOF_TOO_LARGE",
       "Event[0]: publisher_opt_in_proof exceeds 4096 bytes limit"},
      {"offset instead of Z", Batch({event_with("timestamp", "\"2025-03-01T10:00:00+00:00\"")}),
       "application/json", 400, "ERR_API_MALFORMED_REQUEST",
       "Event[0]: timestamp must be formatted in UTC terminating with Z"},
      {"month 13", Batch({event_with("timestamp", "\"2025-13-01T10:00:00Z\"")}), "application/json",
       400, "ERR_API_MALFORMED_REQUEST", "Event[0]: invalid RFC3339 timestamp string"},
      {"unknown certificate", Batch({event_with("asset_id", Quote(std::string(64, 'e')))}),
       "application/json", 422, "ERR_API_ANALYTICS_OPT_IN_REQUIRED",
       "Event[0]: publisher opt-in required for asset " + std::string(64, 'e')},
      {"manifest says no", Batch({Event(not_opted, "n1")}), "application/json", 422,
       "ERR_API_ANALYTICS_OPT_IN_REQUIRED",
       "Event[0]: publisher opt-in required for asset " + not_opted},
      {"proof missing", Batch({event_with("publisher_opt_in_proof", "\"\"")}), "application/json",
       422, "ERR_API_ANALYTICS_OPT_IN_REQUIRED", "Event[0]: publisher opt-in proof missing"},
      {"proof too short", Batch({event_with("publisher_opt_in_proof", Quote("AAAA"))}),
       "application/json", 422, "ERR_API_ANALYTICS_OPT_IN_INVALID",
       "Event[0]: cryptographically invalid publisher opt-in proof"},
      {"proof over another timestamp",
       Batch({event_with("publisher_opt_in_proof",
                         Quote(encoding::Base64StdEncode(Proof(asset, "2025-03-02T10:00:00Z"))))}),
       "application/json", 422, "ERR_API_ANALYTICS_OPT_IN_INVALID",
       "Event[0]: cryptographically invalid publisher opt-in proof signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectEnvelope(Call("POST", "/v1/analytics/sync", token, c.body, c.content_type), c.status,
                   c.code, c.message);
  }
  // The message ends with text about the offending member, so the test looks for the fixed
  // beginning and the member's name instead of comparing the whole.
  auto unknown = Call("POST", "/v1/analytics/sync", token, Batch({event_with("surprise", "1")}));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_NE(unknown.body.find("Malformed or unknown property in request JSON: "),
            std::string::npos);
  EXPECT_NE(unknown.body.find("surprise"), std::string::npos) << unknown.body;
  EXPECT_EQ(Count("SELECT count(*) FROM usage_events_dedup"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM usage_stats_daily"), 0);

  // Accepted proof forms: URL-safe without padding, and 65 bytes of which the first 64 sign.
  auto accepted = Call(
      "POST", "/v1/analytics/sync", token,
      Batch({event_with("publisher_opt_in_proof", Quote(encoding::Base64RawUrlEncode(sig))),
             event_with("publisher_opt_in_proof", Quote(encoding::Base64StdEncode(sig + "!")))}),
      "application/json; charset=utf-8");
  // Status 200 means that both proof forms were accepted, since one bad event refuses the batch.
  // Both events have the nonce "n-x", so one of the two is counted. The charset parameter is
  // allowed here, while the capitals in the table above were not.
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(Body(accepted).Find("processed_count")->AsInt64().value(), 1)
      << "both events carry the same nonce";
}

TEST_F(OrgTest, SyncBodyBoundIsEightMiB) {
  StartRegistry();
  const std::string token = Provision(Subject('a'), kAllScopes);
  std::string exact = R"({"events":[]})";
  // Spaces after the object are legal JSON whitespace, so the body can be padded to exactly
  // 8388608 bytes. At that size it is still parsed and refused as an empty batch; one more space
  // gives 413.
  exact.resize(8 * 1024 * 1024, ' ');
  ExpectEnvelope(Call("POST", "/v1/analytics/sync", token, exact), 400,
                 "ERR_API_EMPTY_ANALYTICS_BATCH", "Analytics events batch cannot be empty");
  ExpectEnvelope(Call("POST", "/v1/analytics/sync", token, exact + " "), 413,
                 "ERR_API_REQUEST_TOO_LARGE",
                 "Analytics sync request body exceeds 8MiB size limit");
}

// Requests that declare bodies far larger than what is sent (a few KiB): an answer can only
// arrive if the registry answers without reading the body, and it comes in the route's own
// error form with the request logged.
TEST_F(OrgTest, RefusedAndOversizedBodiesAreAnsweredWithoutBeingRead) {
  // The budget of 1 MB lies below the 8 MiB bound of the sync route, so a declared body of 2 MiB
  // passes the bound and fails on the budget.
  StartRegistry({{"HTTP_BODY_BUDGET_MB", "1"}});
  const std::string token = Provision(Subject('a'), kAllScopes);
  // 60 << 20 is 62914560 bytes, declared in Content-Length while just 4096 are sent.
  constexpr int64_t k60MiB = 60ll << 20;
  struct BodyCase {
    const char* name;
    std::string target;
    std::string headers;
    int64_t declared;
    int status;
    std::string code;  // envelope code, or the simple body's "error"
    // Selects the error form to read: true for {"error":{"code":...}}, false for {"error":"..."}.
    bool envelope;
  };
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  // This variable hides the namespace alias of the same name, yet json::Value further down still
  // compiles, because the lookup of a name before :: passes over variables.
  const std::string json = "Content-Type: application/json\r\n";
  // The declared size also shows the order of checks. Without credentials 60 MiB gives 401, with
  // the wrong content type 415, and 413 comes when both are right. 2 << 20 is 2 MiB, which is
  // under the route's bound but over the budget, hence 503.
  const BodyCase kCases[] = {
      {"no credentials", "/v1/analytics/sync", json, k60MiB, 401, "ERR_API_AUTHENTICATION_REQUIRED",
       true},
      {"no credentials, expect continue", "/v1/analytics/sync", json + "Expect: 100-continue\r\n",
       k60MiB, 401, "ERR_API_AUTHENTICATION_REQUIRED", true},
      {"over the sync bound", "/v1/analytics/sync", json + bearer, k60MiB, 413,
       "ERR_API_REQUEST_TOO_LARGE", true},
      {"over the budget", "/v1/analytics/sync", json + bearer, 2 << 20, 503, "ERR_API_SERVER_BUSY",
       true},
      {"wrong content type", "/v1/analytics/sync", bearer, k60MiB, 415,
       "ERR_API_UNSUPPORTED_MEDIA_TYPE", true},
      {"over the issue bound", "/v1/certificates", json, 65ll << 20, 413, "request_too_large",
       false},
      {"revoke without key", "/v1/certificates/abc/revoke", json, k60MiB, 401, "unauthorized",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new id for each case ties the log line awaited below to this request and not to an earlier
    // one.
    const std::string request_id = encoding::HexEncode(*encoding::RandomBytes(16));
    RawConnection conn(port_);
    ASSERT_TRUE(conn.connected());
    // The head and the first 4096 bytes are written by hand, since a complete request would have
    // to send as much as it declares.
    ASSERT_TRUE(conn.Send("POST " + c.target +
                          " HTTP/1.1\r\nHost: x\r\nX-Request-ID: " + request_id + "\r\n" +
                          c.headers + "Content-Length: " + std::to_string(c.declared) + "\r\n\r\n" +
                          std::string(4096, ' ')));
    // A registry that waited for the rest of the body would not answer, and the read would end
    // without a response after five seconds.
    auto r = conn.Read(false, std::chrono::seconds(5));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    auto v = Body(*r);
    const json::Value* err = v.Find("error");
    ASSERT_NE(err, nullptr) << r->body;
    EXPECT_EQ(c.envelope ? err->Find("code")->string_value() : err->string_value(), c.code)
        << r->body;
    // The busy refusal is temporary, so it must tell the client to try again after one second. The
    // other refusals are not checked for this header.
    if (c.status == 503) {
      EXPECT_EQ(r->Header("Retry-After"), "1");
    }
    // The connection cannot be used again: the unread rest of the body would be taken for the
    // start of the next request.
    EXPECT_TRUE(conn.ClosedByPeer());
    // The log line may be written after the answer has gone out, so the test waits for it instead
    // of reading the log once.
    EXPECT_TRUE(process_->WaitForLog(request_id, std::chrono::seconds(5))) << process_->Log();
  }
  // The refusals left the registry serving.
  auto info = Request(port_, "GET", "/v1/info");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->status, 200);
}

// Runs the registry with known secrets, calls every route on its main and error paths, and
// looks for the secrets in the process log and the audit table. Secrets travel only where they
// belong (headers, a body member), never in a path or query, which the request log records.
TEST_F(OrgTest, NoSecretReachesTheLogOrTheAuditTable) {
  // The random part makes each value unique, so a match in the log or the table cannot come about
  // by chance.
  const std::string admin_key = "admin-" + encoding::HexEncode(*encoding::RandomBytes(16));
  const std::string seed_hex = encoding::HexEncode(*encoding::RandomBytes(32));
  const std::string cursor_key = "cursor-" + encoding::HexEncode(*encoding::RandomBytes(16));
  StartRegistry({{"ADMIN_API_KEY", admin_key},
                 {"ISSUER_PRIVATE_KEY_HEX", seed_hex},
                 {"CURSOR_SECRET_KEY", cursor_key}});
  const std::string token = Provision(Subject('a'), kAllScopes);
  // This token may read the node listing but not the statistics, so the steps can also take the
  // path of a missing scope.
  const std::string reader = Provision(Subject('b'), {"SCOPE_API_REGISTRY_READ"});
  const std::string asset = Asset();
  const std::string org = "org_subject_id=" + Subject('a');
  // The token member is sent as the bearer credential, whichever secret it holds. The
  // administrator key and the organization tokens thus also turn up on routes where they do not
  // belong.
  struct Step {
    std::string method, target, token, body;
  };
  // The results of the steps are not compared with expected statuses. What counts is that both
  // main and error paths run, so a new route needs its own steps here to be covered.
  const std::vector<Step> steps = {
      {"GET", "/", "", ""},
      {"GET", "/favicon.ico", "", ""},
      {"GET", "/v1/info", "", ""},
      {"GET", "/v1/identity", "", ""},
      {"GET", "/v1/identity/revocations", "", ""},
      {"POST", "/v1/certificates", token, "{\"manifest_signature\":1}"},
      {"POST", "/v1/certificates", admin_key, "not json"},
      {"GET", "/v1/certificates/" + asset, token, ""},
      {"GET", "/v1/certificates/" + std::string(64, 'f'), admin_key, ""},
      {"GET", "/v1/certificates/bad%20id", "", ""},
      {"POST", "/v1/certificates/batch", token, "{\"certificate_ids\":[\"" + asset + "\"]}"},
      {"POST", "/v1/certificates/batch", "", "{\"certificate_ids\":[]}"},
      {"POST", "/v1/certificates/" + asset + "/revoke", token, "{\"reason_code\":\"FRAUD\"}"},
      {"POST", "/v1/certificates/" + asset + "/revoke", admin_key, "{\"reason_code\":\"X\"}"},
      {"POST", "/v1/certificates/" + std::string(64, 'e') + "/revoke", admin_key,
       "{\"reason_code\":\"FRAUD\"}"},
      {"GET", "/v1/verify?asset_id=" + asset, token, ""},
      {"GET", "/v1/verify", "", ""},
      {"GET", "/v1/registry/nodes?" + org, token, ""},
      {"GET", "/v1/registry/nodes?cursor=abc.def", reader, ""},
      {"GET", "/v1/registry/nodes", token + "x", ""},
      {"GET", "/v1/metadata/container?asset_id=" + asset, "", ""},
      {"GET", "/v1/metadata/container?asset_id=nope", admin_key, ""},
      {"POST", "/v1/analytics/sync?" + org, token, Batch({Event(asset, "n1")})},
      {"POST", "/v1/analytics/sync", token, "{\"organization_id\":\"" + admin_key + "\"}"},
      {"POST", "/v1/analytics/sync", admin_key, "{}"},
      {"GET", "/v1/certificates/status?asset_id=" + asset, "", ""},
      {"GET", "/v1/analytics/stats?" + org, token, ""},
      {"GET", "/v1/analytics/stats?cursor=abc.def", token, ""},
      {"GET", "/v1/analytics/stats", reader, ""},
      {"DELETE", "/v1/info", admin_key, ""},
      {"GET", "/nowhere", token, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.method + " " + step.target);
    auto r = Call(step.method, step.target, step.token, step.body);
    // Status 0 would mean that no answer was read, and a step without an answer would prove
    // nothing.
    EXPECT_NE(r.status, 0);
    // Answers are searched for the three configured secrets. The log and the audit table are
    // searched for the two bearer tokens as well, further down.
    for (const std::string* secret : {&admin_key, &seed_hex, &cursor_key}) {
      EXPECT_EQ(r.body.find(*secret), std::string::npos) << r.body;
    }
  }
  // The registry logs a 500's cause: make one by taking the database away mid-flight.
  Exec("ALTER TABLE certificates RENAME TO certificates_away");
  // The renamed table makes the query fail, so the handler takes its internal error path, where
  // the cause goes to the log. The next statement gives the table its name back.
  EXPECT_EQ(Call("GET", "/v1/certificates/" + asset, token).status, 500);
  Exec("ALTER TABLE certificates_away RENAME TO certificates");

  // Casting the whole row to text searches every column, including ones added later. string_agg
  // gives NULL for a table without rows, which coalesce turns into an empty string.
  auto audit =
      pool_->QueryRow("SELECT coalesce(string_agg(a::text, E'\\n'), '') FROM audit_logs a");
  ASSERT_TRUE(audit.ok()) << audit.error().message();
  auto audit_column = audit->Text(0);
  ASSERT_TRUE(audit_column.ok());
  const std::string audit_text = *audit_column;
  // An empty text would pass the search below without proving anything, so the asset's id must be
  // found first. The log gets the same kind of check with a request path.
  EXPECT_NE(audit_text.find(asset), std::string::npos) << "the audit table was written";
  const std::string log = process_->Log();
  ASSERT_NE(log.find("/v1/analytics/stats"), std::string::npos) << "the requests were logged";
  struct Secret {
    const char* name;
    std::string text;
  };
  const Secret secrets[] = {{"administrator key", admin_key},
                            {"issuer seed", seed_hex},
                            {"cursor key", cursor_key},
                            {"bearer token", token},
                            {"second bearer token", reader}};
  // One of the steps sent the first token with an "x" added. That string contains the token, so a
  // refused credential written to the log would be found here too.
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret.name);
    EXPECT_EQ(log.find(secret.text), std::string::npos) << log;
    EXPECT_EQ(audit_text.find(secret.text), std::string::npos) << audit_text;
  }
}

// An event is identified by organization, asset and nonce. The third and fourth events share a2
// and "n1" and differ just in time, so four events give a count of 3.
TEST_F(OrgTest, SyncCountsEachDistinctEventOnce) {
  StartRegistry();
  const std::string token = Provision(Subject('a'), kAllScopes);
  const std::string a1 = Asset();
  const std::string a2 = Asset();
  const std::string batch = Batch(
      {Event(a1, "n1"), Event(a1, "n2"), Event(a2, "n1"), Event(a2, "n1", "2025-03-01T11:00:00Z")});
  auto first = Call("POST", "/v1/analytics/sync", token, batch);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "{\"status\":\"success\",\"processed_count\":3}\n");
  // Sending the batch again must succeed and count nothing, so a client may repeat a request whose
  // answer it lost.
  auto again = Call("POST", "/v1/analytics/sync", token, batch);
  EXPECT_EQ(Body(again).Find("processed_count")->AsInt64().value(), 0);
  // The counted events of an asset fall on one day and share one row: "n1" and "n2" give 2 for a1,
  // and the single "n1" gives 1 for a2.
  EXPECT_EQ(Count("SELECT usage_count FROM usage_stats_daily WHERE asset_id = $1", {a1}), 2);
  EXPECT_EQ(Count("SELECT usage_count FROM usage_stats_daily WHERE asset_id = $1", {a2}), 1);
  // The nonce "n1" was used with both assets, so its digest appears in two rows.
  EXPECT_EQ(Count("SELECT count(*) FROM usage_events_dedup WHERE hashed_nonce = $1",
                  {crypto::Sha256Hex("n1")}),
            2)
      << "nonces are stored only as digests";
  EXPECT_EQ(Count("SELECT count(*) FROM usage_events_dedup WHERE hashed_nonce = 'n1'"), 0);

  // The same nonce of another organization is another event.
  const std::string other = Provision(Subject('b'), kAllScopes);
  EXPECT_EQ(Body(Call("POST", "/v1/analytics/sync", other, Batch({Event(a1, "n1")})))
                .Find("processed_count")
                ->AsInt64()
                .value(),
            1);
}

// Two transactions that lock the same rows in opposite orders can deadlock, and PostgreSQL then
// aborts one of them. That would show here as an answer other than 200.
TEST_F(OrgTest, ConcurrentBatchesWithTheSameEventsCountOnce) {
  StartRegistry();
  const std::string token = Provision(Subject('a'), kAllScopes);
  const std::string a1 = Asset();
  const std::string a2 = Asset();
  constexpr int kRounds = 5;
  int64_t processed = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The two batches list the same events in opposite orders.
    std::vector<std::string> events;
    // Even numbers use a2 and odd ones a1. The round is part of the nonce, so every round brings
    // 20 new events.
    for (int i = 0; i < 20; ++i) {
      events.push_back(
          Event(i % 2 ? a1 : a2, "r" + std::to_string(round) + "-" + std::to_string(i)));
    }
    const std::string forward = Batch(events);
    std::reverse(events.begin(), events.end());
    const std::string backward = Batch(events);
    std::atomic<int64_t> sum{0};
    std::atomic<int> failures{0};
    // Runs on both threads at once, so the results go into atomics. A failure is counted and
    // checked after the joins.
    auto post = [&](const std::string& body) {
      auto r = Call("POST", "/v1/analytics/sync", token, body);
      if (r.status != 200) {
        ++failures;
        return;
      }
      sum += Body(r).Find("processed_count")->AsInt64().value();
    };
    std::thread t1(post, forward), t2(post, backward);
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0);
    // How the events are split between the two batches is open, for example 20 and 0 or 13 and 7.
    // The sum must be 20 either way.
    EXPECT_EQ(sum.load(), 20) << "round " << round;
    processed += sum.load();
  }
  EXPECT_EQ(processed, 20 * kRounds);
  // The answers could add up while the tables do not, so the stored totals are compared too: 5
  // rounds of 20 events are 100 in both tables.
  EXPECT_EQ(Count("SELECT sum(usage_count) FROM usage_stats_daily"), 20 * kRounds);
  EXPECT_EQ(Count("SELECT count(*) FROM usage_events_dedup"), 20 * kRounds);
}

// Many batches of one organization at once, drawing their events from one small pool so that
// they overlap in part and in every order: each answer is 200 and each event counts once.
TEST_F(OrgTest, OverlappingBatchesUnderLoadAllSucceedAndCountEachEventOnce) {
  StartRegistry();
  const std::string token = Provision(Subject('a'), kAllScopes);
  const std::vector<std::string> assets = {Asset(), Asset()};
  std::vector<std::string> pool;  // 2 assets x 24 nonces
  for (const std::string& asset : assets) {
    for (int n = 0; n < 24; ++n) pool.push_back(Event(asset, "shared-" + std::to_string(n)));
  }
  // 8 clients x 8 batches of 12 events: 64 requests, below the protected tier's burst of 100.
  constexpr int kClients = 8, kBatches = 8, kEvents = 12;
  // All bodies are built before a thread starts, so the clients spend their time sending and the
  // generator needs no lock.
  std::vector<std::vector<std::string>> bodies(kClients);
  // Holds the index of each pool entry picked at least once. Its size is the number of events that
  // must be counted, at most 48, although 8 x 8 x 12 = 768 are sent.
  std::set<int> used;
  // The fixed seed gives the same batches in every run, so the number of distinct events does not
  // vary.
  uint32_t seed = 12345;
  // A linear congruential generator modulo 2^32, where unsigned overflow wraps by definition. The
  // shift drops the lowest eight bits, which repeat after short periods in such a generator.
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
  for (auto& client : bodies) {
    for (int b = 0; b < kBatches; ++b) {
      std::vector<std::string> events;
      // Entries are drawn with replacement, so one batch may hold the same event twice, and
      // duplicates occur within a batch as well as between batches.
      for (int e = 0; e < kEvents; ++e) {
        const int pick = static_cast<int>(next() % pool.size());
        used.insert(pick);
        events.push_back(pool[pick]);
      }
      client.push_back(Batch(events));
    }
  }
  std::atomic<int64_t> processed{0};
  std::atomic<int> failures{0};
  // Guards first_failure, which several threads may want to set. It is read without the lock
  // later, after all threads have been joined.
  std::mutex mu;
  std::string first_failure;
  std::vector<std::thread> clients;
  for (const auto& client : bodies) {
    // The named capture binds to the element of bodies and not to the loop variable, so each
    // thread keeps its own client's batches after the loop has moved on.
    clients.emplace_back([&, &client = client] {
      for (const std::string& body : client) {
        auto r = Call("POST", "/v1/analytics/sync", token, body);
        if (r.status != 200) {
          ++failures;
          std::lock_guard lock(mu);
          if (first_failure.empty()) first_failure = std::to_string(r.status) + " " + r.body;
          // The client goes on with its remaining batches after a failure, so the final count
          // shows how many requests failed and not just that one did.
          continue;
        }
        processed += Body(r).Find("processed_count")->AsInt64().value();
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  const int64_t distinct = static_cast<int64_t>(used.size());
  // Every distinct event must be reported as processed by exactly one of the answers. A larger sum
  // means an event was counted twice, a smaller one that an event was lost.
  EXPECT_EQ(processed.load(), distinct);
  EXPECT_EQ(Count("SELECT sum(usage_count) FROM usage_stats_daily"), distinct);
  EXPECT_EQ(Count("SELECT count(*) FROM usage_events_dedup"), distinct);
}

TEST_F(OrgTest, StatsPagesEveryRowOnceInOrder) {
  StartRegistry();
  const std::string org = Subject('a');
  const std::string token = Provision(org, kAllScopes);
  const std::string other = Provision(Subject('b'), kAllScopes);
  // 150 rows over 50 days of the default window, three assets a day, and one row of another
  // organization.
  for (int i = 0; i < 150; ++i) {
    // A digest as aggregate_id puts the rows of a day in an order unrelated to their insertion. i
    // / 3 gives the age in days, so i = 0, 1, 2 fall on today and i = 147, 148, 149 on the day 49
    // days back, with i % 3 choosing the asset.
    const std::string id = crypto::Sha256Hex("row" + std::to_string(i));
    Exec(
        "INSERT INTO usage_stats_daily (aggregate_id, org_subject_id, asset_id, bucket_start, "
        "usage_count) VALUES ($1, $2, $3, date_trunc('day', now() AT TIME ZONE 'UTC') "
        "AT TIME ZONE 'UTC' - make_interval(days => $4), $5)",
        {id, org, std::string(64, 'a' + i % 3), i / 3, i + 1});
  }
  Exec(
      "INSERT INTO usage_stats_daily (aggregate_id, org_subject_id, asset_id, bucket_start) "
      "VALUES ('x', $1, 'x', now())",
      {Subject('b')});

  auto first = Call("GET", "/v1/analytics/stats", token);
  ASSERT_EQ(first.status, 200) << first.body;
  auto v1 = Body(first);
  // The default window has both ends included: from 89 days ago to today makes 90 calendar days,
  // and the 50 days of rows lie within it.
  EXPECT_EQ(v1.Find("time_range")->Find("start_time")->string_value(), Midnight(-89));
  EXPECT_EQ(v1.Find("time_range")->Find("end_time")->string_value(), Midnight(0));
  ASSERT_EQ(v1.Find("records")->size(), 100u);
  const std::string cursor = v1.Find("next_cursor")->string_value();
  ASSERT_FALSE(cursor.empty());
  auto second = Call("GET", "/v1/analytics/stats?cursor=" + cursor, token);
  ASSERT_EQ(second.status, 200) << second.body;
  auto v2 = Body(second);
  // 150 rows less the 100 of the first page leave 50. The foreign organization's row would make it
  // 51.
  ASSERT_EQ(v2.Find("records")->size(), 50u);
  EXPECT_EQ(v2.Find("next_cursor"), nullptr);
  // page_size repeats the size in force, which the cursor carried over, and not the number of
  // records on this page.
  EXPECT_EQ(v2.Find("page_size")->AsInt64().value(), 100);

  // The pairs are the sort key of the listing. The timestamps all have the same form in UTC, so
  // comparing them as text orders them by time.
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto* v : {&v1, &v2}) {
    for (const auto& r : v->Find("records")->elements()) {
      seen.push_back(
          {r.Find("bucket_start")->string_value(), r.Find("aggregate_id")->string_value()});
      auto start = timefmt::ParseRFC3339(r.Find("bucket_start")->string_value());
      auto end = timefmt::ParseRFC3339(r.Find("bucket_end")->string_value());
      ASSERT_TRUE(start.ok() && end.ok());
      EXPECT_EQ(*end - *start, std::chrono::hours(24));
    }
  }
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // A repeated neighbour still counts as sorted, so the order alone does not rule out duplicates.
  // 150 different pairs out of the 150 records do.
  EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 150u);

  // The cursor belongs to its organization and lives 900 seconds.
  ExpectEnvelope(Call("GET", "/v1/analytics/stats?cursor=" + cursor, other), 400,
                 "ERR_API_INVALID_CURSOR", "Invalid or tampered pagination cursor");
  // These values rebuild what a cursor for the default window holds: the hash is the SHA-256 of
  // "<start>:<end>", and the filter spells out the same two times. The cursors below can then be
  // wrong in one point alone, first the age and then the hash.
  const std::string start = Midnight(-89), end = Midnight(0);
  const std::string hash = crypto::Sha256Hex(start + ":" + end);
  const std::string filter = "start=" + start + "&end=" + end;
  const std::string sort = "bucket_start:asc,aggregate_id:asc";
  ExpectEnvelope(
      Call("GET",
           "/v1/analytics/stats?cursor=" +
               SignCursor("stats", hash, filter, 100, sort, org, time(nullptr) - 1000, start, "x"),
           token),
      410, "ERR_API_EXPIRED_CURSOR", "Pagination cursor has expired (>900s)");
  // A cursor whose hash does not match the window its filter records.
  ExpectEnvelope(
      Call("GET",
           "/v1/analytics/stats?cursor=" + SignCursor("stats", crypto::Sha256Hex("other"), filter,
                                                      100, sort, org, time(nullptr), start, "x"),
           token),
      400, "ERR_API_INVALID_CURSOR", "Invalid or tampered pagination cursor");
  // An explicit window: its cursor continues the same window.
  auto narrow = Call(
      "GET", "/v1/analytics/stats?limit=2&start_time=" + Midnight(-1) + "&end_time=" + Midnight(0),
      token);
  // The window covers yesterday and today.
  ASSERT_EQ(narrow.status, 200) << narrow.body;
  auto vn = Body(narrow);
  ASSERT_EQ(vn.Find("records")->size(), 2u);
  // Two days of three rows each, two rows a page: the cursors keep the window and page size.
  size_t listed = vn.Find("records")->size();
  std::string next = vn.Find("next_cursor")->string_value();
  // The loop follows the cursor alone and ends when an answer has none. Each page must repeat the
  // start time and the page size of the first request.
  while (!next.empty()) {
    auto page = Call("GET", "/v1/analytics/stats?cursor=" + next, token);
    ASSERT_EQ(page.status, 200) << page.body;
    auto vp = Body(page);
    EXPECT_EQ(vp.Find("time_range")->Find("start_time")->string_value(), Midnight(-1));
    EXPECT_EQ(vp.Find("page_size")->AsInt64().value(), 2);
    listed += vp.Find("records")->size();
    next = vp.Find("next_cursor") ? vp.Find("next_cursor")->string_value() : "";
  }
  // Both ends of the window count, so yesterday's three rows and today's three make 6, listed on
  // three pages of two.
  EXPECT_EQ(listed, 6u);
}

// Some rows break two rules at once and thereby fix the order of checks: a bad limit is reported
// before its combination with a cursor, and a bad end_time before a bad start_time.
TEST_F(OrgTest, StatsParameterRules) {
  StartRegistry();
  const std::string token = Provision(Subject('a'), kAllScopes);
  const std::string range = "ERR_API_INVALID_TIME_RANGE";
  const std::string end_msg = "end_time must be formatted in UTC midnight (YYYY-MM-DDT00:00:00Z)";
  struct Case {
    std::string query;
    int status;
    std::string code;
    std::string message;
  };
  // From 1 January to 1 April 2025 is 31 + 28 + 31 = 90 days apart, which makes 91 calendar days
  // with both ends counted, one too many. Midnight(1) lies after the default end, which is today.
  // %2B is an encoded plus sign, so that row tests a numeric offset in place of Z.
  const Case cases[] = {
      {"?organization_id=x", 400, "ERR_API_MALFORMED_REQUEST",
       "Caller organization_id parameter override attempt is prohibited"},
      {"?bogus=1", 400, "ERR_API_MALFORMED_REQUEST", "Unknown query parameter 'bogus'"},
      {"?limit=0", 400, "ERR_API_INVALID_PAGE_SIZE",
       "Limit parameter must be an integer between 1 and 500"},
      {"?cursor=abc&limit=50", 400, "ERR_API_INVALID_CURSOR",
       "Cursor cannot be combined with filter or limit parameters"},
      {"?cursor=abc&limit=0", 400, "ERR_API_INVALID_PAGE_SIZE",
       "Limit parameter must be an integer between 1 and 500"},
      {"?end_time=2025-03-01T00:00:01Z", 400, range, end_msg},
      {"?end_time=2025-03-01T00:00:00%2B00:00", 400, range, end_msg},
      {"?end_time=bad&start_time=bad", 400, range, end_msg},
      {"?start_time=2025-03-01T00:00:00.5Z", 400, range,
       "start_time must be formatted in UTC midnight (YYYY-MM-DDT00:00:00Z)"},
      {"?start_time=" + Midnight(1), 400, range, "start_time cannot be after end_time"},
      {"?start_time=2025-01-01T00:00:00Z&end_time=2025-04-01T00:00:00Z", 422,
       "ERR_API_QUERY_WINDOW_EXCEEDED",
       "Query time window exceeds maximum limit of 90 calendar days"},
      {"?cursor=abc", 400, "ERR_API_INVALID_CURSOR", "Invalid or tampered pagination cursor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ExpectEnvelope(Call("GET", "/v1/analytics/stats" + c.query, token), c.status, c.code,
                   c.message);
  }
  // These are the two limits that must still pass: 1 January to 31 March 2025 is exactly 90
  // calendar days, and an equal start and end is a window of one day.
  for (const std::string q : {"?start_time=2025-01-01T00:00:00Z&end_time=2025-03-31T00:00:00Z",
                              "?start_time=2025-03-01T00:00:00Z&end_time=2025-03-01T00:00:00Z"}) {
    SCOPED_TRACE(q);
    auto r = Call("GET", "/v1/analytics/stats" + q, token);
    ASSERT_EQ(r.status, 200) << r.body;
    // The organization has no rows, so the answer must hold an empty array, and no next_cursor.
    EXPECT_EQ(r.body.find("\"records\":[]"), r.body.find("\"records\"")) << r.body;
    EXPECT_EQ(r.body.find("next_cursor"), std::string::npos);
  }
}

// The tool and the registry work on the same database, so each change made with orvactl is checked
// by calling the running registry with the issued token.
TEST_F(OrgTest, OrvactlProvisionsOrganizationsTokensAndGrants) {
  StartRegistry();
  // Gives the exit status and the output of one orvactl run. -1 stands for a run that gave no exit
  // status, and no expected value below equals it.
  auto run = [&](std::vector<std::string> args) {
    Process p(ProcessOptions{.program = BuildPath("cmd/orvactl/orvactl"),
                             .args = std::move(args),
                             .env = {{"DB_CONN_STRING", db_->dsn()}}});
    auto status = p.Wait();
    return std::make_pair(status.value_or(-1), p.Log());
  };
  // The subject is given in capitals throughout, while the listing further down must show the
  // lower-case form, so the tool has to bring it into canonical form before storing or looking it
  // up.
  const std::string org = "URN:ORVA:ID:" + std::string(64, 'C');
  const std::string canonical = Subject('c');
  EXPECT_EQ(run({"org", "create", org}).first, 0);
  EXPECT_EQ(run({"org", "create", org}).first, 1) << "already exists";
  // Exit status 2 answers an argument that is itself not acceptable: a malformed subject, an
  // unknown scope or an expiry in the past. Status 1 answers a well-formed request that cannot be
  // carried out, such as creating an organization that exists.
  EXPECT_EQ(run({"org", "create", "not-a-urn"}).first, 2);
  EXPECT_EQ(run({"grant", "add", org, "SCOPE_API_ANALYTICS_READ"}).first, 0);
  EXPECT_EQ(run({"grant", "add", org, "SCOPE_ROOT"}).first, 2);
  EXPECT_EQ(run({"token", "issue", org, "--expires", "2001-01-01T00:00:00Z"}).first, 2);
  auto [status, out] = run({"token", "issue", org, "--expires", "2999-01-01T00:00:00Z"});
  ASSERT_EQ(status, 0) << out;
  const size_t at = out.find("token=");
  ASSERT_NE(at, std::string::npos) << out;
  // "token=" has six characters, so the token starts at at + 6 and runs to the end of that line.
  const std::string raw = out.substr(at + 6, out.find('\n', at) - at - 6);
  EXPECT_EQ(raw.size(), 43u) << "32 bytes in URL-safe Base64 without padding";
  // The digest is taken over the token's text and not over the 32 bytes it encodes. It is also the
  // name by which the tool revokes the token.
  const std::string hash = crypto::Sha256Hex(raw);

  // The one grant covers the statistics, so the same token gets 200 there and 403 on the node
  // listing.
  EXPECT_EQ(Call("GET", "/v1/analytics/stats", raw).status, 200);
  EXPECT_EQ(Call("GET", "/v1/registry/nodes", raw).status, 403);
  auto tokens = run({"token", "list"});
  EXPECT_NE(tokens.second.find(hash), std::string::npos);
  EXPECT_EQ(tokens.second.find(raw), std::string::npos) << "the raw token is never stored";
  EXPECT_NE(run({"org", "list"}).second.find(canonical), std::string::npos);

  // Suspending the organization stops its token without touching the token's own row, so setting
  // the status back to ACTIVE makes the same token work again.
  EXPECT_EQ(run({"org", "set-status", org, "SUSPENDED"}).first, 0);
  EXPECT_EQ(Call("GET", "/v1/analytics/stats", raw).status, 401);
  EXPECT_EQ(run({"org", "set-status", org, "ACTIVE"}).first, 0);
  EXPECT_EQ(Call("GET", "/v1/analytics/stats", raw).status, 200);

  auto grants = run({"grant", "list", "--subject", canonical});
  const size_t g = grants.second.find("\"grant_id\":\"");
  ASSERT_NE(g, std::string::npos) << grants.second;
  // The searched text, with its quotes and colon, is 12 characters long, so the id starts at g +
  // 12 and ends before the next quote.
  const std::string grant_id =
      grants.second.substr(g + 12, grants.second.find('"', g + 12) - g - 12);
  // The grant is revoked before the token, and the 403 shows that the token still authenticates.
  // In the other order the 401 would come first and hide the effect of the missing grant.
  EXPECT_EQ(run({"grant", "revoke", grant_id}).first, 0);
  EXPECT_EQ(Call("GET", "/v1/analytics/stats", raw).status, 403);
  EXPECT_EQ(run({"token", "revoke", hash}).first, 0);
  EXPECT_EQ(Call("GET", "/v1/analytics/stats", raw).status, 401);
  // One digit too many matches no stored token, so the command must report failure instead of
  // claiming a revocation.
  EXPECT_EQ(run({"token", "revoke", hash + "0"}).first, 1);
}

}  // namespace
}  // namespace orva::tests
