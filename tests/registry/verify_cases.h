// The five containers a person may bring to the registry's file check (POST /v1/verify/container
// and the page at /verify), prepared against a real registry: packed with `orvactl pack`,
// certified over HTTP, stored with `orvactl attach-container` (so GET /v1/verify judges the same
// bytes), with the creator's key provisioned as the publisher key of "orva-local".
//
//   verified   intact, active certificate
//   untrusted  one payload byte changed after signing (same signature, so the same certificate)
//   revoked    certificate revoked with FRAUD
//   expired    certificate whose stored status is "expired", window ended 2026-01-02T03:04:05Z
//   unknown    signed but never certified
//
// Each case carries what the answer must say: trust state, the failing check's code and sentence
// (empty for the verified case) and the manifest's name. Used by the route's tests and by the
// browser tests of the page.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/pg/pool.h"
#include "tests/registry/registry_fixture.h"
#include "tests/support/raw_http.h"

namespace orva::tests {

inline const std::string kVerifyAdminKey = "verify-page-admin-key-0123456789abcdefghij";
// The registry's signing key, fixed so the expired case can be signed as the registry would.
inline const std::string kVerifyRegistrySeed(32, '\x07');

struct VerifyCase {
  std::string name;  // also the asset_name of its manifest
  std::filesystem::path file;
  std::string bytes;
  std::string certificate_id;
  std::string trust_state;
  std::string failing_code;     // empty: every check passes
  std::string failing_message;  // the failing check's sentence
};

class VerifyCasesTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    if (IsSkipped()) return;
    auto pool = platform::pg::Pool::Open(db_->dsn(), {.max_open = 2, .max_idle = 2});
    ASSERT_TRUE(pool.ok()) << pool.error().message();
    pool_ = *pool;
    key_ = platform::crypto::GenerateEd25519Key().value();
    WriteFile(workdir_ / "seed", platform::encoding::HexEncode(key_.seed) + "\n");
    auto env = BaseEnv();
    env["ADMIN_API_KEY"] = kVerifyAdminKey;
    env["ISSUER_PRIVATE_KEY_HEX"] = platform::encoding::HexEncode(kVerifyRegistrySeed);
    Start(env);
  }
  void TearDown() override {
    if (pool_) pool_->Close();
    RegistryTest::TearDown();
  }

  static void WriteFile(const std::filesystem::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  static std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::pair<int, std::string> Orvactl(std::vector<std::string> args) {
    Process p({.program = BuildPath("cmd/orvactl/orvactl"),
               .args = std::move(args),
               .env = {{"DB_CONN_STRING", db_->dsn()}}});
    auto status = p.Wait();
    return {status.value_or(-1), p.Log()};
  }

  void Sql(const std::string& sql, std::initializer_list<platform::pg::Param> params) {
    auto n = pool_->Exec(sql, params);
    ASSERT_TRUE(n.ok()) << sql << ": " << n.error().message();
  }

  // Packs a container named `name` with `issuer` in its manifest; returns the issue request body
  // orvactl printed.
  std::string Pack(const std::string& name, const std::string& issuer, VerifyCase* c) {
    WriteFile(workdir_ / (name + ".json"),
              "{\"asset_name\":\"" + name + ".mp4\",\"creator\":\"Jane Doe\",\"issuer\":\"" +
                  issuer +
                  "\",\"created_at\":\"2026-03-01T12:00:00Z\",\"payload_format\":\"video/mp4\"}");
    // 1,000 bytes each, different for every name.
    WriteFile(workdir_ / (name + ".bin"), name + std::string(1000 - name.size(), 'x'));
    c->name = name + ".mp4";
    c->file = workdir_ / (name + ".orva");
    auto [status, out] = Orvactl({"pack", "--key-file", (workdir_ / "seed").string(), "--manifest",
                                  (workdir_ / (name + ".json")).string(), "--payload",
                                  (workdir_ / (name + ".bin")).string(), "-o", c->file.string()});
    EXPECT_EQ(status, 0) << out;
    c->bytes = ReadFile(c->file);
    return out.substr(out.find('{'));
  }

  // Certifies the packed container and stores it with its certificate.
  void Certify(const std::string& issue_body, VerifyCase* c) {
    auto issued = Request(port_, "POST", "/v1/certificates", {}, issue_body);
    ASSERT_TRUE(issued && issued->status == 201) << (issued ? issued->body : "no answer");
    c->certificate_id = platform::json::Parse(issued->body)->Find("certificate_id")->string_value();
  }
  void Attach(const VerifyCase& c) {
    auto [status, out] = Orvactl({"attach-container", c.certificate_id, c.file.string()});
    EXPECT_EQ(status, 0) << out;
  }

  std::vector<VerifyCase> PrepareCases() {
    auto [status, out] = Orvactl(
        {"publisher-key", "set", "orva-local", platform::encoding::HexEncode(key_.public_key)});
    EXPECT_EQ(status, 0) << out;
    std::vector<VerifyCase> cases(5);

    VerifyCase& verified = cases[0];
    Certify(Pack("verified", "orva-local", &verified), &verified);
    Attach(verified);
    verified.trust_state = "VERIFIED";

    VerifyCase& untrusted = cases[1];
    Certify(Pack("untrusted", "orva-local", &untrusted), &untrusted);
    // The last payload byte sits just before the 64-byte signature.
    untrusted.bytes[untrusted.bytes.size() - 65] ^= 0x01;
    WriteFile(untrusted.file, untrusted.bytes);
    Attach(untrusted);
    untrusted.trust_state = "UNTRUSTED";
    untrusted.failing_code = "PAYLOAD_HASH_DIFFERS";
    untrusted.failing_message =
        "The payload hash differs: the content was changed or replaced after the manifest was "
        "signed.";

    VerifyCase& revoked = cases[2];
    Certify(Pack("revoked", "orva-local", &revoked), &revoked);
    Attach(revoked);
    auto r =
        Request(port_, "POST", "/v1/certificates/" + revoked.certificate_id + "/revoke",
                {{"Authorization", "Bearer " + kVerifyAdminKey}}, R"({"reason_code":"FRAUD"})");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    Sql("UPDATE certificates SET updated_at = '2026-02-03T04:05:06Z' WHERE certificate_id = $1",
        {revoked.certificate_id});
    revoked.trust_state = "REVOKED";
    revoked.failing_code = "CERTIFICATE_REVOKED";
    revoked.failing_message =
        "The certificate was revoked on 2026-02-03T04:05:06Z (reason: FRAUD).";

    VerifyCase& expired = cases[3];
    Certify(Pack("expired", "orva-local", &expired), &expired);
    Attach(expired);
    // The registry never writes "expired" itself; the row is written, and signed with the
    // registry's key, as one that did would store it.
    const std::string payload =
        "{\"certificate_id\":\"" + expired.certificate_id + "\",\"creator_public_key\":\"" +
        platform::encoding::HexEncode(key_.public_key) +
        "\",\"issued_at\":\"2025-10-04T03:04:05.000000000Z\",\"issuer\":\"orva-local\","
        "\"status\":\"expired\",\"valid_until\":\"2026-01-02T03:04:05.000000000Z\"}";
    const auto registry_key = platform::crypto::Ed25519KeyFromSeed(kVerifyRegistrySeed).value();
    const std::string signature =
        platform::crypto::Ed25519Sign(registry_key.private_key, payload).value();
    Sql("UPDATE certificates SET status = 'expired', issued_at = '2025-10-04T03:04:05Z', "
        "valid_until = '2026-01-02T03:04:05Z', issuer_signature = $2 WHERE certificate_id = $1",
        {expired.certificate_id, platform::encoding::HexEncode(signature)});
    expired.trust_state = "EXPIRED";
    expired.failing_code = "CERTIFICATE_EXPIRED";
    expired.failing_message = "The certificate expired on 2026-01-02T03:04:05Z.";

    VerifyCase& unknown = cases[4];
    (void)Pack("unknown", "orva-local", &unknown);
    unknown.trust_state = "UNKNOWN";
    unknown.failing_code = "CERTIFICATE_NOT_FOUND";
    unknown.failing_message =
        "The registry holds no certificate for this file: it was never registered here.";
    return cases;
  }

  std::shared_ptr<platform::pg::Pool> pool_;
  platform::crypto::Ed25519KeyPair key_;
};

}  // namespace orva::tests
