/*
 * Implements the certificate registry's operations on top of a repository: issuing, reading, batch
 * refreshing and revoking certificates, plus the registry's own signed identity and key revocation
 * list. Each change follows one path: take a single clock reading, set the new times or status,
 * sign the certificate again, build an audit record, and hand both to the repository in one call.
 * Reading an active certificate is such a change too, because it renews the validity period, while
 * a revoked one is returned as stored. The blocking and callback forms of query and revoke share
 * the same prepare and outcome helpers, so their results and error texts stay alike. The service
 * holds no changing state of its own, and operation counters move only after a write has
 * succeeded.
 */
#include "internal/service/service.h"

#include <fmt/format.h>

#include <chrono>
#include <unordered_map>

#include "internal/domain/audit_log.h"
#include "internal/domain/errors.h"
#include "internal/domain/revocation.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/encoding/base64.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/log/log.h"
#include "internal/platform/metrics/registry.h"
#include "internal/platform/timefmt/rfc3339.h"
#include "internal/service/certificate_signing.h"
#include "internal/service/registered_nodes.h"

namespace orva::service {
namespace {

using platform::context::Context;

namespace crypto = platform::crypto;
namespace encoding = platform::encoding;
namespace errors = platform::errors;
namespace json = platform::json;
namespace log = platform::log;
namespace timefmt = platform::timefmt;
using domain::Certificate;
using domain::ErrCertificateNotFound;
using domain::ErrInvalidRequest;
using errors::Error;
using errors::Result;
using timefmt::Time;

using Details = std::map<std::string, std::string>;

constexpr std::string_view kEndpointURL = "http://127.0.0.1:8080";
// 14 * 24 gives 336 hours, so an identity issued at noon expires at noon UTC fourteen days later.
constexpr std::chrono::hours kIdentityLifetime{14 * 24};
// Shared by the blocking and the callback query, so a failed refresh write or reread carries the
// same prefix in both.
constexpr std::string_view kQuerySaveFailed = "failed to save query-refreshed certificate";

// "<ErrInvalidRequest's text>: <what>", recognisable as ErrInvalidRequest.
Error InvalidRequest(std::string_view what) {
  return Error::WithCause(fmt::format("{}: {}", ErrInvalidRequest.message(), what),
                          ErrInvalidRequest);
}

// A time as the audit details write it: RFC 3339 in UTC, fraction only when not zero.
std::string DetailTime(const Time& t) { return timefmt::FormatRFC3339Nano(t.UTC()); }

// Counts a certificate change once it is stored (with its audit record).
void CountOperation(std::string_view operation_type) {
  // The function-local static registers the counter once, on the first change counted; later calls
  // reuse the reference.
  static platform::metrics::Counter& operations = platform::metrics::Default().NewCounter(
      "orva_certificate_operations_total",
      "Certificates issued, refreshed (re-signed on a read or a batch) and revoked.",
      {"operation"});
  // Anything that is neither an issue nor a revocation falls through to "refreshed", so a new
  // operation type needs its own branch here.
  operations.Inc({operation_type == domain::kOperationIssue    ? "issued"
                  : operation_type == domain::kOperationRevoke ? "revoked"
                                                               : "refreshed"});
}

// The members are set in the constructor and not reassigned afterwards. Results travel through
// arguments and return values, or through a per-call shared block in the callback forms.
class CertificateService final : public Service {
 public:
  CertificateService(const config::Config& cfg, std::shared_ptr<repository::Repository> repo,
                     const timefmt::Clock& clock)
      : cfg_(cfg), repo_(std::move(repo)), clock_(clock) {}

  Result<Certificate> IssueCertificate(const Context& ctx, const std::string& manifest_signature,
                                       const std::string& creator_public_key,
                                       const std::string& manifest_bytes,
                                       const std::string& request_id) override;
  Result<Certificate> QueryCertificate(const Context& ctx, const std::string& certificate_id,
                                       const std::string& request_id) override;
  void QueryCertificateAsync(const Context& ctx, const std::string& certificate_id,
                             const std::string& request_id, CertificateCallback done) override;
  Result<BatchRefreshResult> BatchRefresh(const Context& ctx,
                                          const std::vector<std::string>& certificate_ids,
                                          const std::string& request_id) override;
  Result<Certificate> RevokeCertificate(const Context& ctx, const std::string& certificate_id,
                                        const std::string& reason_code,
                                        const std::string& operator_identity,
                                        const std::string& request_id) override;
  void RevokeCertificateAsync(const Context& ctx, const std::string& certificate_id,
                              const std::string& reason_code, const std::string& operator_identity,
                              const std::string& request_id, CertificateCallback done) override;
  Result<std::string> GetContainerMediaBytes(const Context& ctx,
                                             const std::string& certificate_id) override {
    // Goes straight to the repository: no refresh, no audit record, and its errors come back
    // unwrapped.
    return repo_->GetContainerMediaBytes(ctx, certificate_id);
  }
  Result<domain::RegistryIdentity> GetRegistryIdentity(const Context& ctx) override;
  Result<domain::RegistryKeyRevocationList> GetRegistryKeyRevocations(const Context& ctx) override;
  Result<std::vector<config::RegistryTarget>> GetRegisteredNodes(
      const Context& ctx, int64_t limit, const std::string& last_node_id) override {
    // The identity is built and signed anew for each listing, so a failure to derive the key or to
    // sign fails the listing as well.
    ORVA_ASSIGN_OR_RETURN(domain::RegistryIdentity identity, GetRegistryIdentity(ctx));
    return PageRegisteredNodes(identity, cfg_.federation.registries, limit, last_node_id);
  }
  std::map<std::string, json::Value> GetInfo() const override;

 private:
  // The service clock: one reading per operation, UTC, whole seconds.
  Time Now() const { return timefmt::NowUTCSeconds(clock_); }
  // Days count as fixed 24-hour spans: a default_ttl_days of 30 puts valid_until exactly 720 hours
  // after `from`.
  Time ValidUntil(const Time& from) const {
    return from + std::chrono::hours(24) * cfg_.default_ttl_days;
  }
  // Call this after the last change to a signed member (identifier, creator key, issuer, status,
  // issued_at, valid_until) and store the result in issuer_signature before writing. A change made
  // later would leave a signature that no longer matches the certificate.
  Result<std::string> Sign(const Certificate& cert) const {
    return SignCertificate(cfg_.issuer_private_key, cert);
  }
  // Moves two signed members, issued_at and valid_until, so the existing issuer_signature stops
  // matching until the caller signs again. created_at keeps the time of the first issue.
  static void Refresh(Certificate& cert, const Time& r, const Time& valid_until) {
    cert.issued_at = r;
    cert.valid_until = valid_until;
    cert.updated_at = r;
  }
  // Stores a refreshed certificate with its audit record. True when it landed; false when the
  // stored row was revoked after `cert` was read, in which case `cert` becomes the stored row
  // (the revocation stands) and no record is written.
  Result<bool> WriteRefresh(const Context& ctx, Certificate& cert, const domain::AuditLog& audit);
  // WriteRefresh's two decisions, shared by its event-loop form in QueryCertificateAsync. After
  // the write: its outcome, or none when the certificate must be read again to tell a revocation
  // stored meanwhile from a vanished row.
  static std::optional<Result<bool>> RefreshWritten(const errors::Status& written);
  // After that read (`stored`), given the write's error.
  static Result<bool> RefreshReread(const Error& written, Result<Certificate> stored,
                                    Certificate& cert);
  // A query's refresh of the active `cert` before its write: new times, the signature, and the
  // audit record to store with it.
  Result<domain::AuditLog> PrepareQueryRefresh(Certificate& cert, const std::string& request_id);
  // A revocation's three steps, shared by RevokeCertificate and its event-loop form. Before any
  // read: the reason code must be one of the five.
  static errors::Status CheckRevocationReason(const std::string& reason_code);
  // After reading `cert` (active or revoked already: a revocation may be made again, with a new
  // reason and time): revokes, re-signs it and gives the audit record to store with it.
  Result<domain::AuditLog> PrepareRevocation(Certificate& cert, const std::string& reason_code,
                                             const std::string& operator_identity,
                                             const std::string& request_id) const;
  // After the write (`saved`): the revoked certificate, or the write's error.
  static Result<Certificate> RevocationWritten(const errors::Status& saved, Certificate cert);
  // The audit record of a change, to be stored with it.
  domain::AuditLog AuditRecord(std::string_view operation_type, const std::string& certificate_id,
                               std::string_view operator_identity, const std::string& request_id,
                               const Details* details) const;

  // Held by reference, like clock_: both objects must outlive the service. The issuer key, the
  // lifetime in days and the federated registries are read from here on each call.
  const config::Config& cfg_;
  std::shared_ptr<repository::Repository> repo_;
  const timefmt::Clock& clock_;
};

Result<Certificate> CertificateService::IssueCertificate(const Context& ctx,
                                                         const std::string& manifest_signature,
                                                         const std::string& creator_public_key,
                                                         const std::string& manifest_bytes,
                                                         const std::string& request_id) {
  // Checked first because the certificate's identifier is derived from these bytes. Text that does
  // not decode and text of another length get the same error; 64 bytes means 128 hexadecimal
  // digits.
  auto sig = encoding::HexDecode(manifest_signature);
  if (!sig.ok() || sig->size() != crypto::kEd25519SignatureSize) {
    return InvalidRequest("invalid manifest signature format: must be 64-byte hex");
  }
  // The hash covers the decoded signature, not its text, so spellings that decode to the same
  // bytes lead to the same certificate. This is what makes a repeated issue find the earlier one.
  const std::string id = crypto::Sha256Hex(*sig);

  // A signature already on record turns the call into a refresh of the stored certificate. The
  // manifest and creator key arguments are read only further down, when a new certificate is made.
  auto existing = repo_->GetCertificate(ctx, id);
  if (existing.ok()) {
    Certificate cert = std::move(existing).value();
    // Issuing again does not bring a revoked certificate back: the stored row is the answer, with
    // no new signature, write or audit record.
    if (cert.status != domain::kStatusActive) return cert;
    const Time r = Now();
    Refresh(cert, r, ValidUntil(r));
    auto signature = Sign(cert);
    if (!signature.ok()) return signature.error().Wrap("failed to sign certificate during refresh");
    cert.issuer_signature = *signature;
    const Details details{{"refreshed_at", DetailTime(r)},
                          {"valid_until", DetailTime(cert.valid_until)}};
    auto landed = WriteRefresh(
        ctx, cert,
        AuditRecord(domain::kOperationRefresh, id, domain::kOperatorSystem, request_id, &details));
    if (!landed.ok()) return landed.error().Wrap("failed to update certificate");
    // No need to look at the flag inside `landed`: `cert` is either the refreshed certificate or,
    // if a revocation got in first, the stored revoked row.
    return cert;
  }
  // Only a definite not-found may lead to a first issue. Any other error leaves it unknown whether
  // the certificate exists, so the call stops here.
  if (!errors::Is(existing.error(), ErrCertificateNotFound)) {
    return existing.error().Wrap("database query failure");
  }

  auto manifest = encoding::Base64StdDecode(manifest_bytes);
  if (!manifest.ok()) return InvalidRequest("invalid manifest bytes encoding: must be base64");
  auto key = ParseEd25519PublicKey(creator_public_key);
  if (!key.ok()) {
    return InvalidRequest(fmt::format("invalid creator public key: {}", key.error().message()));
  }
  // The last gate before anything is stored: the signature must verify over the decoded manifest
  // bytes under the creator's raw 32-byte key.
  if (!crypto::Ed25519Verify(*key, *manifest, *sig)) return domain::ErrInvalidSignature;

  // One reading serves issued_at, created_at and updated_at, so the three are equal on a new
  // certificate, and valid_until is counted from the same instant.
  const Time r = Now();
  Certificate cert;
  cert.certificate_id = id;
  cert.issuer = std::string(kIssuer);
  cert.status = std::string(domain::kStatusActive);
  cert.issued_at = r;
  cert.valid_until = ValidUntil(r);
  cert.manifest_signature = manifest_signature;
  // Kept as the text that was submitted, PEM or hexadecimal, rather than the parsed key. The
  // signed payload contains this text, so rewriting it later would break the signature.
  cert.creator_public_key = creator_public_key;
  cert.created_at = r;
  cert.updated_at = r;
  auto signature = Sign(cert);
  if (!signature.ok()) return signature.error().Wrap("failed to sign new certificate");
  cert.issuer_signature = *signature;

  const Details details{{"issued_at", DetailTime(r)},
                        {"valid_until", DetailTime(cert.valid_until)}};
  const domain::AuditLog audit =
      AuditRecord(domain::kOperationIssue, id, domain::kOperatorSystem, request_id, &details);
  if (auto saved = repo_->SaveCertificate(ctx, cert, audit); !saved.ok()) {
    if (!errors::Is(saved.error(), repository::ErrCertificateExists)) {
      return saved.error().Wrap("failed to persist certificate");
    }
    // A concurrent first issue of the same signature stored its certificate (and audit record)
    // between the lookup above and this insert: answer with that one, as a repeated issue would
    // once it is stored, and audit nothing more.
    auto stored = repo_->GetCertificate(ctx, id);
    if (!stored.ok()) return stored.error().Wrap("failed to persist certificate");
    return stored;
  }
  // Reached only when this call's own insert succeeded; the loser of a concurrent first issue has
  // returned above without being counted.
  CountOperation(domain::kOperationIssue);
  return cert;
}

Result<Certificate> CertificateService::QueryCertificate(const Context& ctx,
                                                         const std::string& certificate_id,
                                                         const std::string& request_id) {
  ORVA_ASSIGN_OR_RETURN(Certificate cert, repo_->GetCertificate(ctx, certificate_id));
  // A revoked certificate can be read any number of times without changing: its times and
  // signature stay those of the revocation.
  if (cert.status != domain::kStatusActive) return cert;
  ORVA_ASSIGN_OR_RETURN(domain::AuditLog audit, PrepareQueryRefresh(cert, request_id));
  // If the write fails the query fails too, although the read succeeded. Otherwise the caller
  // would receive a signed validity period that the registry never recorded.
  auto landed = WriteRefresh(ctx, cert, audit);
  if (!landed.ok()) return landed.error().Wrap(kQuerySaveFailed);
  return cert;
}

Result<domain::AuditLog> CertificateService::PrepareQueryRefresh(Certificate& cert,
                                                                 const std::string& request_id) {
  // Changes `cert` in place before anything is stored, so after an error the caller must drop it
  // and not return it.
  const Time r = Now();
  Refresh(cert, r, ValidUntil(r));
  auto signature = Sign(cert);
  if (!signature.ok()) return signature.error().Wrap("failed to sign certificate on query-refresh");
  cert.issuer_signature = *signature;
  const Details details{{"issued_at", DetailTime(r)}, {"reason", "query_auto_refresh"}};
  return AuditRecord(domain::kOperationRefresh, cert.certificate_id, domain::kOperatorSystem,
                     request_id, &details);
}

void CertificateService::QueryCertificateAsync(const Context& ctx,
                                               const std::string& certificate_id,
                                               const std::string& request_id,
                                               CertificateCallback done) {
  // The steps of QueryCertificate, each statement's answer starting the next.
  struct Query {
    // Copies, because the arguments are references that may be gone when the callbacks run after
    // this function has returned.
    Context ctx;
    std::string request_id;
    Certificate cert;
    std::optional<Error> written;  // the refresh write's error, while reading again
    CertificateCallback done;
  };
  // The three callbacks below share this one block, which lives until the last of them is
  // released. Each route through them ends in a single call to done.
  auto q = std::make_shared<Query>(Query{ctx, request_id, {}, std::nullopt, std::move(done)});
  // The callbacks are written in the reverse of their running order, since each captures the one
  // that follows it: first read, then `written`, then `reread`. q->written must be set before this
  // one runs, as it is dereferenced without a check.
  auto reread = [q](Result<Certificate> stored) {
    auto landed = RefreshReread(*q->written, std::move(stored), q->cert);
    if (!landed.ok()) return q->done(landed.error().Wrap(kQuerySaveFailed));
    q->done(std::move(q->cert));
  };
  auto written = [this, q, reread](errors::Status status) {
    auto landed = RefreshWritten(status);
    if (!landed) {
      // Saved in the shared block because `status` ends with this callback, while `reread` needs
      // the write's error later.
      q->written = status.error();
      return repo_->GetCertificateAsync(q->ctx, q->cert.certificate_id, reread);
    }
    if (!landed->ok()) return q->done(landed->error().Wrap(kQuerySaveFailed));
    q->done(std::move(q->cert));
  };
  // The callbacks capture the bare `this`, so the service must stay alive until the pending
  // repository calls have answered.
  repo_->GetCertificateAsync(ctx, certificate_id, [this, q, written](Result<Certificate> got) {
    if (!got.ok()) return q->done(got.error());
    q->cert = std::move(got).value();
    if (q->cert.status != domain::kStatusActive) return q->done(std::move(q->cert));
    auto audit = PrepareQueryRefresh(q->cert, q->request_id);
    if (!audit.ok()) return q->done(audit.error());
    // q->cert is moved out only once the write has been answered, so the certificate handed over
    // here stays in place meanwhile.
    repo_->RefreshCertificateAsync(q->ctx, q->cert, *audit, written);
  });
}

Result<BatchRefreshResult> CertificateService::BatchRefresh(
    const Context& ctx, const std::vector<std::string>& certificate_ids,
    const std::string& request_id) {
  BatchRefreshResult out;
  // Only an empty request sets both lists, each empty. Otherwise a list exists only once it has an
  // entry: for identifiers a and b with only a stored, certificates holds a and not_found holds b,
  // but if both are stored, not_found stays unset.
  if (certificate_ids.empty()) {
    out.certificates.emplace();
    out.not_found.emplace();
    return out;
  }
  // A request of exactly kMaxBatchSize identifiers passes. The message spells the number out, so a
  // change of the constant needs a change of the text.
  if (certificate_ids.size() > kMaxBatchSize) {
    return InvalidRequest("batch request size exceeds limit of 500");
  }
  auto found = repo_->GetCertificates(ctx, certificate_ids);
  if (!found.ok()) return found.error().Wrap("failed to query batch certificates");
  std::unordered_map<std::string, Certificate> index;
  index.reserve(found->size());
  for (Certificate& c : *found) {
    // The identifier is copied out first because `c`, which contains it, is moved in the same call
    // that uses it as the key.
    std::string id = c.certificate_id;
    index.insert_or_assign(std::move(id), std::move(c));
  }

  // Read once before the loop, so all certificates refreshed by this batch share the same
  // issued_at and valid_until.
  const Time r = Now();
  const Time valid_until = ValidUntil(r);
  static const Details kDetails{{"reason", "batch_refresh"}};
  // Walks the request, not the repository's answer, so both lists follow the order of the request.
  // An identifier given twice is handled twice: if active it is written and audited again with the
  // same times, and it appears twice in the result.
  for (const std::string& id : certificate_ids) {
    auto it = index.find(id);
    if (it == index.end()) {
      if (!out.not_found) out.not_found.emplace();
      out.not_found->push_back(id);
      continue;
    }
    // A reference into the index, not a copy: if WriteRefresh swaps in a revoked row, a repeat of
    // the same identifier sees the revocation and skips the refresh.
    Certificate& cert = it->second;
    if (cert.status == domain::kStatusActive) {
      Refresh(cert, r, valid_until);
      auto signature = Sign(cert);
      if (!signature.ok()) {
        return signature.error().Wrap("failed to sign certificate during batch refresh");
      }
      cert.issuer_signature = *signature;
      auto landed = WriteRefresh(ctx, cert,
                                 AuditRecord(domain::kOperationRefresh, id, domain::kOperatorSystem,
                                             request_id, &kDetails));
      // Each certificate is a write of its own. An error ends the call without a result, but
      // refreshes from earlier rounds remain stored with their audit records.
      if (!landed.ok()) {
        return landed.error().Wrap(
            fmt::format("failed to update batch-refreshed certificate {}", id));
      }
    }
    if (!out.certificates) out.certificates.emplace();
    // Copied rather than moved, because a repeated identifier reads this index entry again.
    out.certificates->push_back(cert);
  }
  return out;
}

Result<Certificate> CertificateService::RevokeCertificate(const Context& ctx,
                                                          const std::string& certificate_id,
                                                          const std::string& reason_code,
                                                          const std::string& operator_identity,
                                                          const std::string& request_id) {
  ORVA_RETURN_IF_ERROR(CheckRevocationReason(reason_code));
  ORVA_ASSIGN_OR_RETURN(Certificate cert, repo_->GetCertificate(ctx, certificate_id));
  ORVA_ASSIGN_OR_RETURN(domain::AuditLog audit,
                        PrepareRevocation(cert, reason_code, operator_identity, request_id));
  // Unlike a refresh, this has no second read to settle a not-found answer: whatever error the
  // write gives is what the caller gets.
  const errors::Status saved = repo_->UpdateCertificate(ctx, cert, audit);
  return RevocationWritten(saved, std::move(cert));
}

void CertificateService::RevokeCertificateAsync(
    const Context& ctx, const std::string& certificate_id, const std::string& reason_code,
    const std::string& operator_identity, const std::string& request_id, CertificateCallback done) {
  // For a bad reason code, done runs before this function returns, so callers must be ready for an
  // immediate answer.
  if (auto checked = CheckRevocationReason(reason_code); !checked.ok()) {
    return done(checked.error());
  }
  // The steps of RevokeCertificate, the read's answer starting the write.
  struct Revocation {
    Context ctx;
    std::string reason_code;
    std::string operator_identity;
    std::string request_id;
    Certificate cert;
    CertificateCallback done;
  };
  auto r = std::make_shared<Revocation>(
      Revocation{ctx, reason_code, operator_identity, request_id, {}, std::move(done)});
  repo_->GetCertificateAsync(ctx, certificate_id, [this, r](Result<Certificate> got) {
    if (!got.ok()) return r->done(got.error());
    r->cert = std::move(got).value();
    auto audit = PrepareRevocation(r->cert, r->reason_code, r->operator_identity, r->request_id);
    if (!audit.ok()) return r->done(audit.error());
    // The certificate stays in the shared block during the write and is moved out only in the
    // final callback, once the outcome is known.
    repo_->UpdateCertificateAsync(r->ctx, r->cert, *audit, [r](errors::Status saved) {
      r->done(RevocationWritten(saved, std::move(r->cert)));
    });
  });
}

errors::Status CertificateService::CheckRevocationReason(const std::string& reason_code) {
  if (!domain::IsValidRevocationReason(reason_code)) return domain::ErrInvalidReasonCode;
  return errors::Ok();
}

Result<domain::AuditLog> CertificateService::PrepareRevocation(
    Certificate& cert, const std::string& reason_code, const std::string& operator_identity,
    const std::string& request_id) const {
  // issued_at becomes the time of the revocation, while valid_until and created_at keep their
  // values. On a repeated revocation the new reason replaces the old one in the row, and each
  // audit record keeps the reason of its own call.
  const Time r = Now();
  cert.status = std::string(domain::kStatusRevoked);
  cert.issued_at = r;
  cert.reason_code = reason_code;
  cert.updated_at = r;
  // Status and issued_at are signed members, so the signature must be made after both are set. The
  // reason code is outside the signed payload.
  auto signature = Sign(cert);
  if (!signature.ok()) return signature.error().Wrap("failed to sign revoked certificate");
  cert.issuer_signature = *signature;
  const Details details{{"reason_code", reason_code}, {"revoked_at", DetailTime(r)}};
  return AuditRecord(domain::kOperationRevoke, cert.certificate_id, operator_identity, request_id,
                     &details);
}

Result<Certificate> CertificateService::RevocationWritten(const errors::Status& saved,
                                                          Certificate cert) {
  if (!saved.ok()) return saved.error().Wrap("failed to save revoked certificate");
  // Counted after the error check, so a revocation that was not stored does not show in the
  // metrics. Both forms of revoke pass through here.
  CountOperation(domain::kOperationRevoke);
  return cert;
}

Result<domain::RegistryIdentity> CertificateService::GetRegistryIdentity(const Context&) {
  domain::RegistryIdentity id;
  // Derived from the private key rather than configured separately, so the published key always
  // belongs to the key that signs certificates and this identity.
  ORVA_ASSIGN_OR_RETURN(std::string public_key,
                        crypto::Ed25519PublicKeyOf(cfg_.issuer_private_key));
  id.registry_id = std::string(domain::kRegistryID);
  id.public_key = encoding::HexEncode(public_key);
  id.endpoint_url = std::string(kEndpointURL);
  id.api_version = "v1.0";
  id.supported_features = {"multi_registry", "federated_trust", "jcs_identity", "revocations"};
  id.issued_at = Now();
  id.expires_at = id.issued_at + kIdentityLifetime;
  // Signed once the other members are filled in; the signature is added last because it is
  // computed from them. With a fresh issued_at on each call, the expiry moves forward each time.
  ORVA_ASSIGN_OR_RETURN(std::string sig,
                        crypto::Ed25519Sign(cfg_.issuer_private_key, id.CanonicalJCS()));
  id.identity_signature = encoding::HexEncode(sig);
  return id;
}

Result<domain::RegistryKeyRevocationList> CertificateService::GetRegistryKeyRevocations(
    const Context&) {
  domain::RegistryKeyRevocationList list;
  list.registry_id = std::string(domain::kRegistryID);
  list.updated_at = Now();
  // The registry identifier and time must be in place before the signed text is built from the
  // list; changing either afterwards would require a new signature.
  ORVA_ASSIGN_OR_RETURN(
      std::string sig,
      crypto::Ed25519Sign(cfg_.issuer_private_key, domain::KeyRevocationSignedText(list)));
  list.list_signature = encoding::HexEncode(sig);
  return list;
}

std::map<std::string, json::Value> CertificateService::GetInfo() const {
  json::Value features = json::Value::Array();
  // These names are kept apart from supported_features in GetRegistryIdentity, so adding a feature
  // to one list does not add it to the other.
  for (const char* f :
       {"issue", "query", "batch-refresh", "revoke", "identity", "identity-revocations"}) {
    features.Push(json::Value::String(f));
  }
  return {
      {"api_version", json::Value::String("v1")},
      {"registry_name", json::Value::String("orva-local")},
      {"registry_version", json::Value::String("0.3")},
      {"supported_features", std::move(features)},
  };
}

Result<bool> CertificateService::WriteRefresh(const Context& ctx, Certificate& cert,
                                              const domain::AuditLog& audit) {
  auto written = repo_->RefreshCertificate(ctx, cert, audit);
  // Tests whether there is an outcome at all, not whether the refresh landed: a write error also
  // returns here. Only an empty optional goes on to the second read.
  if (auto landed = RefreshWritten(written)) return *landed;
  return RefreshReread(written.error(), repo_->GetCertificate(ctx, cert.certificate_id), cert);
}

std::optional<Result<bool>> CertificateService::RefreshWritten(const errors::Status& written) {
  if (written.ok()) {
    // All refreshes, whether from issue, query or batch, are counted at this one point, and one
    // that lost to a revocation is not counted.
    CountOperation(domain::kOperationRefresh);
    return Result<bool>(true);
  }
  if (!errors::Is(written.error(), ErrCertificateNotFound)) return Result<bool>(written.error());
  // No active row: either the certificate vanished (the not-found error stands) or it was
  // revoked meanwhile, and the revocation is what the caller gets.
  return std::nullopt;
}

Result<bool> CertificateService::RefreshReread(const Error& written, Result<Certificate> stored,
                                               Certificate& cert) {
  // The read's own error replaces the write's, so a database failure during the reread is not
  // reported as a missing certificate.
  if (!stored.ok()) return stored.error();
  // An active row here contradicts the write's not-found answer; the write's error is returned and
  // the refresh is not tried again.
  if (stored->status == domain::kStatusActive) return written;
  // Discards the new times and signature prepared in `cert`, which were never stored, so the
  // caller cannot hand out an active certificate after its revocation.
  cert = std::move(stored).value();
  return false;
}

domain::AuditLog CertificateService::AuditRecord(std::string_view operation_type,
                                                 const std::string& certificate_id,
                                                 std::string_view operator_identity,
                                                 const std::string& request_id,
                                                 const Details* details) const {
  domain::AuditLog entry;
  entry.operation_type = std::string(operation_type);
  entry.certificate_id = certificate_id;
  entry.operator_identity = std::string(operator_identity);
  entry.request_id = request_id;
  // Stays in place when there are no details or when writing them fails, so the record still holds
  // a JSON object and the change itself goes ahead.
  entry.details = "{}";
  if (details != nullptr) {
    json::Writer w;
    w.SortedObject(*details);
    if (auto text = w.Finish(); text.ok()) entry.details = std::move(text).value();
  }
  // A separate reading that is not cut to whole seconds as Now() is, so it may carry a fraction
  // and differ slightly from the time given in the details.
  entry.created_at = clock_.Now().UTC();
  return entry;
}

}  // namespace

// The class is local to this source, so callers obtain it only through this function and see just
// the Service interface. The repository is shared with the service; the configuration and clock
// are merely referred to.
std::shared_ptr<Service> New(const config::Config& cfg,
                             std::shared_ptr<repository::Repository> repo,
                             const timefmt::Clock& clock) {
  return std::make_shared<CertificateService>(cfg, std::move(repo), clock);
}

}  // namespace orva::service
