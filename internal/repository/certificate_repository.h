// Repository: the certificate store — the registry's only persistence for certificates, their
// stored container bytes and the audit trail.
//
// Every operation is exactly one parameterised statement; the store keeps no state besides the
// connection pool, no cache and opens no transactions. A write that changes a certificate takes
// the audit record of that change and stores both in that one statement: both land or neither
// does, so no change is ever stored without its record. Errors: a missing row is reported as
// domain::ErrCertificateNotFound itself (never wrapped); every other failure is wrapped behind
// the operation's own prefix ("failed to save certificate: <cause>"), keeping the cause
// recognisable with errors::Is.
//
// One store is built at start over the pool of InitDB and shared by every request thread; it is
// safe for concurrent use. Certificates returned belong to the caller.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/audit_log.h"
#include "internal/domain/certificate.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/result.h"

namespace orva::repository {

// Every store takes the request's platform::context::Context: past its deadline the statement is
// cancelled on the server; no deadline, wait as long as it takes.

// SaveCertificate found the identifier taken.
inline const platform::errors::Error ErrCertificateExists =
    platform::errors::Error::New("certificate already exists");

class Repository {
 public:
  virtual ~Repository() = default;

  // The certificate, or ErrCertificateNotFound; "failed to retrieve certificate: ..." otherwise.
  [[nodiscard]] virtual platform::errors::Result<domain::Certificate> GetCertificate(
      const platform::context::Context& ctx, const std::string& certificate_id) = 0;

  // The certificates among `certificate_ids` that exist, in the database's order, each once.
  // An empty list returns an empty list without a statement.
  [[nodiscard]] virtual platform::errors::Result<std::vector<domain::Certificate>> GetCertificates(
      const platform::context::Context& ctx, const std::vector<std::string>& certificate_ids) = 0;

  // The stored container bytes. A missing row and a NULL or empty column are both
  // ErrCertificateNotFound.
  [[nodiscard]] virtual platform::errors::Result<std::string> GetContainerMediaBytes(
      const platform::context::Context& ctx, const std::string& certificate_id) = 0;

  // Inserts one audit record on its own ("failed to save audit log: <cause>"). Certificate
  // changes never use it: their writes below store their record themselves.
  [[nodiscard]] virtual platform::errors::Status SaveAuditLog(const platform::context::Context& ctx,
                                                              const domain::AuditLog& log) = 0;

  // Inserts a new certificate and its audit record. A certificate with the same identifier
  // already stored (say by a concurrent first issue of the same signature) fails with
  // ErrCertificateExists ("failed to save certificate: <cause>"); other failures, the record's
  // included, are wrapped as usual and store nothing.
  [[nodiscard]] virtual platform::errors::Status SaveCertificate(
      const platform::context::Context& ctx, const domain::Certificate& cert,
      const domain::AuditLog& audit) = 0;

  // Stores a signed container with an existing certificate (ErrCertificateNotFound when there is
  // none), replacing any earlier one.
  [[nodiscard]] virtual platform::errors::Status SaveContainerMediaBytes(
      const platform::context::Context& ctx, const std::string& certificate_id,
      const std::string& bytes) = 0;

  // Writes status, issued_at, valid_until, issuer_signature, reason_code and updated_at of the
  // certificate's row and inserts the audit record; ErrCertificateNotFound (and no record) when
  // no row has its identifier.
  [[nodiscard]] virtual platform::errors::Status UpdateCertificate(
      const platform::context::Context& ctx, const domain::Certificate& cert,
      const domain::AuditLog& audit) = 0;

  // As UpdateCertificate, but only while the stored status is still "active": a refresh that
  // read the certificate before a revocation was stored must not write it back as active.
  // ErrCertificateNotFound when no active row has the identifier (missing or no longer active;
  // the caller re-reads to tell which).
  [[nodiscard]] virtual platform::errors::Status RefreshCertificate(
      const platform::context::Context& ctx, const domain::Certificate& cert,
      const domain::AuditLog& audit) = 0;

  // GetCertificate, UpdateCertificate and RefreshCertificate for a caller on an event loop
  // (ctx.event_loop): the same results and errors, given to `done` on that loop's thread,
  // without blocking it. A store that never blocks may call `done` before returning.
  using CertificateCallback = std::function<void(platform::errors::Result<domain::Certificate>)>;
  using StatusCallback = std::function<void(platform::errors::Status)>;
  virtual void GetCertificateAsync(const platform::context::Context& ctx,
                                   const std::string& certificate_id, CertificateCallback done) = 0;
  virtual void UpdateCertificateAsync(const platform::context::Context& ctx,
                                      const domain::Certificate& cert,
                                      const domain::AuditLog& audit, StatusCallback done) = 0;
  virtual void RefreshCertificateAsync(const platform::context::Context& ctx,
                                       const domain::Certificate& cert,
                                       const domain::AuditLog& audit, StatusCallback done) = 0;
};

}  // namespace orva::repository
