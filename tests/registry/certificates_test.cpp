// The certificate life cycle and the identity documents, from outside the real registry:
// issue, re-issue, query, batch refresh and revocation with every error answer, the audit rows
// they leave, and the registry's signatures checked by an independent Ed25519 implementation
// (the openssl command line) over payloads rebuilt here from the served JSON.

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/encoding/base64.h"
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
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// The same text goes into the registry's environment and into the bearer header; the wrong-key
// cases are made from it by adding or dropping a byte.
const std::string kAdminKey = "test-admin-key-0123456789abcdefghijk";
// Sent as a creator key to reach the refusal of a public key that is not an Ed25519 one.
const char kRsaPublicKeyPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDOlUVu19zso2l0NBJrzghua2s4\n"
    "wy7ZAlXovct2ERqFCcfH+8nupBLfztfveqRue9xiMZGj8CZ+JG710pK+vFf+fo8m\n"
    "B9rU7RyNuJjVVvumxkRuH5OIGWSAj0BiyS2znx69tqn4YoQIzenZE9HR+9CflELC\n"
    "fa2AjyHilJd9v00OmQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

// A key pair with a manifest signed by it, which is what one issue request needs. Constructing a
// Creator makes a new key, but manifest and signature stay empty until NewCreator fills them.
struct Creator {
  crypto::Ed25519KeyPair key = crypto::GenerateEd25519Key().value();
  std::string manifest;
  std::string signature;
  std::string KeyHex() const { return encoding::HexEncode(key.public_key); }
  std::string SigHex() const { return encoding::HexEncode(signature); }
  // The id expected for the certificate: the SHA-256 of the raw signature bytes, not of their hex
  // text. A test can therefore name a certificate before, or without, issuing it.
  std::string ID() const { return crypto::Sha256Hex(signature); }
};

// The asset name carries the first four key bytes in hex, and the key is new on each call, so
// creators made in one test get different signatures and thus different certificate ids.
Creator NewCreator() {
  Creator c;
  c.manifest = R"({"asset_name":"clip-)" + encoding::HexEncode(c.key.public_key.substr(0, 4)) +
               R"(.mp4","asset_size":1024,"payload_format":"video/mp4"})";
  c.signature = crypto::Ed25519Sign(c.key.private_key, c.manifest).value();
  return c;
}

// Takes the three members already encoded, so that a test can spoil one of them and leave the
// others well formed.
std::string IssueBody(const std::string& sig, const std::string& key,
                      const std::string& manifest_b64) {
  return "{\"manifest_signature\":" + json::Quote(sig) +
         ",\"creator_public_key\":" + json::Quote(key, false) +
         ",\"manifest_bytes\":" + json::Quote(manifest_b64) + "}";
}
// The well-formed request: signature and key in hex, the manifest in standard base64 with the very
// bytes that were signed.
std::string IssueBody(const Creator& c) {
  return IssueBody(c.SigHex(), c.KeyHex(), encoding::Base64StdEncode(c.manifest));
}

// The whole answer including its final newline. Tests compare bodies byte for byte, so the order
// of the members counts too.
std::string ErrorBody(std::string_view code, std::string_view message) {
  return "{\"error\":" + json::Quote(code) + ",\"message\":" + json::Quote(message) + "}\n";
}

// An absent member and one that is not a string both give an empty string, so a comparison with a
// known value fails cleanly instead of dereferencing null.
std::string Member(const json::Value& v, std::string_view name) {
  const json::Value* m = v.Find(name);
  return m != nullptr && m->is_string() ? m->string_value() : std::string();
}

// The certificate signing payload, rebuilt from the served JSON form. The only escapes the
// members can need here are the line breaks of a PEM key.
std::string RebuildPayload(const json::Value& cert) {
  // Parsing the answer turned each \n escape of a PEM key into a real line break. The signature
  // covers the escaped form, so the two characters are put back; a hex key passes through
  // unchanged.
  std::string key;
  for (char ch : Member(cert, "creator_public_key"))
    key += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  // The members stand in alphabetical order with no white space between them. The signature covers
  // exact bytes, so one moved member or added space would make the check fail.
  return "{\"certificate_id\":\"" + Member(cert, "certificate_id") +
         "\",\"creator_public_key\":\"" + key + "\",\"issued_at\":\"" + Member(cert, "issued_at") +
         "\",\"issuer\":\"" + Member(cert, "issuer") + "\",\"status\":\"" + Member(cert, "status") +
         "\",\"valid_until\":\"" + Member(cert, "valid_until") + "\"}";
}

// "2025-03-01T12:00:00Z" -> "2025-03-01T12:00:00.000000000Z" (the served identity times are
// whole seconds).
std::string Nano9(const std::string& t) {
  // A time of any other shape is returned as it is. The 20 characters are 19 of date and time plus
  // the Z, which moves behind the nine added zeros.
  return t.size() == 20 && t.back() == 'Z' ? t.substr(0, 19) + ".000000000Z" : t;
}

// Adds to the registry fixture an admin key, a direct connection to the registry's database, and
// helpers for calls and signature checks. Tests call StartRegistry themselves, so a test can skip
// before anything is started. The pool lets them read what a request left behind, or break the
// schema under the running server.
class CertificatesTest : public RegistryTest {
 protected:
  void StartRegistry() {
    auto env = BaseEnv();
    env["ADMIN_API_KEY"] = kAdminKey;
    Start(env);
    // Opened on the same database the registry uses, so that rows are checked without going
    // through the code under test.
    auto pool = platform::pg::Pool::Open(db_->dsn());
    ASSERT_TRUE(pool.ok());
    pool_ = *pool;
  }
  void TearDown() override {
    // pool_ is null when a test skipped before StartRegistry. The connections are closed before
    // the base class takes down its own parts.
    if (pool_) pool_->Close();
    RegistryTest::TearDown();
  }

  // Sends one request. Getting no answer is recorded as a failure and yields a default response,
  // so the caller's own checks still run and report as well.
  RawResponse Call(const std::string& method, const std::string& target,
                   const std::string& body = {}, Headers headers = {}) {
    auto r = Request(port_, method, target, headers, body);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(RawResponse{});
  }
  // Revokes with the right admin key. Requests that must be refused go through Call with headers
  // of their own. An empty request_id sends no X-Request-ID header at all.
  RawResponse Revoke(const std::string& id, const std::string& body,
                     const std::string& request_id = "") {
    Headers h{{"Authorization", "Bearer " + kAdminKey}};
    if (!request_id.empty()) h.emplace_back("X-Request-ID", request_id);
    return Call("POST", "/v1/certificates/" + id + "/revoke", body, h);
  }
  // A body that does not parse is recorded as a failure with its text, and the caller gets a
  // default value to go on with.
  json::Value Json(const RawResponse& r) {
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    return v.ok() ? *v : json::Value();
  }
  // (operation_type, operator_identity, request_id, details) of the certificate's audit rows.
  std::vector<std::vector<std::string>> Audits(const std::string& id) {
    std::vector<std::vector<std::string>> out;
    // Ordering by id gives the rows in the order they were written, and the tests rely on it:
    // index 0 is the issue, later indexes the operations that followed.
    auto rows = pool_->Query(
        "SELECT operation_type, operator_identity, request_id, details FROM audit_logs "
        "WHERE certificate_id = $1 ORDER BY id",
        {id});
    EXPECT_TRUE(rows.ok());
    if (!rows.ok()) return out;
    for (const auto& row : *rows) {
      out.push_back({*row.Text(0), *row.Text(1), *row.Text(2), *row.Text(3)});
    }
    return out;
  }
  // Verifies with `openssl pkeyutl`; false when it refuses. Skips the caller when openssl is
  // absent (checked once by HaveOpenssl()).
  bool OpensslVerify(const std::string& public_key_hex, const std::string& message,
                     const std::string& signature_hex) {
    // The three files have fixed names and are overwritten by each call, so two checks must not
    // run at the same time within one test.
    const fs::path dir = workdir_ / "verify";
    fs::create_directories(dir);
    // SubjectPublicKeyInfo of an Ed25519 key: fixed 12-byte prefix, then the 32 key bytes.
    const std::string der =
        encoding::HexDecode("302a300506032b6570032100" + public_key_hex).value();
    // The prefix and key make 44 bytes, which is 60 base64 characters, so the PEM body fits on a
    // single line. Each stream here is a temporary that closes at the end of its statement, before
    // openssl reads the file.
    std::ofstream(dir / "pub.pem")
        << "-----BEGIN PUBLIC KEY-----\n"
        << encoding::Base64StdEncode(der) << "\n-----END PUBLIC KEY-----\n";
    std::ofstream(dir / "msg", std::ios::binary) << message;
    std::ofstream(dir / "sig", std::ios::binary) << encoding::HexDecode(signature_hex).value();
    // -rawin hands pkeyutl the message itself, as Ed25519 signs the message and not a digest made
    // beforehand. The output is thrown away, so the exit status alone decides.
    const std::string cmd = "openssl pkeyutl -verify -pubin -inkey " + (dir / "pub.pem").string() +
                            " -rawin -in " + (dir / "msg").string() + " -sigfile " +
                            (dir / "sig").string() + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  // Asked before the first signature check, because a missing command also exits non-zero and
  // would look like a refused signature.
  static bool HaveOpenssl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

  // Null until StartRegistry has run.
  std::shared_ptr<platform::pg::Pool> pool_;
};

TEST_F(CertificatesTest, IssueAnswers201ThenRefreshes200AndAudits) {
  StartRegistry();
  const Creator c = NewCreator();
  auto first = Call("POST", "/v1/certificates", IssueBody(c), {{"X-Request-ID", "req-issue"}});
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  json::Value cert = Json(first);
  EXPECT_EQ(Member(cert, "certificate_id"), c.ID());
  EXPECT_EQ(Member(cert, "status"), "active");
  EXPECT_EQ(Member(cert, "issuer"), "orva-local");
  EXPECT_EQ(Member(cert, "creator_public_key"), c.KeyHex());
  // An active certificate has no reason_code member at all, rather than an empty or null one.
  EXPECT_EQ(cert.Find("reason_code"), nullptr);

  // Long enough to pass the one second within which a certificate still counts as new, so the same
  // request now answers 200 and not 201. It also moves the whole-second part of the times forward.
  std::this_thread::sleep_for(2100ms);
  auto second = Call("POST", "/v1/certificates", IssueBody(c), {{"X-Request-ID", "req-again"}});
  ASSERT_EQ(second.status, 200) << second.body;
  json::Value refreshed = Json(second);
  // Both times are text of the same UTC form, so comparing the strings compares the times. The
  // refresh renews issued_at, while created_at below must stay.
  EXPECT_GT(Member(refreshed, "issued_at"), Member(cert, "issued_at"));
  EXPECT_EQ(Member(refreshed, "created_at"), Member(cert, "created_at"));

  // A query is not just a read: it refreshes an active certificate and leaves an audit row of its
  // own, the third one below.
  auto query = Call("GET", "/v1/certificates/" + c.ID(), "", {{"X-Request-ID", "req-query"}});
  ASSERT_EQ(query.status, 200);
  EXPECT_EQ(query.Header("Content-Type"), "application/json");

  auto audits = Audits(c.ID());
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_EQ(audits[0][0], "ISSUE");
  EXPECT_EQ(audits[0][1], "system");
  EXPECT_EQ(audits[0][2], "req-issue");
  // The audit details hold whole seconds. The first 19 characters of a served time, as in
  // 2025-03-01T12:00:00, drop any fraction, and the Z is added again.
  EXPECT_EQ(audits[0][3], "{\"issued_at\":\"" + Member(cert, "issued_at").substr(0, 19) +
                              "Z\",\"valid_until\":\"" + Member(cert, "valid_until").substr(0, 19) +
                              "Z\"}");
  EXPECT_EQ(audits[1][0], "REFRESH");
  EXPECT_EQ(audits[1][2], "req-again");
  EXPECT_TRUE(audits[1][3].starts_with("{\"refreshed_at\":\"")) << audits[1][3];
  EXPECT_EQ(audits[2][0], "REFRESH");
  EXPECT_EQ(audits[2][2], "req-query");
  // The reason at the end of the details sets a refresh caused by a query apart from one caused by
  // issuing again, which also has the type REFRESH.
  EXPECT_TRUE(audits[2][3].ends_with(",\"reason\":\"query_auto_refresh\"}")) << audits[2][3];
}

TEST_F(CertificatesTest, PemAndHexCreatorKeys) {
  StartRegistry();
  const Creator hex = NewCreator();
  EXPECT_EQ(Call("POST", "/v1/certificates", IssueBody(hex)).status, 201);

  // Wraps the raw key in the same 12-byte prefix that OpensslVerify uses, giving the PEM form of
  // an Ed25519 public key.
  auto PemOf = [](const Creator& c) {
    const std::string der = encoding::HexDecode("302a300506032b6570032100" + c.KeyHex()).value();
    return "-----BEGIN PUBLIC KEY-----\n" + encoding::Base64StdEncode(der) +
           "\n-----END PUBLIC KEY-----\n";
  };
  const Creator pem = NewCreator();
  const std::string pem_text = PemOf(pem);
  auto r = Call("POST", "/v1/certificates",
                IssueBody(pem.SigHex(), pem_text, encoding::Base64StdEncode(pem.manifest)));
  ASSERT_EQ(r.status, 201) << r.body;
  // The key comes back as the PEM text that was sent; it is not turned into the hex form.
  EXPECT_EQ(Member(Json(r), "creator_public_key"), pem_text);

  // A key text is stored as sent up to 4 KiB, surrounding white space included; beyond that it
  // is refused before anything is stored.
  auto Padded = [&](const Creator& c, size_t total) {
    const std::string text = PemOf(c);
    // 1999 spaces and a line break make 2000 bytes in front, and line breaks fill the rest. The
    // PEM text is 113 bytes, so a total of 4096 ends in 1983 line breaks. total must be at least
    // 2113, or the unsigned subtraction would wrap.
    return std::string(1999, ' ') + "\n" + text + std::string(total - 2000 - text.size(), '\n');
  };
  // Exactly at the limit: accepted, with all the padding still in the answer.
  const Creator padded = NewCreator();
  const std::string padded_text = Padded(padded, 4096);
  auto kept =
      Call("POST", "/v1/certificates",
           IssueBody(padded.SigHex(), padded_text, encoding::Base64StdEncode(padded.manifest)));
  ASSERT_EQ(kept.status, 201) << kept.body;
  EXPECT_EQ(Member(Json(kept), "creator_public_key"), padded_text);
  // One byte past the limit. The signature and manifest are good, so the length of the key text is
  // the sole reason for the refusal.
  const Creator oversized = NewCreator();
  auto too_long = Call("POST", "/v1/certificates",
                       IssueBody(oversized.SigHex(), Padded(oversized, 4097),
                                 encoding::Base64StdEncode(oversized.manifest)));
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.body,
            ErrorBody("invalid_request",
                      "invalid request payload: invalid creator public key: key text of 4097 "
                      "bytes exceeds the limit of 4096 bytes"));
  // The id follows from the signature, so it can be asked for although the issue was refused; 404
  // shows that no certificate was stored.
  EXPECT_EQ(Call("GET", "/v1/certificates/" + oversized.ID()).status, 404);

  // The signature is a good one by another key, but the answer names the key type: the key is
  // judged before the signature is verified against it.
  const Creator rsa = NewCreator();
  auto refused =
      Call("POST", "/v1/certificates",
           IssueBody(rsa.SigHex(), kRsaPublicKeyPem, encoding::Base64StdEncode(rsa.manifest)));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            ErrorBody("invalid_request",
                      "invalid request payload: invalid creator public key: key is not an Ed25519 "
                      "public key"));
}

TEST_F(CertificatesTest, AuditRowsHoldOnlyBoundedPrintableRequestIDs) {
  StartRegistry();
  const Creator c = NewCreator();
  // Bytes that are not UTF-8 once made the audit insert fail while the issue still succeeded.
  auto issued = Call("POST", "/v1/certificates", IssueBody(c), {{"X-Request-ID", "abc\xff\xfe"}});
  ASSERT_EQ(issued.status, 201) << issued.body;
  // One character more than the longest request id that is kept, so this one is replaced too.
  ASSERT_EQ(Call("GET", "/v1/certificates/" + c.ID(), "", {{"X-Request-ID", std::string(129, 'a')}})
                .status,
            200);
  // 128 characters is the longest id kept, and it must arrive in the audit row unchanged.
  ASSERT_EQ(
      Call("POST", "/v1/certificates/batch", "{\"certificate_ids\":[" + json::Quote(c.ID()) + "]}",
           {{"X-Request-ID", std::string(128, 'b')}})
          .status,
      200);
  auto audits = Audits(c.ID());
  ASSERT_EQ(audits.size(), 3u);
  // The shape of a replacement id: 32 lower-case hex digits, which neither of the two refused ids
  // has.
  const std::regex fresh("[0-9a-f]{32}");
  EXPECT_EQ(audits[0][0], "ISSUE");
  EXPECT_TRUE(std::regex_match(audits[0][2], fresh)) << audits[0][2];
  EXPECT_TRUE(std::regex_match(audits[1][2], fresh)) << audits[1][2];
  EXPECT_NE(audits[0][2], audits[1][2]);
  EXPECT_EQ(audits[2][2], std::string(128, 'b'));
  // The request log names the same replacement.
  EXPECT_TRUE(process_->WaitForLog("\"request_id\":\"" + audits[0][2] + "\""));
}

TEST_F(CertificatesTest, EveryErrorAnswer) {
  StartRegistry();
  const Creator c = NewCreator();
  // The one certificate that exists here. It gives the upper-case query an id that differs from a
  // stored one in letter case alone.
  ASSERT_EQ(Call("POST", "/v1/certificates", IssueBody(c)).status, 201);
  std::string upper = c.ID();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  std::string tampered = c.manifest;
  // Puts a space in place of the closing brace, so the length stays the same and just one signed
  // byte differs.
  tampered.back() = ' ';
  // Not issued: the issue cases spoil one part of its request at a time. substr(2) on a hex text
  // drops one byte, which gives a signature of 63 bytes or a key of 31.
  const Creator other = NewCreator();
  const std::string missing =
      "Missing required fields: manifest_signature, creator_public_key, and manifest_bytes must "
      "be non-empty";
  const std::string not_found = "The requested certificate does not exist in the registry";

  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    std::string code, message;
  };
  // The cases also fix which answer wins. A JSON null body parses, so it is told about missing
  // fields, while a number in place of a string counts as malformed. The format cases carry a
  // signature that does not match their manifest, yet they are answered with the format fault, so
  // those checks come before the signature is verified. An absent id list gets the same answer as
  // an empty one.
  const Case cases[] = {
      {"issue empty body", "POST", "/v1/certificates", "", 400, "invalid_request",
       "Malformed JSON request payload"},
      {"issue invalid json", "POST", "/v1/certificates", "{\"manifest_signature\":", 400,
       "invalid_request", "Malformed JSON request payload"},
      {"issue number signature", "POST", "/v1/certificates", "{\"manifest_signature\":12}", 400,
       "invalid_request", "Malformed JSON request payload"},
      {"issue null body", "POST", "/v1/certificates", "null", 400, "invalid_request", missing},
      {"issue missing member", "POST", "/v1/certificates",
       "{\"manifest_signature\":\"ab\",\"creator_public_key\":\"cd\"}", 400, "invalid_request",
       missing},
      {"issue short signature", "POST", "/v1/certificates",
       IssueBody(other.SigHex().substr(2), other.KeyHex(), "YWJj"), 400, "invalid_request",
       "invalid request payload: invalid manifest signature format: must be 64-byte hex"},
      {"issue url-safe base64", "POST", "/v1/certificates",
       IssueBody(other.SigHex(), other.KeyHex(), "-_8="), 400, "invalid_request",
       "invalid request payload: invalid manifest bytes encoding: must be base64"},
      {"issue 31-byte key", "POST", "/v1/certificates",
       IssueBody(other.SigHex(), other.KeyHex().substr(2), "YWJj"), 400, "invalid_request",
       "invalid request payload: invalid creator public key: invalid public key length: "
       "expected 32 bytes, got 31"},
      {"issue bad signature", "POST", "/v1/certificates",
       IssueBody(other.SigHex(), other.KeyHex(), encoding::Base64StdEncode(tampered)), 400,
       "invalid_signature", "Cryptographic signature validation failed"},
      {"query upper-case id", "GET", "/v1/certificates/" + upper, "", 404, "not_found", not_found},
      {"query missing", "GET", "/v1/certificates/" + std::string(64, '0'), "", 404, "not_found",
       not_found},
      {"batch malformed", "POST", "/v1/certificates/batch", "[", 400, "invalid_request",
       "Malformed JSON request payload"},
      {"batch wrong type", "POST", "/v1/certificates/batch", "{\"certificate_ids\":\"a\"}", 400,
       "invalid_request", "Malformed JSON request payload"},
      {"batch empty", "POST", "/v1/certificates/batch", "{\"certificate_ids\":[]}", 400,
       "invalid_request", "List of certificate_ids cannot be empty"},
      {"batch absent", "POST", "/v1/certificates/batch", "{}", 400, "invalid_request",
       "List of certificate_ids cannot be empty"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Call(tc.method, tc.target, tc.body);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // The full body is compared, so a changed wording, an extra member or a lost newline fails the
    // case.
    EXPECT_EQ(r.body, ErrorBody(tc.code, tc.message));
  }
  // Only the one successful issue changed anything.
  EXPECT_EQ(pool_->QueryRow("SELECT count(*) FROM certificates")->Int64(0).value(), 1);
}

TEST_F(CertificatesTest, RevocationAuthorisationAndTheRevokedPath) {
  StartRegistry();
  const Creator c = NewCreator();
  ASSERT_EQ(Call("POST", "/v1/certificates", IssueBody(c)).status, 201);
  const std::string target = "/v1/certificates/" + c.ID() + "/revoke";
  const std::string fraud = R"({"reason_code":"FRAUD"})";
  struct Case {
    const char* name;
    Headers headers;
    std::string target, body;
    int status;
    std::string code, message;
  };
  const std::string bad_code =
      "Invalid reason_code. Must be one of: COPYRIGHT_DISPUTE, FRAUD, KEY_COMPROMISED, "
      "DUPLICATE, TEST";
  // The right credentials, used by the cases that must get past authorisation to reach the checks
  // on the body.
  const Headers good{{"Authorization", "Bearer " + kAdminKey}};
  // A header that does not start with exactly "Bearer " answers 401; the right form with a wrong
  // key answers 403, also when the key is one byte too long or lacks its first byte. After
  // authorisation the body is judged, then the reason code, and the certificate is looked up last:
  // a bad code for a missing certificate answers 400, not 404.
  const Case cases[] = {
      {"no header",
       {},
       target,
       fraud,
       401,
       "unauthorized",
       "Missing or invalid authorization format"},
      {"lower-case bearer",
       {{"Authorization", "bearer " + kAdminKey}},
       target,
       fraud,
       401,
       "unauthorized",
       "Missing or invalid authorization format"},
      {"basic scheme",
       {{"Authorization", "Basic " + kAdminKey}},
       target,
       fraud,
       401,
       "unauthorized",
       "Missing or invalid authorization format"},
      {"wrong key",
       {{"Authorization", "Bearer nope"}},
       target,
       fraud,
       403,
       "forbidden",
       "Invalid authorization credentials"},
      {"key with extra byte",
       {{"Authorization", "Bearer " + kAdminKey + "x"}},
       target,
       fraud,
       403,
       "forbidden",
       "Invalid authorization credentials"},
      {"key prefix",
       {{"Authorization", "Bearer " + kAdminKey.substr(1)}},
       target,
       fraud,
       403,
       "forbidden",
       "Invalid authorization credentials"},
      {"no body", good, target, "", 400, "invalid_request", "Malformed JSON request payload"},
      {"no code", good, target, "{}", 400, "invalid_request", "reason_code is required"},
      {"lower-case code", good, target, R"({"reason_code":"fraud"})", 400, "invalid_reason_code",
       bad_code},
      {"bad code on missing", good, "/v1/certificates/" + std::string(64, '0') + "/revoke",
       R"({"reason_code":"nope"})", 400, "invalid_reason_code", bad_code},
      {"missing certificate", good, "/v1/certificates/" + std::string(64, '0') + "/revoke", fraud,
       404, "not_found", "The requested certificate does not exist in the registry"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Call("POST", tc.target, tc.body, tc.headers);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, ErrorBody(tc.code, tc.message));
  }
  EXPECT_EQ(Audits(c.ID()).size(), 1u);  // nothing refused left a trace

  // The issue endpoint tells a new certificate by updated_at lying within a second of
  // created_at; revoke later than that so the re-issue below is told apart.
  std::this_thread::sleep_for(2100ms);
  // Revocation answers 200 with the whole certificate. That body is kept, as the later answers are
  // compared with it byte for byte.
  auto revoked = Revoke(c.ID(), fraud, "req-revoke");
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  json::Value cert = Json(revoked);
  EXPECT_EQ(Member(cert, "status"), "revoked");
  EXPECT_EQ(Member(cert, "reason_code"), "FRAUD");
  auto audits = Audits(c.ID());
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[1][0], "REVOKE");
  EXPECT_EQ(audits[1][1], "admin_key");
  EXPECT_EQ(audits[1][2], "req-revoke");
  // revoked_at is checked against the certificate's issued_at, cut to whole seconds: revoking sets
  // a new issued_at, which is the time of the revocation.
  EXPECT_EQ(audits[1][3], "{\"reason_code\":\"FRAUD\",\"revoked_at\":\"" +
                              Member(cert, "issued_at").substr(0, 19) + "Z\"}");

  // Issue, query and batch now all answer the revoked certificate unchanged and audit nothing.
  auto issue = Call("POST", "/v1/certificates", IssueBody(c));
  EXPECT_EQ(issue.status, 200);
  // Equal bytes mean the same times and the same signature, so the certificate was neither renewed
  // nor signed again.
  EXPECT_EQ(issue.body, revoked.body);
  EXPECT_EQ(Call("GET", "/v1/certificates/" + c.ID()).body, revoked.body);
  auto batch = Call("POST", "/v1/certificates/batch", "{\"certificate_ids\":[\"" + c.ID() + "\"]}");
  // The single answer ends in a newline, which is cut off before the object is placed in the list.
  // With no id missing, not_found is null and not an empty list.
  EXPECT_EQ(batch.body, "{\"certificates\":[" + revoked.body.substr(0, revoked.body.size() - 1) +
                            "],\"not_found\":null}\n");
  EXPECT_EQ(Audits(c.ID()).size(), 2u);

  // A revoked certificate may be revoked again: the new reason is stored, signed and audited.
  auto again = Revoke(c.ID(), R"({"reason_code":"DUPLICATE"})", "req-again");
  ASSERT_EQ(again.status, 200) << again.body;
  json::Value re = Json(again);
  EXPECT_EQ(Member(re, "status"), "revoked");
  EXPECT_EQ(Member(re, "reason_code"), "DUPLICATE");
  EXPECT_EQ(Member(re, "created_at"), Member(cert, "created_at"));
  // The query now serves the second revocation's body, so the new reason replaced the old one
  // instead of being kept beside it.
  EXPECT_EQ(Call("GET", "/v1/certificates/" + c.ID()).body, again.body);
  audits = Audits(c.ID());
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_EQ(audits[2][0], "REVOKE");
  EXPECT_EQ(audits[2][2], "req-again");
  EXPECT_EQ(audits[2][3], "{\"reason_code\":\"DUPLICATE\",\"revoked_at\":\"" +
                              Member(re, "issued_at").substr(0, 19) + "Z\"}");
}

TEST_F(CertificatesTest, BatchOf500AcceptedAnd501RefusedBeforeTheDatabase) {
  StartRegistry();
  const Creator a = NewCreator();
  ASSERT_EQ(Call("POST", "/v1/certificates", IssueBody(a)).status, 201);
  // Builds a batch body of n ids: the one real certificate and n - 1 made-up ones, "1" up to n -
  // 1. They are all different, so 500 ids give 1 certificate and 499 ids not found.
  auto Ids = [&](int n) {
    std::string body = "{\"certificate_ids\":[\"" + a.ID() + "\"";
    for (int i = 1; i < n; ++i) body += ",\"" + std::to_string(i) + "\"";
    return body + "]}";
  };
  auto ok = Call("POST", "/v1/certificates/batch", Ids(500), {{"X-Request-ID", "req-batch"}});
  ASSERT_EQ(ok.status, 200) << ok.body.substr(0, 200);
  json::Value v = Json(ok);
  ASSERT_NE(v.Find("certificates"), nullptr);
  EXPECT_EQ(v.Find("certificates")->elements().size(), 1u);
  EXPECT_EQ(v.Find("not_found")->elements().size(), 499u);
  auto audits = Audits(a.ID());
  // The issue and one batch refresh: a batch writes a row for the certificate it found.
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[1][3], "{\"reason\":\"batch_refresh\"}");
  EXPECT_EQ(audits[1][2], "req-batch");

  // With the table gone, a batch that reaches the database fails with 500; 501 identifiers are
  // refused before that.
  ASSERT_TRUE(pool_->Exec("ALTER TABLE certificates RENAME TO certificates_away").ok());
  auto refused = Call("POST", "/v1/certificates/batch", Ids(501));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            ErrorBody("invalid_request", "Batch request size exceeds limit of 500 IDs"));
  // The accepted size fails against the missing table, which shows that the 400 above was decided
  // without asking the database.
  auto broken = Call("POST", "/v1/certificates/batch", Ids(500));
  EXPECT_EQ(broken.status, 500);
  // The client gets a general text; the cause, with the failed query, goes to the registry's log,
  // which is checked next.
  EXPECT_EQ(broken.body, ErrorBody("internal_error", "An internal server error occurred"));
  EXPECT_TRUE(
      process_->WaitForLog("[ERROR] Batch refresh failed: failed to query batch "
                           "certificates: failed to query certificates: "));
}

TEST_F(CertificatesTest, SignaturesVerifyIndependently) {
  // Comes before StartRegistry, so a skipped run starts no server and leaves pool_ null for
  // TearDown.
  if (!HaveOpenssl()) GTEST_SKIP() << "openssl command not found";
  StartRegistry();
  // The query string has no effect on the route, and the document must be served as without it.
  auto identity = Call("GET", "/v1/identity?ignored=1");
  ASSERT_EQ(identity.status, 200);
  EXPECT_EQ(identity.Header("Content-Type"), "application/json");
  json::Value id = Json(identity);
  const std::string public_key = Member(id, "public_key");
  // 64 hex digits are the 32 bytes of an Ed25519 key. OpensslVerify puts its fixed prefix in front
  // of them, which fits no other length.
  ASSERT_EQ(public_key.size(), 64u);
  EXPECT_EQ(Member(id, "endpoint_url"), "http://127.0.0.1:8080");
  // The signed form of the identity: members in alphabetical order, times with nine decimals where
  // the served ones have none. The public key is itself among the signed members.
  const std::string canonical =
      "{\"api_version\":\"" + Member(id, "api_version") + "\",\"endpoint_url\":\"" +
      Member(id, "endpoint_url") + "\",\"expires_at\":\"" + Nano9(Member(id, "expires_at")) +
      "\",\"issued_at\":\"" + Nano9(Member(id, "issued_at")) + "\",\"public_key\":\"" + public_key +
      "\",\"registry_id\":\"" + Member(id, "registry_id") + "\"}";
  EXPECT_TRUE(OpensslVerify(public_key, canonical, Member(id, "identity_signature")));
  // A signed member changed: the signature no longer holds.
  EXPECT_FALSE(OpensslVerify(public_key, canonical + " ", Member(id, "identity_signature")));

  auto revocations = Call("GET", "/v1/identity/revocations");
  json::Value list = Json(revocations);
  // The text searched for must begin right where the registry_id member and its comma end. This
  // fixes both the empty list, written as [] and not null, and its place as the second member.
  EXPECT_EQ(revocations.body.find("\"revoked_keys\":[]"),
            std::string("{\"registry_id\":\"orva-registry-primary\",").size());
  // With no revoked keys, the signed text holds just registry_id and updated_at; the empty list
  // shown in the served document is not part of it.
  EXPECT_TRUE(OpensslVerify(public_key,
                            "{\"registry_id\":\"orva-registry-primary\",\"updated_at\":\"" +
                                Nano9(Member(list, "updated_at")) + "\"}",
                            Member(list, "list_signature")));

  // One creator of each key form. The PEM one makes RebuildPayload put back the escaped line
  // breaks, which a hex key would not exercise.
  const Creator hex = NewCreator(), pem = NewCreator();
  const std::string der = encoding::HexDecode("302a300506032b6570032100" + pem.KeyHex()).value();
  const std::string pem_text = "-----BEGIN PUBLIC KEY-----\n" + encoding::Base64StdEncode(der) +
                               "\n-----END PUBLIC KEY-----\n";
  std::vector<RawResponse> answers = {
      Call("POST", "/v1/certificates", IssueBody(hex)),
      Call("POST", "/v1/certificates",
           IssueBody(pem.SigHex(), pem_text, encoding::Base64StdEncode(pem.manifest))),
  };
  // The query refreshes the certificate and the revocation changes its status, so both answers
  // carry signatures made over new contents, not copies of the first two.
  answers.push_back(Call("GET", "/v1/certificates/" + hex.ID()));
  answers.push_back(Revoke(pem.ID(), R"({"reason_code":"TEST"})"));
  for (const RawResponse& r : answers) {
    SCOPED_TRACE(r.body);
    // Allows both the 201 of the issues and the 200 of the query and the revocation.
    ASSERT_LT(r.status, 300);
    json::Value cert = Json(r);
    EXPECT_TRUE(OpensslVerify(public_key, RebuildPayload(cert), Member(cert, "issuer_signature")));
  }
}

// Queries race a revocation many times over; whatever the interleaving, the certificate ends
// revoked, and the revocation's signature is the one stored.
TEST_F(CertificatesTest, RefreshNeverUndoesARevocation) {
  StartRegistry();
  // One round may miss the critical moment, so the race is run again with a new certificate each
  // time.
  constexpr int kRounds = 25;
  constexpr int kQueryThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const Creator c = NewCreator();
    ASSERT_EQ(Call("POST", "/v1/certificates", IssueBody(c)).status, 201);
    std::atomic<bool> stop{false};
    // Finished queries per thread. The main thread reads these counts to learn how far each thread
    // has come, both before and after the revocation.
    std::array<std::atomic<int>, kQueryThreads> done{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kQueryThreads; ++t) {
      // t is captured by value because the loop goes on changing it; the rest is captured by
      // reference and stays alive until the threads are joined. The answers are dropped, as the
      // stored row is what gets judged.
      threads.emplace_back([&, t] {
        while (!stop.load()) {
          (void)Request(port_, "GET", "/v1/certificates/" + c.ID());
          done[t].fetch_add(1);
        }
      });
    }
    while (done[0].load() + done[kQueryThreads - 1].load() < 2) std::this_thread::yield();
    auto revoked = Revoke(c.ID(), R"({"reason_code":"KEY_COMPROMISED"})");
    // Every query that may have read the certificate before the revocation has finished once
    // each thread has completed two more.
    std::array<int, kQueryThreads> seen{};
    // Why two more: with a count of 7, a query may be under way that started before the
    // revocation. It brings the count to 8, and 9 can only come from one that started later.
    for (int t = 0; t < kQueryThreads; ++t) seen[t] = done[t].load();
    for (int t = 0; t < kQueryThreads; ++t) {
      while (done[t].load() < seen[t] + 2) std::this_thread::yield();
    }
    stop = true;
    // The threads are joined before the next ASSERT, which may return from the test; destroying a
    // thread that is still joinable would end the whole program.
    for (auto& t : threads) t.join();
    ASSERT_EQ(revoked.status, 200);
    // The row is read straight from the database after the last query has ended, so nothing can
    // change it any more.
    auto row = pool_->QueryRow(
        "SELECT status, issuer_signature FROM certificates WHERE certificate_id = $1", {c.ID()});
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(*row->Text(0), "revoked");
    // A refresh signs the certificate anew. The stored signature being the one from the
    // revocation's answer shows that no late refresh wrote over it.
    EXPECT_EQ(*row->Text(1), Member(Json(revoked), "issuer_signature"));
  }
}

}  // namespace
}  // namespace orva::tests

namespace orva::tests {
namespace {

// Each certificate route reads no more than what it carries: a body announced past the route's
// bound is answered 413 from its length alone, and a body within it whose JSON would decode into
// a tree many times its size is answered 413 too. Nothing is stored, and the server goes on.
TEST_F(CertificatesTest, BodiesPastTheirRoutesBoundsAre413) {
  StartRegistry();
  const std::string too_large =
      ErrorBody("request_too_large", "Request body exceeds the size limit");
  struct Case {
    const char* name;
    std::string target;
    // The announced length, one byte past the route's bound: 16777217 for issue, 262145 for batch
    // and 16385 for revoke.
    uint64_t length;
    bool admin;
  };
  const Case cases[] = {
      {"issue", "/v1/certificates", (16u << 20) + 1, false},
      {"batch", "/v1/certificates/batch", (256u << 10) + 1, false},
      {"revoke", "/v1/certificates/" + std::string(64, 'a') + "/revoke", (16u << 10) + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A raw connection, because the announced length and the bytes really sent must differ.
    RawConnection conn(port_);
    ASSERT_TRUE(conn.connected());
    std::string head = "POST " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // The revoke route needs the admin key, so that the answer cannot be a refusal of the
    // credentials.
    if (c.admin) head += "Authorization: Bearer " + kAdminKey + "\r\n";
    // Just the opening brace of the body follows the head. The rest is not sent, so an answer
    // within the ten seconds can rest on the length alone.
    head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(c.length) +
            "\r\n\r\n{";
    ASSERT_TRUE(conn.Send(head));
    auto answer = conn.Read(false, std::chrono::seconds(10));
    ASSERT_TRUE(answer.has_value()) << "no answer before the body was sent";
    EXPECT_EQ(answer->status, 413);
    EXPECT_EQ(answer->body, too_large);
  }

  // Within the byte bound, but a tree of some 60 bytes per two bytes sent.
  std::string zeros = "{\"manifest_bytes\":[0";
  while (zeros.size() < (1u << 20)) zeros += ",0";
  // The text is now a little over 1 MiB, far below the 16 MiB bound, and holds some 524,000 zeros.
  // At 60 bytes each the tree would take about 31 MB. Closing the array and the object keeps the
  // JSON well formed, so the refusal is not the one for malformed input.
  zeros += "]}";
  auto shaped = Call("POST", "/v1/certificates", zeros);
  EXPECT_EQ(shaped.status, 413);
  EXPECT_EQ(shaped.body, too_large);

  // Counted before the issue at the end, which stores the first certificate of this test.
  EXPECT_EQ(pool_->QueryRow("SELECT count(*) FROM certificates")->Int64(0).value(), 0);
  EXPECT_EQ(Call("GET", "/v1/info").status, 200);
  // An ordinary issue still works after the refusals, so they left the server able to read and
  // store.
  EXPECT_EQ(Call("POST", "/v1/certificates", IssueBody(NewCreator())).status, 201);
}

}  // namespace
}  // namespace orva::tests

namespace orva::tests {
namespace {

// A change and its audit record commit together: while every audit insert is refused, issue,
// query refresh, batch refresh and revocation all fail with 500 and change nothing; once the
// refusal is gone each works again and leaves its record.
TEST_F(CertificatesTest, AChangeWhoseAuditRecordFailsIsUndone) {
  StartRegistry();
  // kept exists before the audit inserts are refused and is used for the refresh and revocation
  // paths; fresh, made below, is used for a first issue.
  const Creator kept = NewCreator();
  ASSERT_EQ(Call("POST", "/v1/certificates", IssueBody(kept)).status, 201);
  // Puts the state into one string: number of certificates, number of audit rows, and each status
  // with its signature. A refresh signs again, so it would show in the signature even though the
  // counts stay the same. There is one certificate at both calls, so the order within string_agg
  // does not matter.
  auto Snapshot = [&] {
    return pool_
        ->QueryRow(
            "SELECT (SELECT count(*) FROM certificates)::text || '/' || "
            "(SELECT count(*) FROM audit_logs)::text || '/' || "
            "(SELECT string_agg(status || issuer_signature, ',') FROM certificates)")
        ->Text(0)
        .value();
  };
  const std::string before = Snapshot();
  // The trigger raises an error on every insert into audit_logs, which aborts the transaction that
  // the insert belongs to.
  ASSERT_TRUE(pool_
                  ->ExecScript("CREATE FUNCTION refuse_audit() RETURNS trigger LANGUAGE plpgsql "
                               "AS $$BEGIN RAISE EXCEPTION 'audit refused'; END$$; "
                               "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_logs "
                               "FOR EACH ROW EXECUTE FUNCTION refuse_audit()")
                  .ok());
  const Creator fresh = NewCreator();
  const std::string batch = "{\"certificate_ids\":[\"" + kept.ID() + "\"]}";
  const std::string revoke = "{\"reason_code\":\"FRAUD\"}";
  EXPECT_EQ(Call("POST", "/v1/certificates", IssueBody(fresh)).status, 500);
  // Issuing again for an existing certificate is a refresh, so this is a different path from the
  // first issue above.
  EXPECT_EQ(Call("POST", "/v1/certificates", IssueBody(kept)).status, 500);
  EXPECT_EQ(Call("GET", "/v1/certificates/" + kept.ID()).status, 500);
  EXPECT_EQ(Call("POST", "/v1/certificates/batch", batch).status, 500);
  EXPECT_EQ(Revoke(kept.ID(), revoke).status, 500);
  // Compared while the trigger is still in place: no certificate added, no signature renewed, no
  // status changed and no audit row written.
  EXPECT_EQ(Snapshot(), before);

  // Dropping the trigger is enough to end the refusal; the function stays but is no longer called.
  ASSERT_TRUE(pool_->Exec("DROP TRIGGER refuse_audit ON audit_logs").ok());
  // The same request that failed before is now accepted as a new certificate, without restarting
  // the registry.
  EXPECT_EQ(Call("POST", "/v1/certificates", IssueBody(fresh)).status, 201);
  EXPECT_EQ(Call("GET", "/v1/certificates/" + kept.ID()).status, 200);
  EXPECT_EQ(Call("POST", "/v1/certificates/batch", batch).status, 200);
  EXPECT_EQ(Revoke(kept.ID(), revoke).status, 200);
  EXPECT_EQ(Audits(kept.ID()).size(), 4u);  // issue, two refreshes, revocation
  // One row for two attempts: the refused issue left no record behind.
  EXPECT_EQ(Audits(fresh.ID()).size(), 1u);
}

}  // namespace
}  // namespace orva::tests
