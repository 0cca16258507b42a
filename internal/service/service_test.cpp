/*
 * Checks the certificate service against an in-memory store, a settable clock and a freshly
 * generated issuer key. A test makes a creator's key, manifest and signature, sends them through
 * the service, then looks at the answer, the stored rows and the audit records. The store's public
 * switches make a chosen read or write fail or slip in a concurrent change, so they are set after
 * the setup calls that must succeed. Time stands still unless a test moves it, and Ed25519
 * signatures are deterministic, so certificates can be compared as whole texts. The event-loop
 * forms are checked by running both forms on separate, equally arranged stores and comparing what
 * each leaves behind.
 */
#include "internal/service/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "internal/domain/errors.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/crypto/public_key.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/encoding/base64.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/log/log.h"
#include "internal/platform/timefmt/rfc3339.h"
#include "internal/service/certificate_signing.h"

namespace orva::service {
namespace {

using platform::context::Context;

namespace crypto = platform::crypto;
namespace encoding = platform::encoding;
namespace errors = platform::errors;
namespace timefmt = platform::timefmt;
using domain::AuditLog;
using domain::Certificate;
using domain::ErrCertificateNotFound;
using errors::Error;
using errors::Is;
using errors::Result;
using errors::Status;
using timefmt::Time;

// A well-formed PEM public key of another algorithm: it gets past PEM decoding, so the refusal has
// to come from the check of the key type.
const char kRsaPublicKeyPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDOlUVu19zso2l0NBJrzghua2s4\n"
    "wy7ZAlXovct2ERqFCcfH+8nupBLfztfveqRue9xiMZGj8CZ+JG710pK+vFf+fo8m\n"
    "B9rU7RyNuJjVVvumxkRuH5OIGWSAj0BiyS2znx69tqn4YoQIzenZE9HR+9CflELC\n"
    "fa2AjyHilJd9v00OmQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

// An in-memory Repository with the pg store's semantics and switchable failures.
class FakeRepository final : public repository::Repository {
 public:
  // The counter goes up before the failure switch is looked at, so get_calls counts attempts,
  // including those that fail or find nothing.
  Result<Certificate> GetCertificate(const Context&, const std::string& id) override {
    std::lock_guard lock(mu_);
    ++get_calls;
    if (fail_get) return *fail_get;
    auto it = certs.find(id);
    if (it == certs.end()) return ErrCertificateNotFound;
    return it->second;
  }
  // Returns each stored row once, in the order its identifier first appears, and leaves out
  // unknown ones: {a, b, missing, a} gives [a, b]. Repeating a certificate for a repeated
  // identifier and listing the missing ones is therefore the service's work. A whole batch counts
  // as one call in get_calls, and fail_get has no effect here.
  Result<std::vector<Certificate>> GetCertificates(const Context&,
                                                   const std::vector<std::string>& ids) override {
    std::lock_guard lock(mu_);
    ++get_calls;
    std::vector<Certificate> out;
    std::map<std::string, bool> seen;
    for (const auto& id : ids) {
      auto it = certs.find(id);
      if (it != certs.end() && !seen[id]) {
        seen[id] = true;
        out.push_back(it->second);
      }
    }
    return out;
  }
  Result<std::string> GetContainerMediaBytes(const Context&, const std::string&) override {
    return ErrCertificateNotFound;
  }
  Status SaveAuditLog(const Context&, const AuditLog& a) override {
    std::lock_guard lock(mu_);
    if (fail_audit) return *fail_audit;
    audits.push_back(a);
    return errors::Ok();
  }
  // Both failure switches and the duplicate check come before the first write, so a refused save
  // leaves neither a row nor a record.
  Status SaveCertificate(const Context&, const Certificate& c, const AuditLog& a) override {
    // The hook runs before the mutex is taken because it may call back into this method, and
    // std::mutex cannot be locked twice by one thread. The exchange empties before_save first, so
    // that nested save does not run the hook again and recurse without end.
    if (auto hook = std::exchange(before_save, nullptr)) hook();
    std::lock_guard lock(mu_);
    if (fail_save) return *fail_save;
    if (fail_audit) return *fail_audit;
    if (certs.count(c.certificate_id)) {
      // The duplicate travels as the cause of a wrapped error, so a caller has to look for it with
      // errors::Is and not by comparing messages. It marks the lost insert race, as opposed to a
      // failure such as a full disk.
      return Error::WithCause("failed to save certificate: duplicate key",
                              repository::ErrCertificateExists);
    }
    certs[c.certificate_id] = c;
    audits.push_back(a);
    return errors::Ok();
  }
  Status SaveContainerMediaBytes(const Context&, const std::string&, const std::string&) override {
    return errors::Ok();
  }
  // Writes over the row whatever its status, which is what lets a revoked certificate be revoked
  // again. RefreshCertificate is the conditional counterpart.
  Status UpdateCertificate(const Context&, const Certificate& c, const AuditLog& a) override {
    std::lock_guard lock(mu_);
    if (fail_update) return *fail_update;
    auto it = certs.find(c.certificate_id);
    if (it == certs.end()) return ErrCertificateNotFound;
    if (fail_audit) return *fail_audit;
    Keep(it->second, c);
    audits.push_back(a);
    return errors::Ok();
  }
  // Lands only while the stored row is active. The status check and the write happen under one
  // lock, so no revocation can come between them.
  Status RefreshCertificate(const Context&, const Certificate& c, const AuditLog& a) override {
    std::lock_guard lock(mu_);
    // Plays a revocation that lands after the service read the row but before this write. The row
    // is changed directly, with no audit record and no new signature. The certificate must already
    // be stored, since the map's operator[] would otherwise create an empty row.
    if (revoke_before_refresh) {
      certs[c.certificate_id].status = "revoked";
      certs[c.certificate_id].reason_code = "FRAUD";
    }
    if (fail_update) return *fail_update;
    auto it = certs.find(c.certificate_id);
    // A missing row and a row that is no longer active give the same error, so the caller has to
    // read the certificate again to learn which it was.
    if (it == certs.end() || it->second.status != "active") return ErrCertificateNotFound;
    if (fail_audit) return *fail_audit;
    Keep(it->second, c);
    audits.push_back(a);
    return errors::Ok();
  }

  // The event-loop forms answer at once through the blocking ones.
  void GetCertificateAsync(const Context& ctx, const std::string& id,
                           CertificateCallback done) override {
    done(GetCertificate(ctx, id));
  }
  void UpdateCertificateAsync(const Context& ctx, const Certificate& c, const AuditLog& a,
                              StatusCallback done) override {
    done(UpdateCertificate(ctx, c, a));
  }
  void RefreshCertificateAsync(const Context& ctx, const Certificate& c, const AuditLog& a,
                               StatusCallback done) override {
    done(RefreshCertificate(ctx, c, a));
  }

  // Public, so that tests can inspect and alter rows directly. That access does not take the
  // mutex, so it belongs between service calls on the test's own thread.
  std::map<std::string, Certificate> certs;
  std::vector<AuditLog> audits;
  int get_calls = 0;
  // Each switch stays on until it is reset. fail_get covers the single lookup, fail_save the first
  // insert, fail_update both updates and refreshes, and fail_audit the methods that write a
  // record.
  std::optional<Error> fail_get, fail_save, fail_update, fail_audit;
  bool revoke_before_refresh = false;
  std::function<void()> before_save;  // runs once, at the next SaveCertificate, before it

 private:
  // Copies just the fields a refresh or revocation may change. The creation time, creator key,
  // manifest signature and issuer stay as first inserted, even if the certificate passed in
  // differs there.
  static void Keep(Certificate& stored, const Certificate& c) {
    stored.status = c.status;
    stored.issued_at = c.issued_at;
    stored.valid_until = c.valid_until;
    stored.issuer_signature = c.issuer_signature;
    stored.reason_code = c.reason_code;
    stored.updated_at = c.updated_at;
  }
  std::mutex mu_;
};

// MakeCreator fills this by position, so the order of the first three members matters.
struct Creator {
  crypto::Ed25519KeyPair key;
  std::string manifest;
  std::string signature;  // raw

  std::string SigHex() const { return encoding::HexEncode(signature); }
  std::string KeyHex() const { return encoding::HexEncode(key.public_key); }
  std::string ManifestB64() const { return encoding::Base64StdEncode(manifest); }
  // The hash is over the raw signature bytes, not their hexadecimal text, so upper-case and
  // lower-case spellings of one signature lead to the same certificate.
  std::string ID() const { return crypto::Sha256Hex(signature); }
};

// Generates a new key on each call, so two creators with the same default manifest still have
// different signatures and certificate identifiers. The batch test relies on this.
Creator MakeCreator(std::string manifest = R"({"asset_name":"clip.mp4","asset_size":3})") {
  Creator c{crypto::GenerateEd25519Key().value(), std::move(manifest), ""};
  c.signature = crypto::Ed25519Sign(c.key.private_key, c.manifest).value();
  return c;
}

class ServiceTest : public testing::Test {
 protected:
  ServiceTest() : clock_(Time::FromUnix(1740832496, 789'000'000)) {  // 2025-03-01T12:34:56.789Z
    issuer_ = crypto::GenerateEd25519Key().value();
    cfg_.issuer_private_key = issuer_.private_key;
    cfg_.default_ttl_days = 90;
    repo_ = std::make_shared<FakeRepository>();
    // The service keeps using cfg_ and clock_ themselves, not copies: tests change both after this
    // point and expect the change to be seen.
    svc_ = New(cfg_, repo_, clock_);
  }

  // Issues `c` and checks the call succeeded.
  Certificate Issue(const Creator& c) {
    // The fixed request identifier "req-0" lets tests recognise the record written by this helper.
    auto cert = svc_->IssueCertificate(ctx_, c.SigHex(), c.KeyHex(), c.ManifestB64(), "req-0");
    // EXPECT is used because ASSERT cannot return from a function that yields a value. After a
    // failure the caller receives an empty certificate.
    EXPECT_TRUE(cert.ok()) << cert.error().message();
    return cert.ok() ? *cert : Certificate{};
  }
  // Rebuilds the payload from the certificate as returned, so a signed field altered after signing
  // makes this false, as does a signature that is not hexadecimal.
  bool SignatureVerifies(const Certificate& cert) const {
    auto sig = encoding::HexDecode(cert.issuer_signature);
    return sig.ok() && crypto::Ed25519Verify(issuer_.public_key, CertificatePayload(cert), *sig);
  }

  // What one form of an operation left behind: its answer (the certificate, or the error's
  // text), the stored certificate and the records written.
  struct Outcome {
    std::string answer;
    std::string stored;
    std::vector<AuditLog> audits;
  };
  // Issues `c` into a fresh store, arranges the store, then runs `call` on a service over it;
  // `call` returns the operation's result (none: it never answered).
  Outcome OnFreshStore(const Creator& c, const std::function<void(FakeRepository&)>& arrange,
                       const std::function<std::optional<Result<Certificate>>(Service&)>& call) {
    // Each run has its own store and service but shares the issuer key and the unmoved clock. Two
    // runs with the same creator therefore start from identical certificates and signatures.
    auto repo = std::make_shared<FakeRepository>();
    auto svc = New(cfg_, repo, clock_);
    EXPECT_TRUE(svc->IssueCertificate(ctx_, c.SigHex(), c.KeyHex(), c.ManifestB64(), "").ok());
    // Runs after the issue, so a failure switch set here hits the operation under test and not its
    // setup.
    arrange(*repo);
    const std::optional<Result<Certificate>> got = call(*svc);
    // Built after the call, so the stored row and the records show its effects. "no answer"
    // remains if the callback was never invoked.
    Outcome out{"no answer", domain::MarshalJSON(repo->certs[c.ID()]), repo->audits};
    if (got)
      out.answer = got->ok() ? domain::MarshalJSON(**got) : "error: " + got->error().message();
    return out;
  }
  // Compares answer, stored row and records, but not the records' timestamps.
  static void ExpectSameOutcome(const Outcome& loop, const Outcome& blocking) {
    // Without this check, two runs that both failed to answer would count as equal.
    EXPECT_NE(blocking.answer, "no answer");
    EXPECT_EQ(loop.answer, blocking.answer);
    EXPECT_EQ(loop.stored, blocking.stored);
    // ASSERT stops this helper on a count mismatch, so the loop below cannot index past the end of
    // the shorter list.
    ASSERT_EQ(loop.audits.size(), blocking.audits.size());
    for (size_t i = 0; i < blocking.audits.size(); ++i) {
      EXPECT_EQ(loop.audits[i].operation_type, blocking.audits[i].operation_type);
      EXPECT_EQ(loop.audits[i].operator_identity, blocking.audits[i].operator_identity);
      EXPECT_EQ(loop.audits[i].details, blocking.audits[i].details);
      EXPECT_EQ(loop.audits[i].request_id, blocking.audits[i].request_id);
    }
  }

  // Members are destroyed in reverse order, so svc_ lets go of the service before clock_ and cfg_,
  // which it refers to, go away. Keep the service declared after them.
  crypto::Ed25519KeyPair issuer_;
  config::Config cfg_;
  timefmt::FakeClock clock_;
  std::shared_ptr<FakeRepository> repo_;
  std::shared_ptr<Service> svc_;
  Context ctx_;
};

TEST_F(ServiceTest, IssueBuildsSignsStoresAndAuditsANewCertificate) {
  const Creator c = MakeCreator();
  Certificate cert = Issue(c);
  EXPECT_EQ(cert.certificate_id, c.ID());
  EXPECT_EQ(cert.issuer, "orva-local");
  EXPECT_EQ(cert.status, "active");
  // The clock stands at 12:34:56.789; the fraction is cut off, not rounded up to :57.
  EXPECT_EQ(timefmt::FormatNano9UTC(cert.issued_at), "2025-03-01T12:34:56.000000000Z");
  // 90 days after 1 March: 30 days reach 31 March, 30 more reach 30 April, and the last 30 reach
  // 30 May.
  EXPECT_EQ(timefmt::FormatNano9UTC(cert.valid_until), "2025-05-30T12:34:56.000000000Z");
  EXPECT_EQ(cert.created_at, cert.issued_at);
  EXPECT_EQ(cert.updated_at, cert.issued_at);
  EXPECT_EQ(cert.manifest_signature, c.SigHex());
  EXPECT_EQ(cert.creator_public_key, c.KeyHex());
  EXPECT_FALSE(cert.reason_code.has_value());
  // An Ed25519 signature has 64 bytes, hence 128 hexadecimal digits.
  EXPECT_EQ(cert.issuer_signature.size(), 128u);
  EXPECT_TRUE(SignatureVerifies(cert));
  // Ed25519 signing is deterministic, so signing the same payload again has to give the identical
  // text.
  EXPECT_EQ(SignCertificate(issuer_.private_key, cert).value(), cert.issuer_signature);

  ASSERT_EQ(repo_->certs.count(c.ID()), 1u);
  ASSERT_EQ(repo_->audits.size(), 1u);
  const AuditLog& a = repo_->audits[0];
  EXPECT_EQ(a.operation_type, "ISSUE");
  EXPECT_EQ(a.certificate_id, c.ID());
  EXPECT_EQ(a.operator_identity, "system");
  EXPECT_EQ(a.request_id, "req-0");
  EXPECT_EQ(a.details,
            R"({"issued_at":"2025-03-01T12:34:56Z","valid_until":"2025-05-30T12:34:56Z"})");
  EXPECT_EQ(a.created_at, Time::FromUnix(1740832496, 789'000'000));  // not truncated
}

// Two first issues of one signature: both miss the lookup, one insert wins. The loser answers
// the stored certificate and writes no second audit record.
TEST_F(ServiceTest, LoserOfTheFirstIssueRaceAnswersTheStoredCertificate) {
  const Creator c = MakeCreator();
  Certificate winner;
  // The outer request has already missed the lookup and signed a certificate for 12:34:56 when
  // this runs. The hook moves the clock to :58 and completes a second issue, so the outer insert
  // then meets a duplicate.
  repo_->before_save = [&] {
    clock_.Advance(std::chrono::seconds(2));  // so the two requests' certificates differ
    winner = Issue(c);
  };
  auto loser = svc_->IssueCertificate(ctx_, c.SigHex(), c.KeyHex(), c.ManifestB64(), "req-1");
  ASSERT_TRUE(loser.ok()) << loser.error().message();
  // The loser must hand back the stored row, dated :58, and not the certificate it signed itself
  // for :56.
  EXPECT_EQ(loser->issued_at, winner.issued_at);
  EXPECT_EQ(loser->issuer_signature, winner.issuer_signature);
  EXPECT_EQ(timefmt::FormatNano9UTC(loser->issued_at), "2025-03-01T12:34:58.000000000Z");
  ASSERT_EQ(repo_->audits.size(), 1u);
  EXPECT_EQ(repo_->audits[0].request_id, "req-0");

  // Any other store failure is still an error.
  repo_->certs.clear();
  // The store was emptied first so that the lookup misses and the request reaches the insert,
  // where this failure applies.
  repo_->fail_save = Error::New("disk full");
  EXPECT_FALSE(svc_->IssueCertificate(ctx_, c.SigHex(), c.KeyHex(), c.ManifestB64(), "").ok());
}

// Pins the exact bytes that are signed. Changing a member's name, order or time format here would
// stop certificates already issued from verifying.
TEST_F(ServiceTest, PayloadHasTheSixMembersInOrder) {
  Certificate cert;
  cert.certificate_id = std::string(64, 'a');
  cert.creator_public_key = "-----BEGIN PUBLIC KEY-----\nAB\n-----END PUBLIC KEY-----\n";
  // The last argument is the zone offset in seconds: 14:00 at +7200 is 12:00 UTC, and the payload
  // must show the UTC time.
  cert.issued_at = Time::Date(2025, 3, 1, 14, 0, 0, 0, 7200);  // 12:00Z shown at +02:00
  cert.issuer = "orva-local";
  cert.status = "active";
  cert.valid_until = Time::Date(2025, 5, 30, 12, 0, 0);
  EXPECT_EQ(CertificatePayload(cert),
            "{\"certificate_id\":\"" + std::string(64, 'a') +
                "\",\"creator_public_key\":\"-----BEGIN PUBLIC KEY-----\\nAB\\n-----END PUBLIC "
                "KEY-----\\n\",\"issued_at\":\"2025-03-01T12:00:00.000000000Z\",\"issuer\":"
                "\"orva-local\",\"status\":\"active\",\"valid_until\":\"2025-05-30T12:00:00."
                "000000000Z\"}");
}

TEST_F(ServiceTest, IssueRefusesBadInput) {
  const Creator c = MakeCreator();
  std::string tampered = c.manifest;
  // Flips the lowest bit of the first byte, turning '{' into 'z'. The Base64 is still valid, so
  // the request fails at the signature check and not at decoding.
  tampered[0] ^= 1;
  const std::string kReq = "invalid request payload: ";
  struct Case {
    const char* name;
    std::string sig, key, manifest;
    const Error* kind;
    std::string message;
  };
  // 31 bytes written as 62 valid hexadecimal digits, so decoding succeeds and the length check is
  // what refuses the key.
  const std::string pem31 = encoding::HexEncode(std::string(31, 'x'));
  // Each case spoils one input and keeps the others valid, so the message shows which check fired.
  // Dropping two digits leaves 63 bytes, while "zz" keeps the length at 128 but breaks the
  // alphabet. "YWI" would be valid as "YWI=", and "-_-_" uses characters of the URL alphabet.
  const Case cases[] = {
      {"126 hex digits", c.SigHex().substr(2), c.KeyHex(), c.ManifestB64(),
       &domain::ErrInvalidRequest, kReq + "invalid manifest signature format: must be 64-byte hex"},
      {"not hex", "zz" + c.SigHex().substr(2), c.KeyHex(), c.ManifestB64(),
       &domain::ErrInvalidRequest, kReq + "invalid manifest signature format: must be 64-byte hex"},
      {"url-safe base64", c.SigHex(), c.KeyHex(), "-_-_", &domain::ErrInvalidRequest,
       kReq + "invalid manifest bytes encoding: must be base64"},
      {"unpadded base64", c.SigHex(), c.KeyHex(), "YWI", &domain::ErrInvalidRequest,
       kReq + "invalid manifest bytes encoding: must be base64"},
      {"31-byte key", c.SigHex(), pem31, c.ManifestB64(), &domain::ErrInvalidRequest,
       kReq + "invalid creator public key: invalid public key length: expected 32 bytes, got 31"},
      {"rsa key", c.SigHex(), kRsaPublicKeyPem, c.ManifestB64(), &domain::ErrInvalidRequest,
       kReq + "invalid creator public key: key is not an Ed25519 public key"},
      {"pem without block", c.SigHex(), "-----BEGIN PUBLIC KEY-----\nnope", c.ManifestB64(),
       &domain::ErrInvalidRequest, kReq + "invalid creator public key: failed to decode PEM block"},
      {"tampered manifest", c.SigHex(), c.KeyHex(), encoding::Base64StdEncode(tampered),
       &domain::ErrInvalidSignature, "invalid signature"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = svc_->IssueCertificate(ctx_, tc.sig, tc.key, tc.manifest, "");
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), *tc.kind));
    EXPECT_EQ(got.error().message(), tc.message);
  }
  // The cases share one store. Because no refused request leaves a row, each lookup misses and the
  // input checks are reached; an existing certificate would have been refreshed instead.
  EXPECT_TRUE(repo_->certs.empty());
  EXPECT_TRUE(repo_->audits.empty());
}

TEST_F(ServiceTest, CreatorKeyFormsAccepted) {
  const Creator c = MakeCreator();
  const std::string pem = crypto::Ed25519PublicKeyToPem(c.key.public_key).value();
  // Text before and after the PEM block is tolerated.
  const std::string forms[] = {pem, "comment line\n" + pem + "trailer\n"};
  for (const std::string& key : forms) {
    EXPECT_EQ(ParseEd25519PublicKey(key).value(), c.key.public_key);
  }
  std::string upper = c.KeyHex();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(ParseEd25519PublicKey(upper).value(), c.key.public_key);
  // Text without a PEM block is treated as hexadecimal, so the error speaks of hex decoding.
  EXPECT_TRUE(ParseEd25519PublicKey("xyz").error().message().starts_with(
      "failed to decode hex public key: "));

  auto cert = svc_->IssueCertificate(ctx_, c.SigHex(), pem, c.ManifestB64(), "");
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  // The key is kept in the form it was sent, not normalised to hexadecimal. The signed payload
  // contains that same text, so converting it later would break the signature.
  EXPECT_EQ(cert->creator_public_key, pem);
  EXPECT_TRUE(SignatureVerifies(*cert));
}

TEST_F(ServiceTest, ReissueRefreshesActiveWithoutCheckingTheRequest) {
  const Creator c = MakeCreator();
  const Certificate first = Issue(c);
  clock_.Advance(std::chrono::hours(1));
  std::string upper = c.SigHex();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // The key and manifest are deliberately unusable. Once the signature's certificate exists, the
  // request goes straight to the refresh and neither is checked. The upper-case signature still
  // finds the row because the identifier comes from the decoded bytes.
  auto again = svc_->IssueCertificate(ctx_, upper, "garbage", "!!", "req-2");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->certificate_id, first.certificate_id);
  EXPECT_EQ(again->manifest_signature, c.SigHex());  // the first presentation's case
  EXPECT_EQ(timefmt::FormatNano9UTC(again->issued_at), "2025-03-01T13:34:56.000000000Z");
  EXPECT_EQ(again->created_at, first.created_at);
  // issued_at is part of the signed payload, so a refresh at a later second needs a new signature.
  EXPECT_NE(again->issuer_signature, first.issuer_signature);
  EXPECT_TRUE(SignatureVerifies(*again));
  EXPECT_EQ(repo_->certs[c.ID()].issued_at, again->issued_at);
  ASSERT_EQ(repo_->audits.size(), 2u);
  EXPECT_EQ(repo_->audits[1].operation_type, "REFRESH");
  EXPECT_EQ(repo_->audits[1].request_id, "req-2");
  EXPECT_EQ(repo_->audits[1].details,
            R"({"refreshed_at":"2025-03-01T13:34:56Z","valid_until":"2025-05-30T13:34:56Z"})");
}

TEST_F(ServiceTest, RevokedCertificateIsReturnedUnchangedByIssueQueryAndBatch) {
  const Creator c = MakeCreator();
  Issue(c);
  auto revoked = svc_->RevokeCertificate(ctx_, c.ID(), "FRAUD", "admin_key", "r");
  ASSERT_TRUE(revoked.ok());
  const size_t audits = repo_->audits.size();
  // Moves time on so that a mistaken refresh would show up as a different issued_at.
  clock_.Advance(std::chrono::hours(5));

  auto issued = svc_->IssueCertificate(ctx_, c.SigHex(), "x", "x", "");
  auto queried = svc_->QueryCertificate(ctx_, c.ID(), "");
  auto batch = svc_->BatchRefresh(ctx_, {c.ID()}, "");
  ASSERT_TRUE(issued.ok() && queried.ok() && batch.ok());
  for (const Certificate* got : {&*issued, &*queried, &(*batch->certificates)[0]}) {
    // Comparing the whole JSON text catches a change in any field it writes, including the
    // signature and timestamps.
    EXPECT_EQ(domain::MarshalJSON(*got), domain::MarshalJSON(*revoked));
  }
  EXPECT_EQ(repo_->audits.size(), audits);
}

TEST_F(ServiceTest, QueryRefreshesActiveCertificate) {
  const Creator c = MakeCreator();
  Issue(c);
  // This is earlier than the issue at 12:34:56. A refresh takes the clock as it stands and does
  // not require time to move forward. The .600 is cut off as well.
  clock_.Set(Time::FromUnix(1740830400, 600'000'000));  // 2025-03-01T12:00:00.600Z
  auto q1 = svc_->QueryCertificate(ctx_, c.ID(), "req-q");
  auto q2 = svc_->QueryCertificate(ctx_, c.ID(), "req-q");
  ASSERT_TRUE(q1.ok() && q2.ok());
  EXPECT_EQ(timefmt::FormatNano9UTC(q1->issued_at), "2025-03-01T12:00:00.000000000Z");
  EXPECT_EQ(timefmt::FormatNano9UTC(q1->valid_until), "2025-05-30T12:00:00.000000000Z");
  EXPECT_EQ(domain::MarshalJSON(*q1), domain::MarshalJSON(*q2));
  EXPECT_TRUE(SignatureVerifies(*q1));
  // One ISSUE and two REFRESH records: the second query refreshes again although its certificate
  // comes out identical to the first one's.
  ASSERT_EQ(repo_->audits.size(), 3u);
  EXPECT_EQ(repo_->audits[1].details,
            R"({"issued_at":"2025-03-01T12:00:00Z","reason":"query_auto_refresh"})");
  EXPECT_EQ(repo_->audits[2].request_id, "req-q");

  auto missing = svc_->QueryCertificate(ctx_, std::string(64, '0'), "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "certificate not found");
}

// The refresh read the certificate while active, then a revocation landed before its write:
// the caller gets the revoked certificate and no REFRESH record is written.
TEST_F(ServiceTest, RefreshLosingToARevocationReturnsTheRevokedCertificate) {
  const Creator c = MakeCreator();
  Issue(c);
  repo_->revoke_before_refresh = true;
  auto q = svc_->QueryCertificate(ctx_, c.ID(), "");
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(q->status, "revoked");
  // The row is already revoked in the store by now, so the batch must return it as it is and write
  // no record.
  auto b = svc_->BatchRefresh(ctx_, {c.ID()}, "");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b->certificates)[0].status, "revoked");
  EXPECT_EQ(repo_->audits.size(), 1u);  // the ISSUE only
}

// The event-loop form of a query gives what the blocking one gives, in every case: the same
// certificate or error text, and the same records written.
TEST_F(ServiceTest, QueryOnTheEventLoopAnswersAsTheBlockingQuery) {
  const Creator c = MakeCreator();
  const Error boom = Error::New("boom");
  struct Case {
    const char* name;
    std::function<void(FakeRepository&)> arrange;  // after the issue
    bool query_missing = false;
  };
  const Case kCases[] = {
      {"active is refreshed", [](FakeRepository&) {}},
      {"missing", [](FakeRepository&) {}, true},
      {"revoked is unchanged",
       [](FakeRepository& r) {
         // Alters the row directly, leaving its signature as issued and adding no record, so
         // whatever the query changes or records stands out.
         for (auto& [id, cert] : r.certs) cert.status = "revoked";
       }},
      {"revoked meanwhile", [](FakeRepository& r) { r.revoke_before_refresh = true; }},
      {"write fails", [boom](FakeRepository& r) { r.fail_update = boom; }},
      {"record fails", [boom](FakeRepository& r) { r.fail_audit = boom; }},
      {"read fails", [boom](FakeRepository& r) { r.fail_get = boom; }},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    const std::string id = tc.query_missing ? std::string(64, '0') : c.ID();
    // One fresh store per form, arranged alike.
    const Outcome blocking = OnFreshStore(c, tc.arrange, [&](Service& svc) {
      return std::optional<Result<Certificate>>(svc.QueryCertificate(ctx_, id, "req-q"));
    });
    const Outcome loop = OnFreshStore(c, tc.arrange, [&](Service& svc) {
      std::optional<Result<Certificate>> got;
      // The callback writes to a local variable, which works because the fake store answers before
      // the call returns. A store answering later would need the test to wait first.
      svc.QueryCertificateAsync(ctx_, id, "req-q",
                                [&got](Result<Certificate> r) { got = std::move(r); });
      return got;
    });
    ExpectSameOutcome(loop, blocking);
  }
}

// The event-loop form of a revocation gives what the blocking one gives, in every case: the same
// certificate or error text, and the same records written.
TEST_F(ServiceTest, RevocationOnTheEventLoopAnswersAsTheBlockingRevocation) {
  const Creator c = MakeCreator();
  const Error boom = Error::New("boom");
  struct Case {
    const char* name;
    std::function<void(FakeRepository&)> arrange;  // after the issue
    // Defaults apply where a case leaves out the trailing members. The cases are filled by
    // position, so a new member belongs at the end.
    std::string reason = "FRAUD";
    bool revoke_missing = false;
  };
  const Case kCases[] = {
      {"active is revoked", [](FakeRepository&) {}},
      {"revoked is revoked again",
       [](FakeRepository& r) {
         // Starts from reason TEST so that the second revocation, with DUPLICATE, has a value to
         // replace.
         for (auto& [id, cert] : r.certs) {
           cert.status = "revoked";
           cert.reason_code = "TEST";
         }
       },
       "DUPLICATE"},
      {"missing", [](FakeRepository&) {}, "FRAUD", true},
      {"bad reason", [](FakeRepository&) {}, "fraud"},
      {"bad reason on missing", [](FakeRepository&) {}, "", true},
      {"write fails", [boom](FakeRepository& r) { r.fail_update = boom; }},
      {"record fails", [boom](FakeRepository& r) { r.fail_audit = boom; }},
      {"read fails", [boom](FakeRepository& r) { r.fail_get = boom; }},
  };
  // This loop only shows that the two forms agree. Which error wins when both the reason and the
  // identifier are bad is settled by RevocationChecksCodeFirstAndResigns.
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    const std::string id = tc.revoke_missing ? std::string(64, '0') : c.ID();
    // One fresh store per form, arranged alike.
    const Outcome blocking = OnFreshStore(c, tc.arrange, [&](Service& svc) {
      return std::optional<Result<Certificate>>(
          svc.RevokeCertificate(ctx_, id, tc.reason, "admin_key", "req-r"));
    });
    const Outcome loop = OnFreshStore(c, tc.arrange, [&](Service& svc) {
      std::optional<Result<Certificate>> got;
      svc.RevokeCertificateAsync(ctx_, id, tc.reason, "admin_key", "req-r",
                                 [&got](Result<Certificate> r) { got = std::move(r); });
      return got;
    });
    ExpectSameOutcome(loop, blocking);
  }
}

TEST_F(ServiceTest, BatchRefreshesActiveKeepsRevokedListsMissing) {
  const Creator a = MakeCreator(), b = MakeCreator();
  Issue(a);
  Issue(b);
  ASSERT_TRUE(svc_->RevokeCertificate(ctx_, b.ID(), "TEST", "admin_key", "").ok());
  const std::string missing(64, 'c');
  clock_.Advance(std::chrono::seconds(30));
  // Three records so far: two issues and one revocation.
  const size_t before = repo_->audits.size();

  // With a requested twice and b revoked, the answer is [a, b, a]; the unknown identifier is
  // listed as often as it was asked for.
  auto got = svc_->BatchRefresh(ctx_, {a.ID(), b.ID(), missing, a.ID(), missing}, "req-b");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->certificates && got->not_found);
  ASSERT_EQ(got->certificates->size(), 3u);
  EXPECT_EQ((*got->certificates)[0].certificate_id, a.ID());
  EXPECT_EQ((*got->certificates)[1].status, "revoked");
  EXPECT_EQ(domain::MarshalJSON((*got->certificates)[2]),
            domain::MarshalJSON((*got->certificates)[0]));
  EXPECT_EQ(timefmt::FormatNano9UTC((*got->certificates)[0].issued_at),
            "2025-03-01T12:35:26.000000000Z");
  EXPECT_EQ(*got->not_found, (std::vector<std::string>{missing, missing}));
  // Records follow occurrences, not distinct certificates: a appears twice and is recorded twice,
  // while the revoked b adds nothing.
  ASSERT_EQ(repo_->audits.size(), before + 2);
  EXPECT_EQ(repo_->audits.back().details, R"({"reason":"batch_refresh"})");
  EXPECT_EQ(repo_->audits.back().request_id, "req-b");

  auto none = svc_->BatchRefresh(ctx_, {missing}, "");
  ASSERT_TRUE(none.ok());
  // A list that received nothing is absent, not empty, so callers must test for it before using
  // it.
  EXPECT_FALSE(none->certificates.has_value());
  auto all = svc_->BatchRefresh(ctx_, {a.ID()}, "");
  ASSERT_TRUE(all.ok());
  EXPECT_FALSE(all->not_found.has_value());
}

TEST_F(ServiceTest, BatchSizeLimitIsCheckedBeforeAnyLookup) {
  const int calls = repo_->get_calls;
  // One more than the limit. The unchanged get_calls below shows the refusal came before the store
  // was asked.
  auto too_many = svc_->BatchRefresh(ctx_, std::vector<std::string>(501, "x"), "");
  ASSERT_FALSE(too_many.ok());
  EXPECT_TRUE(Is(too_many.error(), domain::ErrInvalidRequest));
  EXPECT_EQ(too_many.error().message(),
            "invalid request payload: batch request size exceeds limit of 500");
  EXPECT_EQ(repo_->get_calls, calls);

  // Exactly 500 is accepted. The identifiers are all equal, so repeats count towards the limit and
  // are not merged.
  auto limit = svc_->BatchRefresh(ctx_, std::vector<std::string>(500, "x"), "");
  ASSERT_TRUE(limit.ok());
  EXPECT_EQ(limit->not_found->size(), 500u);

  auto empty = svc_->BatchRefresh(ctx_, {}, "");
  ASSERT_TRUE(empty.ok());
  // An empty request is a case of its own: both lists are present but empty, unlike the absent
  // lists of a request that found everything or nothing.
  EXPECT_TRUE(empty->certificates && empty->certificates->empty());
  EXPECT_TRUE(empty->not_found && empty->not_found->empty());
  // The one extra lookup belongs to the batch of 500; neither the oversized nor the empty request
  // reached the store.
  EXPECT_EQ(repo_->get_calls, calls + 1);
}

TEST_F(ServiceTest, RevocationChecksCodeFirstAndResigns) {
  const Creator c = MakeCreator();
  const Certificate issued = Issue(c);
  const int calls = repo_->get_calls;
  // Codes are matched exactly: wrong case, the empty text and a trailing space are refused. The
  // identifier is unknown too, so getting the reason error shows that the code is checked first.
  for (const char* bad : {"fraud", "", "Fraud", "FRAUD "}) {
    SCOPED_TRACE(bad);
    auto r = svc_->RevokeCertificate(ctx_, std::string(64, '0'), bad, "admin_key", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), domain::ErrInvalidReasonCode.message());
  }
  EXPECT_EQ(repo_->get_calls, calls);
  auto missing = svc_->RevokeCertificate(ctx_, std::string(64, '0'), "FRAUD", "admin_key", "");
  EXPECT_EQ(missing.error().message(), "certificate not found");

  clock_.Advance(std::chrono::hours(2));
  auto r = svc_->RevokeCertificate(ctx_, c.ID(), "KEY_COMPROMISED", "admin_key", "req-r");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, "revoked");
  EXPECT_EQ(r->reason_code, std::optional<std::string>("KEY_COMPROMISED"));
  // A revocation moves issued_at to the moment of revoking, 12:34:56 plus two hours, and signs
  // again, but leaves valid_until and created_at alone.
  EXPECT_EQ(timefmt::FormatNano9UTC(r->issued_at), "2025-03-01T14:34:56.000000000Z");
  EXPECT_EQ(r->updated_at, r->issued_at);
  EXPECT_EQ(r->valid_until, issued.valid_until);
  EXPECT_EQ(r->created_at, issued.created_at);
  EXPECT_TRUE(SignatureVerifies(*r));
  const AuditLog& a = repo_->audits.back();
  EXPECT_EQ(a.operation_type, "REVOKE");
  EXPECT_EQ(a.operator_identity, "admin_key");
  EXPECT_EQ(a.request_id, "req-r");
  EXPECT_EQ(a.details, R"({"reason_code":"KEY_COMPROMISED","revoked_at":"2025-03-01T14:34:56Z"})");

  clock_.Advance(std::chrono::minutes(1));
  auto again = svc_->RevokeCertificate(ctx_, c.ID(), "DUPLICATE", "admin_key", "");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->reason_code, std::optional<std::string>("DUPLICATE"));
  // Revoking again is a full new revocation, replacing both the reason and the time.
  EXPECT_EQ(again->issued_at, r->issued_at + std::chrono::minutes(1));
}

TEST_F(ServiceTest, StoreFailuresAreWrappedAndAuditFailuresFailTheChange) {
  const Creator c = MakeCreator();
  const Error boom = Error::New("boom");

  repo_->fail_save = boom;
  auto save = svc_->IssueCertificate(ctx_, c.SigHex(), c.KeyHex(), c.ManifestB64(), "");
  EXPECT_EQ(save.error().message(), "failed to persist certificate: boom");
  repo_->fail_save.reset();

  // A record the store cannot write fails its change like any failed write, and nothing of the
  // change is kept (the store writes both or neither).
  repo_->fail_audit = boom;
  auto unaudited = svc_->IssueCertificate(ctx_, c.SigHex(), c.KeyHex(), c.ManifestB64(), "");
  EXPECT_EQ(unaudited.error().message(), "failed to persist certificate: boom");
  EXPECT_EQ(repo_->certs.count(c.ID()), 0u);
  repo_->fail_audit.reset();
  const Certificate issued = Issue(c);
  ASSERT_EQ(repo_->audits.size(), 1u);

  // Goes through pointers to the two switches so that a failed record and a failed write face the
  // same calls and must give the same messages.
  for (std::optional<Error>* failure : {&repo_->fail_audit, &repo_->fail_update}) {
    *failure = boom;
    // The four calls run while this array is being built, with the switch on. The issue may send
    // an empty key and manifest because the certificate exists, which takes it down the refresh
    // path.
    const std::pair<Error, std::string> cases[] = {
        {svc_->IssueCertificate(ctx_, c.SigHex(), "", "", "").error(),
         "failed to update certificate: boom"},
        {svc_->QueryCertificate(ctx_, c.ID(), "").error(),
         "failed to save query-refreshed certificate: boom"},
        {svc_->BatchRefresh(ctx_, {c.ID()}, "").error(),
         "failed to update batch-refreshed certificate " + c.ID() + ": boom"},
        {svc_->RevokeCertificate(ctx_, c.ID(), "TEST", "admin_key", "").error(),
         "failed to save revoked certificate: boom"},
    };
    for (const auto& [err, text] : cases) {
      SCOPED_TRACE(text);
      EXPECT_EQ(err.message(), text);
      // The added text must wrap the store's error and not replace it, so that callers can still
      // recognise the cause.
      EXPECT_TRUE(Is(err, boom));
    }
    failure->reset();
    EXPECT_EQ(repo_->audits.size(), 1u);
    // After four failed changes the row still carries its original signature, so nothing was half
    // written.
    EXPECT_EQ(repo_->certs[c.ID()].issuer_signature, issued.issuer_signature);
    EXPECT_EQ(repo_->certs[c.ID()].status, "active");
  }

  repo_->fail_get = boom;
  // The lookup precedes the key and manifest checks, so the empty values are never reached. A
  // failed read must surface as an error; taking it for a missing certificate would send the
  // request on to a first issue.
  auto lookup = svc_->IssueCertificate(ctx_, c.SigHex(), "", "", "");
  EXPECT_EQ(lookup.error().message(), "database query failure: boom");
}

TEST_F(ServiceTest, RegisteredNodesStartWithTheOwnIdentityThenTheFederation) {
  // Set after the service was built: the node listing reads the configuration at the time of the
  // call.
  cfg_.federation.registries = {{"p", "https://p", "pk"}, {"a", "https://a", ""}};
  auto nodes = svc_->GetRegisteredNodes(ctx_, 0, "");
  ASSERT_TRUE(nodes.ok());
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[0].registry_id, "orva-registry-primary");
  EXPECT_EQ((*nodes)[0].url, "http://127.0.0.1:8080");
  EXPECT_EQ((*nodes)[0].public_key, encoding::HexEncode(issuer_.public_key));
  EXPECT_EQ((*nodes)[1].registry_id, "p");
  EXPECT_EQ((*nodes)[2].url, "https://a");
  // The cursor names the last node already seen, so the page starts after it. With a limit of 1
  // that leaves just "p".
  auto after = svc_->GetRegisteredNodes(ctx_, 1, "orva-registry-primary");
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].registry_id, "p");
  EXPECT_TRUE(
      errors::Is(svc_->GetRegisteredNodes(ctx_, 0, "gone").error(), domain::ErrInvalidCursor));
}

TEST_F(ServiceTest, IdentityAndRevocationListAreSignedWithTheIssuerKey) {
  // The .400 must not appear in the documents, whose times are whole seconds.
  clock_.Set(Time::FromUnix(1740830400, 400'000'000));  // 2025-03-01T12:00:00.400Z
  auto id = svc_->GetRegistryIdentity(ctx_);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->registry_id, "orva-registry-primary");
  EXPECT_EQ(id->public_key, encoding::HexEncode(issuer_.public_key));
  EXPECT_EQ(id->endpoint_url, "http://127.0.0.1:8080");
  EXPECT_EQ(id->api_version, "v1.0");
  EXPECT_EQ(id->supported_features, (std::vector<std::string>{"multi_registry", "federated_trust",
                                                              "jcs_identity", "revocations"}));
  EXPECT_EQ(timefmt::FormatRFC3339Nano(id->issued_at), "2025-03-01T12:00:00Z");
  // The identity is valid for 14 days from its issue.
  EXPECT_EQ(timefmt::FormatRFC3339Nano(id->expires_at), "2025-03-15T12:00:00Z");
  EXPECT_EQ(id->CanonicalJCS(),
            "{\"api_version\":\"v1.0\",\"endpoint_url\":\"http://127.0.0.1:8080\",\"expires_at\":"
            "\"2025-03-15T12:00:00.000000000Z\",\"issued_at\":\"2025-03-01T12:00:00.000000000Z\","
            "\"public_key\":\"" +
                id->public_key + "\",\"registry_id\":\"orva-registry-primary\"}");
  EXPECT_TRUE(id->VerifySignature());
  domain::RegistryIdentity changed = *id;
  changed.supported_features.clear();
  // supported_features is not part of the signed text shown above, so changing it leaves the
  // signature valid. The endpoint is part of it, so changing that must break verification.
  EXPECT_TRUE(changed.VerifySignature());
  changed.endpoint_url = "http://127.0.0.1:9090";
  EXPECT_FALSE(changed.VerifySignature());
  // Signed anew on each call, yet identical here because the clock has not moved and the signing
  // is deterministic.
  EXPECT_EQ(svc_->GetRegistryIdentity(ctx_)->identity_signature, id->identity_signature);

  auto list = svc_->GetRegistryKeyRevocations(ctx_);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->revoked_keys.empty());
  const std::string text = domain::KeyRevocationSignedText(*list);
  EXPECT_EQ(
      text,
      R"({"registry_id":"orva-registry-primary","updated_at":"2025-03-01T12:00:00.000000000Z"})");
  // The signature is made over this exact text and sent as hexadecimal, so it is decoded to raw
  // bytes before verifying.
  EXPECT_TRUE(crypto::Ed25519Verify(issuer_.public_key, text,
                                    encoding::HexDecode(list->list_signature).value()));
}

}  // namespace
}  // namespace orva::service
