/*
 * Exercises the verification engine from its primitives up to the registry lookup, using real
 * keys, packed containers and a local HTTP server. Key, Manifest and Container build signed input
 * that can be broken in one chosen respect; CertJSON does the same for the registry's answer,
 * which RegistryStub serves over loopback. Most outcomes are rows of a table, named through
 * SCOPED_TRACE, and the registry fixture keeps container, certificate id and stub matched to one
 * another. The last test covers how a publisher's key is resolved.
 */
#include "internal/engine/verification/verifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/domain/certificate.h"
#include "internal/engine/container/container.h"
#include "internal/engine/crypto/crypto.h"
#include "internal/engine/crypto/jcs/certificate_payload.h"
#include "internal/engine/evidence/evidence.h"
#include "internal/engine/verification/publisher_key_repository.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/crypto/public_key.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/http/server.h"
#include "internal/platform/timefmt/rfc3339.h"
#include "internal/service/certificate_signing.h"

namespace orva::engine::verification {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
namespace pcrypto = platform::crypto;
using platform::encoding::HexEncode;

// The seed is 32 equal bytes, so a letter gives the same pair in every run and different letters
// act as different parties. Aborts on failure because gtest's ASSERT macros cannot be used in a
// function that returns a value.
pcrypto::Ed25519KeyPair Key(char fill) {
  auto k = pcrypto::Ed25519KeyFromSeed(std::string(32, fill));
  if (!k.ok()) std::abort();
  return *k;
}

// Written out by hand so that the test fixes the exact bytes that get signed. `hash_override`
// changes asset_hash alone, while asset_size still follows `payload`; an empty override means the
// payload's real digest.
std::string Manifest(std::string_view payload, std::string_view hash_override = {}) {
  const std::string hash =
      hash_override.empty() ? pcrypto::Sha256Hex(payload) : std::string(hash_override);
  return R"({"asset_name":"clip.mp4","asset_size":)" + std::to_string(payload.size()) +
         R"(,"asset_hash":")" + hash +
         R"(","creator":"ana","issuer":"studio","created_at":"2025-03-01T12:00:00Z",)"
         R"("payload_format":"video/mp4","extra":{"kept":true}})";
}

std::string Container(const std::string& manifest, std::string_view payload,
                      const pcrypto::Ed25519KeyPair& signer, std::string_view signed_bytes = {}) {
  // With `signed_bytes` the signature is a genuine one by `signer`, but over other bytes than the
  // manifest packed next to it. The manifest is not parsed here, so callers can pass "null" or
  // "{".
  auto sig =
      pcrypto::Ed25519Sign(signer.private_key, signed_bytes.empty() ? manifest : signed_bytes);
  auto packed = container::Pack(manifest, payload, *sig);
  if (!packed.ok()) std::abort();
  return *packed;
}

TEST(HashVerifyTest, Primitives) {
  // Pins both the algorithm and the lowercase spelling, which the comparison with asset_hash
  // depends on.
  EXPECT_EQ(HexEncode(crypto::Hash("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto k = Key('k');
  const auto sig = *pcrypto::Ed25519Sign(k.private_key, "message");
  EXPECT_TRUE(crypto::Verify(k.public_key, "message", sig));
  EXPECT_FALSE(crypto::Verify(k.public_key, "messagE", sig));
  // Wrong lengths, keys of 31 and 33 bytes and a signature of 63, have to give false.
  // VerifyRegistryCertOnly passes registry_pub_key on without looking at its length, so it depends
  // on this.
  EXPECT_FALSE(crypto::Verify(k.public_key.substr(0, 31), "message", sig));
  EXPECT_FALSE(crypto::Verify(k.public_key, "message", sig.substr(0, 63)));
  EXPECT_FALSE(crypto::Verify(k.public_key + "x", "message", sig));
}

TEST(EvidenceTest, ValidateChecksTheBytesAsTheyStand) {
  const auto k = Key('e');
  // Members out of order and a space after the comma: re-encoding the object before the check
  // would change the bytes.
  const std::string bytes = R"({"b":1, "a":2})";
  const auto sig = *pcrypto::Ed25519Sign(k.private_key, bytes);
  // Only manifest bytes and key vary, the signature stays. `manifest` is left unset, so a true
  // result comes from the raw bytes alone.
  const auto valid = [&](std::string_view manifest_bytes, std::string_view public_key) {
    return evidence::Evidence{
        .manifest_bytes = manifest_bytes, .signature = sig, .public_key = public_key}
        .Validate();
  };
  EXPECT_TRUE(valid(bytes, k.public_key));
  // The canonical form of the same object is other bytes: the signature does not cover it.
  EXPECT_FALSE(valid(R"({"a":2,"b":1})", k.public_key));
  EXPECT_FALSE(valid(bytes, k.public_key.substr(1)));
}

TEST(VerifyLocalTest, IntactContainer) {
  const auto creator = Key('c');
  const std::string payload = "payload bytes";
  const std::string data = Container(Manifest(payload), payload, creator);
  // `data` has to outlive `r`, which holds views into it. The two empty texts switch the registry
  // step off, so the registry fields checked at the end must still be at their defaults.
  auto r = VerifyWithRegistry(data, creator.public_key, "", "");
  // ASSERT rather than EXPECT, because the lines below read the value through `r`, which holds
  // none after an error.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->signature_valid);
  EXPECT_TRUE(r->hash_valid);
  EXPECT_EQ(r->sha256_hash, pcrypto::Sha256Hex(payload));
  EXPECT_EQ(r->manifest.asset_name, "clip.mp4");
  EXPECT_EQ(r->manifest.issuer, "studio");
  auto sections = container::Unpack(data);
  EXPECT_EQ(r->certificate_id, pcrypto::Sha256Hex(sections->signature));
  // Compares addresses, not contents: manifest_bytes must be a view that begins 17 bytes into
  // `data`, not a copy. The payload is checked the same way against what Unpack returns.
  EXPECT_EQ(r->manifest_bytes.data(), data.data() + 17);
  EXPECT_EQ(r->payload.data(), sections->payload.data());
  EXPECT_EQ(r->certificate_status, "none");
  EXPECT_FALSE(r->registry_verified);
  EXPECT_EQ(r->registry_error, "");
  EXPECT_EQ(r->creator_public_key, "");
}

// These containers can all be read, so the call has to succeed and report the problem through
// exactly one of the two flags.
TEST(VerifyLocalTest, NegativeAnswersAreFlagsNotErrors) {
  const auto creator = Key('c');
  const auto other = Key('o');
  const std::string payload = "payload bytes";
  struct Case {
    const char* name;
    std::string data;
    std::string key;
    bool signature_valid;
    bool hash_valid;
  };
  const std::string good_manifest = Manifest(payload);
  // The first four rows break only the signature and the last three only the hash, which shows
  // that neither flag drags the other along. In the upper-case row the packed payload is "abc" and
  // the text is its real digest, so letter case alone makes hash_valid false. The "bytez" row
  // keeps the payload's length, so only the digest can tell the difference.
  const std::vector<Case> cases = {
      {"signed over other bytes", Container(good_manifest, payload, creator, "other"),
       creator.public_key, false, true},
      {"signed by another key", Container(good_manifest, payload, other), creator.public_key, false,
       true},
      {"creator key of 31 bytes", Container(good_manifest, payload, creator),
       creator.public_key.substr(0, 31), false, true},
      {"empty creator key", Container(good_manifest, payload, creator), "", false, true},
      {"payload one byte different", Container(good_manifest, "payload bytez", creator),
       creator.public_key, true, false},
      {"asset_hash in upper case",
       Container(
           Manifest(payload, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"),
           "abc", creator),
       creator.public_key, true, false},
      // A null manifest decodes to the empty record: signed, but no hash to match.
      {"manifest is null", Container("null", payload, creator), creator.public_key, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifyWithRegistry(c.data, c.key, "", "");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->signature_valid, c.signature_valid);
    EXPECT_EQ(r->hash_valid, c.hash_valid);
  }
}

// Counterpart of the flag table above: here there is no result to hold flags, so the call has to
// return an error whose text names the stage that failed.
TEST(VerifyLocalTest, UnreadableContainersAreErrors) {
  const auto creator = Key('c');
  struct Case {
    const char* name;
    std::string data;
    // Only the start of the message is pinned; the rest comes from the parser that refused the
    // input.
    std::string prefix;
  };
  // The rows that carry a manifest are properly packed and signed by the creator whose key is
  // passed in, so a good signature must not hide a manifest that cannot be decoded.
  const std::vector<Case> cases = {
      {"7 bytes", "ORVA\x01\x00\x00",
       "failed to unpack container: invalid container data: too short for header"},
      {"manifest is an array", Container("[]", "", creator),
       "failed to deserialize manifest: json: expected object"},
      {"manifest is not JSON", Container("{", "", creator),
       "failed to deserialize manifest: json: syntax error"},
      {"asset_size is a text", Container(R"({"asset_size":"12"})", "", creator),
       "failed to deserialize manifest: json: member"},
      {"created_at not RFC 3339", Container(R"({"created_at":"2025-03-01 12:00:00"})", "", creator),
       "failed to deserialize manifest: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifyWithRegistry(c.data, creator.public_key, "", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().substr(0, c.prefix.size()), c.prefix) << r.error().message();
  }
}

// A registry that answers what the test tells it to and records the paths it was asked for.
class RegistryStub {
 public:
  using Answer = std::function<void(http::Response&)>;

  RegistryStub() {
    http::ServerOptions o;
    // Port 0 asks the system for a free port, so tests running side by side do not collide; url()
    // then asks the server which one it got.
    o.port = 0;
    o.io_threads = 1;
    server_ = std::make_unique<http::Server>(o, [this](http::Request& req, http::Response& res) {
      // The answer is copied under the lock and called after its release, so an answer that sleeps
      // does not hold up SetAnswer or paths().
      Answer answer;
      {
        std::lock_guard lock(mu_);
        paths_.push_back(req.target());
        answer = answer_;
      }
      // Before the first SetAnswer the function is empty, and calling an empty std::function
      // throws.
      if (answer) answer(res);
    });
    // Listens before the serving thread starts, so url() can be used as soon as the constructor
    // returns.
    if (!server_->Listen().ok()) std::abort();
    // The async policy is needed: a deferred task would not run Serve until get(), and requests
    // would go unanswered.
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  // Shutdown comes first, as get() waits for Serve to return. Both belong in the destructor's
  // body: the handler uses mu_, answer_ and paths_, which are declared after server_ and so are
  // destroyed before it.
  ~RegistryStub() {
    (void)server_->Shutdown(5s);
    (void)serving_.get();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // Takes effect from the next request on, so one stub can serve a whole table of answers.
  void SetAnswer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  void Reply(int status, std::string body) {
    // Captures by value, because the stored function is called long after Reply has returned and
    // its arguments are gone.
    SetAnswer([status, body](http::Response& res) {
      res.set_status(status);
      res.SetHeader("Content-Type", "application/json");
      res.set_body(body);
    });
  }
  // Returns a copy made under the lock, as the server thread may be appending at the same time.
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::future<platform::errors::Status> serving_;
  // Guards answer_ and paths_, which the test thread and the server thread share; mutable so that
  // the const paths() can lock it.
  mutable std::mutex mu_;
  Answer answer_;
  std::vector<std::string> paths_;
};

// The texts that go both into the signed payload and into the JSON. valid_until lies 90 days after
// issued_at, and the engine compares neither with the clock, so the fixed dates do not make the
// tests expire. The id and the creator's key have no default and come from the fixture.
struct CertTexts {
  std::string id;
  std::string issued_at = "2025-03-01T12:00:00.000000000Z";
  std::string issuer = "orva-local";
  std::string status = "active";
  std::string valid_until = "2025-05-30T12:00:00.000000000Z";
  std::string creator_key;
};

// The certificate JSON a registry writes, signed over its CertificatePayload with `signer` (the
// signature may be overridden, and texts changed after signing).
std::string CertJSON(const CertTexts& t, const pcrypto::Ed25519KeyPair& signer,
                     std::optional<std::string> signature_hex = std::nullopt,
                     std::optional<std::string> served_valid_until = std::nullopt) {
  // Always built from t.valid_until. A `served_valid_until` reaches only the JSON, so the
  // signature then covers a different text from the one served.
  const std::string payload = crypto::jcs::CertificatePayload(t.id, t.issued_at, t.issuer, t.status,
                                                              t.valid_until, t.creator_key);
  // value_or evaluates its argument in any case, so the signing runs even when `signature_hex`
  // replaces its outcome.
  const std::string sig =
      signature_hex.value_or(HexEncode(*pcrypto::Ed25519Sign(signer.private_key, payload)));
  // manifest_signature and created_at are not bound by DecodeRegistryCert, and reason_code is left
  // out, so every accepted answer also shows that unknown and absent members do no harm.
  return R"({"certificate_id":")" + t.id + R"(","issuer":")" + t.issuer + R"(","status":")" +
         t.status + R"(","issued_at":")" + t.issued_at + R"(","valid_until":")" +
         served_valid_until.value_or(t.valid_until) + R"(","issuer_signature":")" + sig +
         R"(","manifest_signature":"ab","creator_public_key":")" + t.creator_key +
         R"(","created_at":"2025-03-01T12:00:00.000000000Z","updated_at":"2025-03-01T12:00:00.000000000Z"})"
         "\n";
}

// An excerpt gives the whole container's answer, with no payload read; an excerpt without the
// payload's digest, or none at all (no container stored), fails as unreadable.
TEST(VerifyExcerptTest, AnswersAsTheWholeContainer) {
  const auto creator = Key('c');
  const std::string payload = "payload bytes";
  const std::string data = Container(Manifest(payload), payload, creator);
  auto sections = container::Unpack(data);
  ASSERT_TRUE(sections.ok());
  // Put together by hand from the whole container: `size` is the full length although the payload
  // is not included, and the digest is 32 raw bytes, not hex.
  container::Excerpt e{.size = static_cast<int64_t>(data.size()),
                       .head = data.substr(0, container::kHeaderSizeV2),
                       .manifest = std::string(sections->manifest),
                       .signature = std::string(sections->signature),
                       .payload_sha256 = pcrypto::Sha256(payload)};

  auto whole = VerifyWithRegistry(data, creator.public_key, "", "");
  auto part = VerifyExcerpt(e, creator.public_key, "", "");
  ASSERT_TRUE(whole.ok());
  ASSERT_TRUE(part.ok()) << part.error().message();
  EXPECT_TRUE(part->signature_valid && part->hash_valid);
  EXPECT_EQ(part->sha256_hash, whole->sha256_hash);
  EXPECT_EQ(part->certificate_id, whole->certificate_id);
  // Compared by content here, since one view lies in the excerpt and the other in `data`.
  EXPECT_EQ(part->manifest_bytes, whole->manifest_bytes);
  EXPECT_TRUE(part->payload.empty());

  // One flipped bit in the digest must cost hash_valid only: the signature covers the manifest,
  // which stays as it was.
  e.payload_sha256[0] ^= 1;
  auto altered = VerifyExcerpt(e, creator.public_key, "", "");
  ASSERT_TRUE(altered.ok());
  EXPECT_TRUE(altered->signature_valid);
  EXPECT_FALSE(altered->hash_valid);

  // `e` is changed step by step; clearing the digest also takes away the flipped bit, so what is
  // left is an excerpt that frames properly but has nothing to compare.
  e.payload_sha256.clear();
  auto no_digest = VerifyExcerpt(e, creator.public_key, "", "");
  ASSERT_FALSE(no_digest.ok());
  EXPECT_EQ(no_digest.error().message(),
            "failed to unpack container: container excerpt holds no payload digest");

  // Comparing the two messages with each other, not with a fixed text, keeps excerpt and whole
  // container in step if the wording changes.
  auto none = VerifyExcerpt(container::Excerpt{}, creator.public_key, "", "");
  auto empty = VerifyWithRegistry("", creator.public_key, "", "");
  ASSERT_FALSE(none.ok());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(none.error().message(), empty.error().message());
}

// The members are initialised in the order they are declared and build on one another: data_ needs
// creator_ and payload_, cert_id_ needs data_, and texts_ needs cert_id_ and creator_. Reordering
// them would read members that are not yet constructed. Each test gets its own fixture, so the
// recorded paths start out empty.
class RegistryOutcomeTest : public ::testing::Test {
 protected:
  pcrypto::Ed25519KeyPair creator_ = Key('c');
  pcrypto::Ed25519KeyPair registry_ = Key('r');
  pcrypto::Ed25519KeyPair impostor_ = Key('i');
  std::string payload_ = "payload bytes";
  std::string data_ = Container(Manifest(payload_), payload_, creator_);
  std::string cert_id_ = pcrypto::Sha256Hex(container::Unpack(data_)->signature);
  CertTexts texts_{.id = cert_id_, .creator_key = HexEncode(creator_.public_key)};
  RegistryStub stub_;
};

TEST_F(RegistryOutcomeTest, EveryOutcomeRow) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool with_key;
    std::string want_status;
    bool want_verified;
    std::string want_error;  // prefix
    // Empty as long as no certificate was decoded; after that the key is expected even where the
    // signature fails, because it is copied before the check.
    std::string want_creator_key;
  };
  // Signed anew with the changed status, which is part of the payload; a revoked certificate must
  // verify just as an active one does.
  CertTexts revoked = texts_;
  revoked.status = "revoked";
  const std::string key_hex = HexEncode(creator_.public_key);
  // The impostor's certificate appears twice: without a registry key it passes as "active" but
  // unverified, with the key it turns into "unknown". The two format rows reach the two halves of
  // one condition: 126 characters decode to 63 bytes, while 128 times 'z' has the right length but
  // is not hex. In the valid_until row the signature covers 12:00:00 and the answer says 12:00:01.
  const std::vector<Case> cases = {
      {"404", 404, R"({"error":"not_found"})", true, "none", false,
       "Certificate not registered on Orva registry", ""},
      {"503", 503, "", true, "unknown", false, "Registry returned unexpected status: 503", ""},
      {"201 is unexpected too", 201, CertJSON(texts_, registry_), true, "unknown", false,
       "Registry returned unexpected status: 201", ""},
      {"200 not JSON", 200, "<html>", true, "unknown", false,
       "Failed to decode registry response: json: syntax error", ""},
      {"200 array", 200, "[]", true, "unknown", false,
       "Failed to decode registry response: json: expected object", ""},
      {"200 wrongly typed status", 200, R"({"status":5})", true, "unknown", false,
       "Failed to decode registry response: json: member", ""},
      {"200 without registry key", 200, CertJSON(texts_, impostor_), false, "active", false, "",
       key_hex},
      {"200 signed by the registry", 200, CertJSON(texts_, registry_), true, "active", true, "",
       key_hex},
      {"200 revoked and signed", 200, CertJSON(revoked, registry_), true, "revoked", true, "",
       key_hex},
      {"200 signature of 126 hex characters", 200,
       CertJSON(texts_, registry_, std::string(126, 'a')), true, "unknown", false,
       "Invalid registry signature format", key_hex},
      {"200 signature not hex", 200, CertJSON(texts_, registry_, std::string(128, 'z')), true,
       "unknown", false, "Invalid registry signature format", key_hex},
      {"200 valid_until changed by one character", 200,
       CertJSON(texts_, registry_, std::nullopt, "2025-05-30T12:00:01.000000000Z"), true, "unknown",
       false, "Registry signature verification failed (tampered certificate metadata)", key_hex},
      {"200 signed by another key", 200, CertJSON(texts_, impostor_), true, "unknown", false,
       "Registry signature verification failed (tampered certificate metadata)", key_hex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub_.Reply(c.status, c.body);
    auto r = VerifyWithRegistry(data_, creator_.public_key, stub_.url(),
                                c.with_key ? registry_.public_key : "");
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Local results survive every registry outcome.
    EXPECT_TRUE(r->signature_valid);
    EXPECT_TRUE(r->hash_valid);
    EXPECT_EQ(r->certificate_id, cert_id_);
    EXPECT_EQ(r->certificate_status, c.want_status);
    EXPECT_EQ(r->registry_verified, c.want_verified);
    EXPECT_EQ(r->registry_error.substr(0, c.want_error.size()), c.want_error) << r->registry_error;
    // An empty prefix matches any text, so rows that expect no error need this check of their own.
    if (c.want_error.empty()) {
      EXPECT_EQ(r->registry_error, "");
    }
    EXPECT_EQ(r->creator_public_key, c.want_creator_key);
  }
}

TEST_F(RegistryOutcomeTest, TrailingSlashGivesTheSamePathAndNoHeadersAreNeeded) {
  stub_.Reply(200, CertJSON(texts_, registry_));
  auto a = VerifyRegistryCertOnly(cert_id_, stub_.url(), registry_.public_key);
  // url() ends in the port number, so only this call exercises the trimming of the slash.
  auto b = VerifyRegistryCertOnly(cert_id_, stub_.url() + "/", registry_.public_key);
  EXPECT_TRUE(a.registry_verified);
  EXPECT_TRUE(b.registry_verified);
  const std::vector<std::string> want = {"/v1/certificates/" + cert_id_,
                                         "/v1/certificates/" + cert_id_};
  // Both requests must have reached the server with the same path, in full and without a double
  // slash.
  EXPECT_EQ(stub_.paths(), want);
  EXPECT_EQ(a.certificate_id, cert_id_);
  EXPECT_FALSE(a.signature_valid);  // the registry step alone checks nothing local
}

TEST_F(RegistryOutcomeTest, EmptyRegistryAddressMakesNoRequest) {
  // The stub holds a certificate that would verify, so "none" can only mean that it was not asked;
  // the empty path list confirms it.
  stub_.Reply(200, CertJSON(texts_, registry_));
  auto r = VerifyWithRegistry(data_, creator_.public_key, "", registry_.public_key);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->certificate_status, "none");
  EXPECT_FALSE(r->registry_verified);
  EXPECT_TRUE(stub_.paths().empty());
}

TEST_F(RegistryOutcomeTest, VerifierCarriesItsRegistry) {
  stub_.Reply(200, CertJSON(texts_, registry_));
  // Both fields have to reach the lookup: without the address the status would stay "none", and
  // without the key registry_verified would stay false.
  const Verifier v{.registry_url = stub_.url(), .registry_pub = registry_.public_key};
  auto r = v.VerifyAsset(data_, creator_.public_key);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->registry_verified);
  EXPECT_EQ(r->certificate_status, "active");
}

// The engine's rebuilt payload must match what the registry's certificate service signs, for
// times written in any offset, PEM keys with line breaks and texts that JSON escapes.
TEST_F(RegistryOutcomeTest, AcceptsCertificatesSignedByTheCertificateService) {
  namespace timefmt = platform::timefmt;
  domain::Certificate cert;
  cert.certificate_id = cert_id_;
  cert.issuer = "orva-local <a&b> \u2028";
  cert.status = "revoked";
  // 14:00 at +02:00 is 12:00 in UTC. The engine rebuilds the payload from the received text
  // without converting times, so the marshalled form has to equal the signed one exactly.
  cert.issued_at = timefmt::Time::Date(2025, 3, 1, 14, 0, 0, 120, 2 * 3600);  // +02:00
  cert.valid_until = cert.issued_at.AddSeconds(90 * 86400);
  // A key text with line breaks, unlike the hex used elsewhere. The engine treats it as plain
  // text, and the breaks must survive JSON encoding and decoding or the rebuilt payload differs.
  cert.creator_public_key = *pcrypto::Ed25519PublicKeyToPem(creator_.public_key);
  cert.manifest_signature = "ab";
  // Set on purpose although the payload has no place for it: the signature must verify all the
  // same.
  cert.reason_code = "FRAUD";
  auto sig = service::SignCertificate(registry_.private_key, cert);
  ASSERT_TRUE(sig.ok());
  cert.issuer_signature = *sig;
  stub_.Reply(200, domain::MarshalJSON(cert) + "\n");

  auto r = VerifyRegistryCertOnly(cert_id_, stub_.url(), registry_.public_key);
  EXPECT_EQ(r.registry_error, "");
  EXPECT_TRUE(r.registry_verified);
  EXPECT_EQ(r.certificate_status, "revoked");
  EXPECT_EQ(r.creator_public_key, cert.creator_public_key);

  // Compares the two payload builders directly as well, so if they drift apart the failure shows
  // both texts and not merely a signature that does not verify.
  EXPECT_EQ(crypto::jcs::CertificatePayload(
                cert.certificate_id, timefmt::FormatNano9UTC(cert.issued_at), cert.issuer,
                cert.status, timefmt::FormatNano9UTC(cert.valid_until), cert.creator_public_key),
            service::CertificatePayload(cert));
}

TEST(RegistryUnreachableTest, RefusedConnectionAndTimeOut) {
  {
    SCOPED_TRACE("nothing listens");
    // Bind and release a port so that nothing listens there.
    uint16_t port;
    {
      http::Server s(http::ServerOptions{}, [](http::Request&, http::Response&) {});
      ASSERT_TRUE(s.Listen().ok());
      port = s.port();
    }
    // The id has the shape of a hex SHA-256 but belongs to no container; the lookup ends at the
    // transport, so neither it nor the empty key matters.
    auto r = VerifyRegistryCertOnly(std::string(64, 'a'),
                                    "http://127.0.0.1:" + std::to_string(port), "");
    EXPECT_EQ(r.certificate_status, "unknown");
    // rfind with position 0 can match only at the start, so this is a prefix check; the
    // transport's own wording after it is left open.
    EXPECT_EQ(r.registry_error.rfind("Registry unreachable: ", 0), 0u) << r.registry_error;
  }
  {
    SCOPED_TRACE("registry too slow for the client's time-out");
    RegistryStub slow;
    // Sleeps 1500 ms while the client gives up after 200 ms. The limit of 1400 ms below lies
    // between the two, so a client that waited for the answer would fail the test.
    slow.SetAnswer([](http::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_status(200);
    });
    // Started after the stub is up and read before it is destroyed, so neither its start nor its
    // shutdown counts towards the limit.
    const auto start = std::chrono::steady_clock::now();
    auto r = VerifyRegistryCertOnly(std::string(64, 'a'), slow.url(), "",
                                    http::ClientOptions{.timeout = 200ms});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
    EXPECT_EQ(r.certificate_status, "unknown");
    EXPECT_EQ(r.registry_error.rfind("Registry unreachable: ", 0), 0u) << r.registry_error;
  }
}

// The repository stores keys as hex text, while the resolved key is expected as raw bytes: 64
// characters go in and 32 bytes come out.
TEST(PublisherKeyTest, ResolutionOutcomes) {
  InMemoryPublisherKeyRepository repo;
  const std::string key(32, '\x07');
  repo.SetPublisherPublicKey("studio", HexEncode(key));
  repo.SetPublisherPublicKey("empty", "");
  // 62 hex characters make 31 bytes, valid digits of the wrong length; the next entry has the
  // right length but no hex digits.
  repo.SetPublisherPublicKey("short", std::string(62, 'a'));
  repo.SetPublisherPublicKey("nothex", std::string(64, 'x'));
  struct Case {
    const char* name;
    bool with_repo;
    const char* issuer;
    PublisherKeyProblem want;
  };
  // Failures come in pairs that share a problem code: no store and no issuer, an unknown issuer
  // and a stored empty key, a wrong length and a wrong alphabet.
  constexpr Case kCases[] = {
      {"no store", false, "studio", PublisherKeyProblem::kNoRepositoryOrIssuer},
      {"empty issuer", true, "", PublisherKeyProblem::kNoRepositoryOrIssuer},
      {"unknown issuer", true, "nobody", PublisherKeyProblem::kResolutionFailed},
      {"empty key", true, "empty", PublisherKeyProblem::kResolutionFailed},
      {"31-byte key", true, "short", PublisherKeyProblem::kInvalidFormat},
      {"not hex", true, "nothex", PublisherKeyProblem::kInvalidFormat},
      {"good", true, "studio", PublisherKeyProblem::kNone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ResolvePublisherKey(c.with_repo ? &repo : nullptr, {}, c.issuer);
    EXPECT_EQ(got.problem, c.want);
    // The key must be empty in every failing row, so that a caller cannot pick up a partly decoded
    // one.
    EXPECT_EQ(got.key, c.want == PublisherKeyProblem::kNone ? key : "");
  }
}

}  // namespace
}  // namespace orva::engine::verification
