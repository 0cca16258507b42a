// POST /v1/verify/container from outside the real registry: the five containers of
// verify_cases.h each give their trust state, the failing check's code and sentence, and the
// manifest's fields; the certificate's verdict agrees with GET /v1/verify over the same stored
// bytes. Then the body bound (413 in the failure envelope) and bodies that are no container.

#include <algorithm>

#include "internal/platform/crypto/sha256.h"
#include "internal/platform/json/reader.h"
#include "tests/registry/verify_cases.h"

namespace orva::tests {
namespace {

namespace json = platform::json;

using VerifyContainerTest = VerifyCasesTest;

// A version 1 container around `manifest` and `payload` with a signature of zeros.
std::string Container(const std::string& manifest, const std::string& payload) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  return "ORVA\x01" + be32(manifest.size()) + be32(payload.size()) + be32(64) + manifest + payload +
         std::string(64, '\0');
}

std::string RegistryKeyHex() {
  return platform::encoding::HexEncode(
      platform::crypto::Ed25519KeyFromSeed(kVerifyRegistrySeed)->public_key);
}

RawResponse Post(int port, const std::string& body) {
  auto r = Request(port, "POST", "/v1/verify/container",
                   {{"Content-Type", "application/octet-stream"}}, body);
  EXPECT_TRUE(r.has_value());
  return r.value_or(RawResponse{});
}

TEST_F(VerifyContainerTest, AnswersEachCaseWithItsVerdictChecksAndManifest) {
  const auto cases = PrepareCases();
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RawResponse r = Post(port_, c.bytes);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto v = json::Parse(r.body);
    ASSERT_TRUE(v.ok() && v->is_object()) << r.body;
    EXPECT_EQ(v->Find("trust_state")->string_value(), c.trust_state);
    // The identifier the signature names: SHA-256 of the last 64 bytes.
    EXPECT_EQ(v->Find("certificate_id")->string_value(),
              platform::crypto::Sha256Hex(std::string_view(c.bytes).substr(c.bytes.size() - 64)));
    if (!c.certificate_id.empty()) {
      EXPECT_EQ(v->Find("certificate_id")->string_value(), c.certificate_id);
    }

    const json::Value& manifest = *v->Find("manifest");
    EXPECT_EQ(manifest.Find("asset_name")->string_value(), c.name);
    EXPECT_EQ(manifest.Find("creator")->string_value(), "Jane Doe");
    EXPECT_EQ(manifest.Find("issuer")->string_value(), "orva-local");
    EXPECT_EQ(manifest.Find("created_at")->string_value(), "2026-03-01T12:00:00Z");
    EXPECT_EQ(manifest.Find("payload_format")->string_value(), "video/mp4");
    EXPECT_EQ(manifest.Find("asset_size")->number_literal(), "1000");

    // orvactl verify over the same file, asking the same registry: its checks speak the route's
    // words (the creator key is the one the registry certified, so no publisher key check).
    auto [tool_status, tool_out] =
        Orvactl({"verify", c.file.string(), "--registry",
                 "http://127.0.0.1:" + std::to_string(port_), "--registry-key", RegistryKeyHex()});
    EXPECT_EQ(tool_status, c.trust_state == "VERIFIED" ? 0 : 1) << tool_out;
    if (!c.failing_code.empty()) {
      EXPECT_NE(tool_out.find("FAIL  " + c.failing_code), std::string::npos) << tool_out;
    }

    // Every check but the expected failure passes; the failing one says why.
    std::vector<std::string> codes;
    for (const json::Value& check : v->Find("checks")->elements()) {
      const std::string code = check.Find("code")->string_value();
      codes.push_back(code);
      const bool passed = check.Find("passed")->bool_value();
      if (code != "PUBLISHER_KEY_KNOWN" && (c.trust_state != "UNKNOWN" || !passed)) {
        EXPECT_NE(tool_out.find((passed ? "pass  " : "FAIL  ") + code), std::string::npos)
            << code << "\n"
            << tool_out;
        EXPECT_NE(tool_out.find(check.Find("message")->string_value() + "\n"), std::string::npos)
            << tool_out;
      }
      if (code == c.failing_code) {
        EXPECT_FALSE(passed);
        EXPECT_EQ(check.Find("message")->string_value(), c.failing_message);
      } else {
        EXPECT_TRUE(passed) << code << ": " << check.Find("message")->string_value();
      }
    }
    if (c.trust_state == "UNKNOWN") {
      EXPECT_EQ(codes, (std::vector<std::string>{"CREATOR_SIGNATURE_VALID", "PAYLOAD_HASH_MATCHES",
                                                 "CERTIFICATE_NOT_FOUND", "PUBLISHER_KEY_KNOWN"}));
      continue;
    }
    EXPECT_EQ(codes.size(), 6u);
    EXPECT_NE(std::find(codes.begin(), codes.end(), "REGISTRY_SIGNATURE_VALID"), codes.end());

    // GET /v1/verify judges the stored copy of the same bytes alike.
    auto stored = Request(port_, "GET", "/v1/verify?cert_id=" + c.certificate_id);
    ASSERT_TRUE(stored && stored->status == 200);
    EXPECT_EQ(json::Parse(stored->body)->Find("trust_state")->string_value(), c.trust_state);
  }

  // A revoked certificate is never re-signed: a row altered behind the registry's back shows.
  Sql("UPDATE certificates SET valid_until = valid_until + interval '1 day' WHERE "
      "certificate_id = $1",
      {cases[2].certificate_id});
  auto v = json::Parse(Post(port_, cases[2].bytes).body);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Find("trust_state")->string_value(), "REVOKED");
  const json::Value& registry_check = v->Find("checks")->elements().at(4);
  EXPECT_EQ(registry_check.Find("code")->string_value(), "REGISTRY_SIGNATURE_INVALID");
  EXPECT_FALSE(registry_check.Find("passed")->bool_value());
}

TEST_F(VerifyContainerTest, IssuerWithoutPublisherKeyIsNeitherCheckedNorTrusted) {
  VerifyCase c;
  (void)Pack("stranger", "other-publisher", &c);
  const RawResponse r = Post(port_, c.bytes);
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json::Parse(r.body);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Find("trust_state")->string_value(), "UNKNOWN");
  const auto& checks = v->Find("checks")->elements();
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0].Find("code")->string_value(), "CREATOR_SIGNATURE_UNCHECKED");
  EXPECT_EQ(checks[3].Find("code")->string_value(), "PUBLISHER_KEY_UNKNOWN");
  EXPECT_EQ(checks[3].Find("message")->string_value(),
            "The registry knows no publisher key for issuer \"other-publisher\".");
}

TEST_F(VerifyContainerTest, RefusesOversizedAndUnreadableBodies) {
  // Over the 32 MiB bound: refused from the announced length, in the failure envelope.
  RawConnection conn(port_);
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(
      conn.Send("POST /v1/verify/container HTTP/1.1\r\nHost: x\r\n"
                "Content-Type: application/octet-stream\r\n"
                "Content-Length: " +
                std::to_string((32u << 20) + 1) + "\r\n\r\n"));
  auto big = conn.Read();
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(
      big->body,
      "{\"error\":{\"code\":\"ERR_API_REQUEST_TOO_LARGE\",\"message\":\"Container exceeds the "
      "32 MiB limit of this endpoint\"}}\n");

  // A manifest whose JSON tree would take far more memory than its text: refused, not decoded.
  std::string zeros = "{\"asset_name\":[0";
  for (int i = 0; i < 1'000'000; ++i) zeros += ",0";
  zeros += "]}";
  const RawResponse wide = Post(port_, Container(zeros, "payload"));
  EXPECT_EQ(wide.status, 413) << wide.body;
  EXPECT_NE(wide.body.find("Container manifest is too large to decode"), std::string::npos);

  struct Bad {
    std::string body;
    std::string message;
  };
  const Bad bads[] = {
      {std::string("ORVA\x03", 5) + std::string(80, '\0'),
       "failed to unpack container: unsupported container version: 3 (expected 1 or 2)"},
      {"PK\x03\x04 not a container",
       "failed to unpack container: invalid file magic bytes: expected ORVA, got PK\x03\x04"},
      // Framed correctly, but the manifest is not JSON.
      {Container("{{{", ""), "failed to deserialize manifest:"},
  };
  for (const Bad& bad : bads) {
    SCOPED_TRACE(bad.message);
    const RawResponse r = Post(port_, bad.body);
    EXPECT_EQ(r.status, 400);
    auto v = json::Parse(r.body);
    ASSERT_TRUE(v.ok()) << r.body;
    EXPECT_EQ(v->Find("error")->Find("code")->string_value(), "ERR_API_MALFORMED_REQUEST");
    EXPECT_TRUE(v->Find("error")->Find("message")->string_value().starts_with(
        "The body is not a readable signed container: " + bad.message))
        << r.body;
  }
}

}  // namespace
}  // namespace orva::tests
