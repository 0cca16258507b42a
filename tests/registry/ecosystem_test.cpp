// The public ecosystem endpoints from outside the real registry: GET /v1/verify,
// GET /v1/certificates/status and GET /v1/metadata/container over containers made with
// `orvactl pack`, stored with `orvactl attach-container` and judged under a key provisioned with
// `orvactl publisher-key set`, plus hand-built container bytes written straight into the store.
//
// The verify endpoint runs its verification's certificate query in process; one case counts the
// refreshes it causes and checks that nothing goes to the address it once used (127.0.0.1:8080).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/pg/pool.h"
#include "tests/registry/registry_fixture.h"
#include "tests/support/raw_http.h"

namespace orva::tests {
namespace {

namespace crypto = platform::crypto;
namespace encoding = platform::encoding;
namespace json = platform::json;
namespace fs = std::filesystem;

const std::string kAdminKey = "ecosystem-admin-key-0123456789abcdefghijk";
const std::string kBadCertID =
    "Invalid or missing cert_id parameter: must be 64-char lowercase hex string";

struct Endpoint {
  std::string_view path;
  std::string_view not_found;
  std::string_view failed;
};
constexpr Endpoint kVerify{"/v1/verify", "The requested certificate asset was not found",
                           "Failed to query certificate asset"};
constexpr Endpoint kStatus{"/v1/certificates/status",
                           "The requested certificate status asset was not found",
                           "Failed to query certificate status"};
constexpr Endpoint kMetadata{"/v1/metadata/container",
                             "The requested container metadata asset was not found",
                             "Failed to query container metadata"};
constexpr Endpoint kEndpoints[] = {kVerify, kStatus, kMetadata};

std::string Envelope(std::string_view code, std::string_view message) {
  return "{\"error\":{\"code\":" + json::Quote(code) + ",\"message\":" + json::Quote(message) +
         "}}\n";
}

void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True when a listener could be bound to 127.0.0.1:port just now.
bool PortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

struct Asset {
  std::string id;
  fs::path file;
  std::string container;
};

class EcosystemTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    if (IsSkipped()) return;
    auto pool = platform::pg::Pool::Open(db_->dsn(), {.max_open = 2, .max_idle = 2});
    ASSERT_TRUE(pool.ok()) << pool.error().message();
    pool_ = *pool;
    key_ = crypto::GenerateEd25519Key().value();
    WriteFile(workdir_ / "seed", encoding::HexEncode(key_.seed) + "\n");
  }
  void TearDown() override {
    if (pool_) pool_->Close();
    RegistryTest::TearDown();
  }

  std::map<std::string, std::string> Env() {
    auto env = BaseEnv();
    env["ADMIN_API_KEY"] = kAdminKey;
    return env;
  }
  void StartRegistry() { Start(Env()); }
  // The registry with the test itself as a trusted proxy.
  void StartProxiedRegistry() {
    auto env = Env();
    env["TRUSTED_PROXY_HEADERS"] = "true";
    env["TRUSTED_PROXY_CIDRS"] = "127.0.0.1";
    Start(env);
  }

  // Runs orvactl against the test database; returns (exit status, output).
  std::pair<int, std::string> Orvactl(std::vector<std::string> args) {
    Process p({.program = BuildPath("cmd/orvactl/orvactl"),
               .args = std::move(args),
               .env = {{"DB_CONN_STRING", db_->dsn()}}});
    auto status = p.Wait();
    return {status.value_or(-1), p.Log()};
  }

  // Packs `manifest` and `payload` with orvactl, issues the certificate over HTTP and, unless
  // told otherwise, stores the container with it.
  Asset PackAndIssue(const std::string& name, const std::string& manifest,
                     const std::string& payload, bool attach = true) {
    Asset a;
    WriteFile(workdir_ / (name + ".json"), manifest);
    WriteFile(workdir_ / (name + ".bin"), payload);
    a.file = workdir_ / (name + ".orva");
    auto [status, out] = Orvactl({"pack", "--key-file", (workdir_ / "seed").string(), "--manifest",
                                  (workdir_ / (name + ".json")).string(), "--payload",
                                  (workdir_ / (name + ".bin")).string(), "-o", a.file.string()});
    EXPECT_EQ(status, 0) << out;
    const std::string body = out.substr(out.find('{'));
    auto issued = Request(port_, "POST", "/v1/certificates", {}, body);
    EXPECT_TRUE(issued && issued->status == 201) << (issued ? issued->body : "no answer");
    if (!issued) return a;
    auto cert = json::Parse(issued->body);
    EXPECT_TRUE(cert.ok());
    a.id = cert->Find("certificate_id")->string_value();
    a.container = ReadFile(a.file);
    if (attach) Attach(a.id, a.file);
    return a;
  }
  void Attach(const std::string& id, const fs::path& file) {
    auto [status, out] = Orvactl({"attach-container", id, file.string()});
    EXPECT_EQ(status, 0) << out;
  }
  void SetPublisherKey(const std::string& issuer, const std::string& key_hex) {
    auto [status, out] = Orvactl({"publisher-key", "set", issuer, key_hex});
    EXPECT_EQ(status, 0) << out;
  }
  void TrustCreator() { SetPublisherKey("orva-local", encoding::HexEncode(key_.public_key)); }

  void Sql(const std::string& sql, std::initializer_list<platform::pg::Param> params = {}) {
    auto n = pool_->Exec(sql, params);
    ASSERT_TRUE(n.ok()) << sql << ": " << n.error().message();
  }
  void StoreBytes(const std::string& id, const std::string& bytes) {
    Sql("UPDATE certificates SET container_media_bytes = $1 WHERE certificate_id = $2",
        {platform::pg::Param::Bytes(bytes), id});
  }
  int64_t Refreshes(const std::string& id) {
    auto row = pool_->QueryRow(
        "SELECT count(*) FROM audit_logs WHERE certificate_id = $1 AND operation_type = "
        "'REFRESH'",
        {id});
    if (!row.ok()) return -1;
    auto n = row->Int64(0);
    return n.ok() ? *n : -1;
  }

  // `client`, when given, is the address a trusted proxy on the loopback names for the request
  // (see ProxiedEnv), so a test can send more requests than one client's burst.
  RawResponse Get(std::string_view path, const std::string& query, const std::string& client = {}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!client.empty()) headers.emplace_back("X-Forwarded-For", client);
    auto r = Request(port_, "GET", std::string(path) + query, headers);
    EXPECT_TRUE(r.has_value());
    return r.value_or(RawResponse{});
  }
  json::Value GetJSON(std::string_view path, const std::string& id) {
    RawResponse r = Get(path, "?cert_id=" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    return v.ok() ? *v : json::Value();
  }
  // The verify answer as "<trust_state>/<crypto_valid>", checking the fixed members on the way.
  std::string Verdict(const std::string& id) {
    RawResponse r = Get(kVerify.path, "?cert_id=" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::Parse(r.body);
    if (!v.ok() || !v->is_object() || v->size() != 4) {
      ADD_FAILURE() << r.body;
      return "";
    }
    EXPECT_EQ(v->members()[0].name, "certificate_id");
    EXPECT_EQ(v->members()[1].name, "asset_id");
    EXPECT_EQ(v->Find("certificate_id")->string_value(), id);
    EXPECT_EQ(v->Find("asset_id")->string_value(), id);
    return v->Find("trust_state")->string_value() + "/" +
           (v->Find("crypto_valid")->bool_value() ? "true" : "false");
  }
  void Revoke(const std::string& id) {
    auto r = Request(port_, "POST", "/v1/certificates/" + id + "/revoke",
                     {{"Authorization", "Bearer " + kAdminKey}}, R"({"reason_code":"FRAUD"})");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  }

  std::shared_ptr<platform::pg::Pool> pool_;
  crypto::Ed25519KeyPair key_;
};

const std::string kManifest =
    R"({"asset_name":"clip.mp4","creator":"studio","issuer":"orva-local",)"
    R"("payload_format":"video/mp4","usage_opt_in":true})";

TEST_F(EcosystemTest, PreludeRefusalsAreTheSameOnAllThreeEndpoints) {
  StartProxiedRegistry();
  TrustCreator();
  const Asset a = PackAndIssue("a", kManifest, "payload bytes");
  std::string upper = a.id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string unknown(64, 'e');

  struct Case {
    const char* name;
    std::string query;
    int status;
    std::string code;
    std::string message;  // empty: the endpoint's not-found message
  };
  const Case cases[] = {
      {"no query", "", 400, "ERR_API_MALFORMED_REQUEST", kBadCertID},
      {"empty cert_id", "?cert_id=", 400, "ERR_API_MALFORMED_REQUEST", kBadCertID},
      {"extra parameter", "?cert_id=" + a.id + "&x=1", 400, "ERR_API_MALFORMED_REQUEST",
       "Unknown query parameter 'x'"},
      {"unknown parameter without cert_id", "?%3Cb%3E=1", 400, "ERR_API_MALFORMED_REQUEST",
       "Unknown query parameter '<b>'"},
      {"upper-case identifier of an existing certificate", "?cert_id=" + upper, 400,
       "ERR_API_MALFORMED_REQUEST", kBadCertID},
      {"trailing line feed", "?cert_id=" + a.id + "%0A", 400, "ERR_API_MALFORMED_REQUEST",
       kBadCertID},
      {"63 characters", "?cert_id=" + a.id.substr(1), 400, "ERR_API_MALFORMED_REQUEST", kBadCertID},
      {"unknown identifier", "?cert_id=" + unknown, 404, "ERR_API_RESOURCE_NOT_FOUND", ""},
  };
  int client = 0;
  for (const Endpoint& e : kEndpoints) {
    ++client;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(e.path) + ": " + c.name);
      RawResponse r = Get(e.path, c.query, "192.0.2." + std::to_string(client));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, Envelope(c.code, c.message.empty() ? e.not_found : c.message));
    }
  }
  // None of the refused identifiers touched the certificate.
  EXPECT_EQ(Refreshes(a.id), 0);
}

TEST_F(EcosystemTest, VerifyAnswersTheTrustStateOfTheStoredContainer) {
  StartRegistry();
  TrustCreator();
  const Asset good = PackAndIssue("good", kManifest, std::string(4096, 'p'));
  EXPECT_EQ(Verdict(good.id), "VERIFIED/true");

  // One payload byte changed after packing: the creator signature still holds, the hash not.
  Asset tampered = PackAndIssue("tampered", kManifest, std::string(4096, 'q'), false);
  std::string bytes = tampered.container;
  bytes[bytes.size() - 64 - 1] ^= 0x01;
  WriteFile(tampered.file, bytes);
  Attach(tampered.id, tampered.file);
  EXPECT_EQ(Verdict(tampered.id), "UNTRUSTED/false");

  // No container stored: verify still answers, metadata cannot.
  const Asset bare = PackAndIssue("bare", kManifest, "x", false);
  EXPECT_EQ(Verdict(bare.id), "UNTRUSTED/false");
  EXPECT_EQ(Get(kMetadata.path, "?cert_id=" + bare.id).body,
            Envelope("ERR_API_MALFORMED_REQUEST", "Failed to retrieve container media bytes"));

  // Hand-built bytes that are no container at all.
  const Asset junk = PackAndIssue("junk", kManifest, "y");
  StoreBytes(junk.id, "ORVA\x07garbage");
  EXPECT_EQ(Verdict(junk.id), "UNTRUSTED/false");

  // A container signed by another key than the publisher's.
  const Asset other = PackAndIssue("other", kManifest, "z");
  SetPublisherKey("orva-local", encoding::HexEncode(crypto::GenerateEd25519Key()->public_key));
  EXPECT_EQ(Verdict(other.id), "UNTRUSTED/false");
  EXPECT_EQ(Verdict(good.id), "UNTRUSTED/false");
}

TEST_F(EcosystemTest, VerifyStateOfRevokedAndExpiredCertificatesOverridesTheContainer) {
  StartRegistry();
  TrustCreator();
  const Asset revoked = PackAndIssue("revoked", kManifest, "revoked payload");
  EXPECT_EQ(Verdict(revoked.id), "VERIFIED/true");
  Revoke(revoked.id);
  EXPECT_EQ(Verdict(revoked.id), "REVOKED/false");

  // The store itself only writes 'active' and 'revoked'; a status written by other means is
  // compared without regard to case.
  const Asset expired = PackAndIssue("expired", kManifest, "expired payload");
  Sql("UPDATE certificates SET status = 'EXPIRED' WHERE certificate_id = $1", {expired.id});
  EXPECT_EQ(Verdict(expired.id), "EXPIRED/false");
  Sql("UPDATE certificates SET status = 'Revoked' WHERE certificate_id = $1", {expired.id});
  EXPECT_EQ(Verdict(expired.id), "REVOKED/false");
}

TEST_F(EcosystemTest, VerifyRefusesWithoutAUsablePublisherKey) {
  StartRegistry();
  const Asset a = PackAndIssue("a", kManifest, "payload");
  const std::string key_code = "ERR_API_ANALYTICS_OPT_IN_INVALID";

  // No key for the issuer yet.
  EXPECT_EQ(Get(kVerify.path, "?cert_id=" + a.id).body,
            Envelope(key_code, "Authoritative publisher key resolution failed for issuer"));
  // The certificate was read (and refreshed) before the key was looked up.
  EXPECT_EQ(Refreshes(a.id), 1);

  // A certificate without an issuer.
  TrustCreator();
  Sql("UPDATE certificates SET issuer = '' WHERE certificate_id = $1", {a.id});
  RawResponse r = Get(kVerify.path, "?cert_id=" + a.id);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body,
            Envelope(key_code,
                     "Authoritative publisher key repository not configured or missing issuer"));
  // ... shows the registry's name as issuer on the status endpoint.
  EXPECT_EQ(GetJSON(kStatus.path, a.id).Find("issuer_id")->string_value(), "orva-local");

  // The key store refuses what is not 64 hexadecimal characters, and so does the tool.
  auto [status, out] = Orvactl({"publisher-key", "set", "orva-local", "abcd"});
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("64 hexadecimal characters"), std::string::npos) << out;
}

TEST_F(EcosystemTest, StatusAnswersWindowAndStatus) {
  StartRegistry();
  const Asset a = PackAndIssue("a", kManifest, "payload");
  json::Value active = GetJSON(kStatus.path, a.id);
  ASSERT_TRUE(active.is_object());
  std::vector<std::string> names;
  for (const auto& m : active.members()) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"certificate_id", "asset_id", "issuer_id", "issued_at",
                                             "valid_until", "status", "expired"}));
  EXPECT_EQ(active.Find("status")->string_value(), "ACTIVE");
  EXPECT_FALSE(active.Find("expired")->bool_value());
  // The service works in whole seconds: no fraction is written.
  const std::string issued = active.Find("issued_at")->string_value();
  EXPECT_EQ(issued.size(), 20u) << issued;
  EXPECT_EQ(issued.back(), 'Z');

  // A revoked certificate is not refreshed, so a window that ended yesterday stays ended.
  Revoke(a.id);
  Sql("UPDATE certificates SET issued_at = '2024-01-01T10:00:00.5Z', "
      "valid_until = now() - interval '1 day' WHERE certificate_id = $1",
      {a.id});
  json::Value revoked = GetJSON(kStatus.path, a.id);
  EXPECT_EQ(revoked.Find("status")->string_value(), "REVOKED");
  EXPECT_TRUE(revoked.Find("expired")->bool_value());
  EXPECT_EQ(revoked.Find("issued_at")->string_value(), "2024-01-01T10:00:00.5Z");

  // An active certificate whose window has passed is refreshed by the read itself.
  const Asset b = PackAndIssue("b", kManifest, "payload b");
  Sql("UPDATE certificates SET valid_until = now() - interval '1 day' WHERE certificate_id = $1",
      {b.id});
  EXPECT_FALSE(GetJSON(kStatus.path, b.id).Find("expired")->bool_value());
}

TEST_F(EcosystemTest, MetadataAnswersTheCanonicalManifest) {
  StartRegistry();
  struct Case {
    const char* name;
    std::string manifest;
    std::string canonical;  // empty: asset_hash and asset_size added by pack, checked apart
  };
  // pack adds asset_hash and asset_size to a manifest without them; these cases carry both so
  // their bytes are kept as written.
  const std::string hash = crypto::Sha256Hex("payload");
  const Case cases[] = {
      {"members sorted, whitespace dropped, ampersand kept",
       R"({ "z": 1, "asset_name": "Tom & Jerry <1>", "asset_hash": ")" + hash +
           R"(", "asset_size": 7 })",
       R"({"asset_hash":")" + hash + R"(","asset_name":"Tom & Jerry <1>","asset_size":7,"z":1})"},
      {"integer beyond 2^53 becomes the nearest double",
       R"({"asset_hash":")" + hash + R"(","asset_size":7,"big":12345678901234567890,"f":1.50})",
       R"({"asset_hash":")" + hash + R"(","asset_size":7,"big":12345678901234567000,"f":1.5})"},
      {"unknown members and nesting",
       R"({"asset_hash":")" + hash + R"(","asset_size":7,"extra":{"b":[true,null],"a":"\u00e9"}})",
       R"({"asset_hash":")" + hash + R"(","asset_size":7,"extra":{"a":"é","b":[true,null]}})"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Asset a = PackAndIssue("m" + std::to_string(i), c.manifest, "payload");
    RawResponse r = Get(kMetadata.path, "?cert_id=" + a.id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"certificate_id\":\"" + a.id + "\",\"asset_id\":\"" + a.id +
                          "\",\"manifest_jcs\":" + json::Quote(c.canonical) + "}\n");
    // The wire form escapes what HTML would read; the canonical text itself does not.
    if (c.canonical.find('&') != std::string::npos) {
      EXPECT_NE(r.body.find("Tom \\u0026 Jerry \\u003c1\\u003e"), std::string::npos) << r.body;
    }
  }

  // An empty manifest object stays {} (hand-built: pack would complete it).
  const Asset empty = PackAndIssue("empty", kManifest, "payload");
  std::string sig = empty.container.substr(empty.container.size() - 64);
  std::string built = std::string("ORVA\x01", 5) + std::string("\0\0\0\x02", 4) +
                      std::string("\0\0\0\x01", 4) + std::string("\0\0\0\x40", 4) + "{}" + "p" +
                      sig;
  StoreBytes(empty.id, built);
  EXPECT_EQ(GetJSON(kMetadata.path, empty.id).Find("manifest_jcs")->string_value(), "{}");

  // A manifest section that is JSON null decodes to the empty record and is answered as is.
  const std::string null_built = std::string("ORVA\x01", 5) + std::string("\0\0\0\x04", 4) +
                                 std::string("\0\0\0\x01", 4) + std::string("\0\0\0\x40", 4) +
                                 "null" + "p" + sig;
  StoreBytes(empty.id, null_built);
  RawResponse null_manifest = Get(kMetadata.path, "?cert_id=" + empty.id);
  ASSERT_EQ(null_manifest.status, 200) << null_manifest.body;
  EXPECT_EQ(null_manifest.body, "{\"certificate_id\":\"" + empty.id + "\",\"asset_id\":\"" +
                                    empty.id + "\",\"manifest_jcs\":\"null\"}\n");
}

TEST_F(EcosystemTest, MetadataRefusesUndecodableContainers) {
  StartRegistry();
  const Asset a = PackAndIssue("a", kManifest, "payload");
  const std::string prefix = "Failed to decode container: sandbox decoder processing failed: ";
  struct Case {
    const char* name;
    std::string bytes;
    std::string detail;
  };
  const Case cases[] = {
      {"wrong magic", "ORVB\x01" + std::string(12, '\0'),
       "unpack error: invalid file magic bytes: expected ORVA, got ORVB"},
      {"unknown version", std::string("ORVA\x03", 5) + std::string(16, '\0'),
       "unpack error: unsupported container version: 3 (expected 1 or 2)"},
      {"short header", std::string("ORVA\x01\0\0", 7),
       "unpack error: invalid container data: too short for header"},
      {"signature length not 64",
       std::string("ORVA\x01", 5) + std::string("\0\0\0\x02\0\0\0\0\0\0\0\x20", 12) + "{}",
       "unpack error: invalid section sizes in container header"},
      {"truncated",
       std::string("ORVA\x01", 5) + std::string("\0\0\0\x02\0\0\0\x05\0\0\0\x40", 12) + "{}ab",
       "unpack error: container is truncated: expected 88 bytes, got 21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreBytes(a.id, c.bytes);
    RawResponse r = Get(kMetadata.path, "?cert_id=" + a.id);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, Envelope("ERR_API_MALFORMED_REQUEST", prefix + c.detail));
  }
  // A manifest that is not JSON.
  StoreBytes(a.id, std::string("ORVA\x01", 5) + std::string("\0\0\0\x03\0\0\0\0\0\0\0\x40", 12) +
                       "{x}" + std::string(64, 's'));
  RawResponse r = Get(kMetadata.path, "?cert_id=" + a.id);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body.rfind(R"({"error":{"code":"ERR_API_MALFORMED_REQUEST","message":")" + prefix +
                             "manifest unmarshal error: ",
                         0),
            0u)
      << r.body;
}

// The verify endpoint's own read plus the verification's registry step, run in this process:
// each refreshes the certificate once, wherever the registry listens, and nothing is sent to
// the old fixed address 127.0.0.1:8080 (a listener there, when the port is free, gets no
// connection).
TEST_F(EcosystemTest, VerifyRunsItsRegistryStepInProcess) {
  StartRegistry();
  ASSERT_NE(port_, 8080);
  int listener = -1;
  if (PortFree(8080)) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8080);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 8) != 0) {
      ::close(listener);
      listener = -1;
    }
  }
  TrustCreator();
  const Asset a = PackAndIssue("a", kManifest, "payload");
  const int64_t before = Refreshes(a.id);
  EXPECT_EQ(Verdict(a.id), "VERIFIED/true");
  EXPECT_EQ(Verdict(a.id), "VERIFIED/true");
  EXPECT_EQ(Refreshes(a.id) - before, 4);
  if (listener >= 0) {
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the verify endpoint called 8080";
    ::close(listener);
  }
}

}  // namespace
}  // namespace orva::tests
