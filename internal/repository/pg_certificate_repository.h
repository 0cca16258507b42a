// PgCertificateRepository: the certificate store over the shared PostgreSQL pool (tables
// `certificates` and `audit_logs`, created by the migration scripts). See certificate_repository.h
// for the contract.
//
// Thread-safety: safe for concurrent use; the pool is.
#pragma once

#include <memory>

#include "internal/platform/pg/pool.h"
#include "internal/repository/certificate_repository.h"

namespace orva::repository {

class PgCertificateRepository final : public Repository {
 public:
  explicit PgCertificateRepository(std::shared_ptr<platform::pg::Pool> db) : db_(std::move(db)) {}

  platform::errors::Result<domain::Certificate> GetCertificate(
      const platform::context::Context& ctx, const std::string& certificate_id) override;
  // Asks with one IN list, so the result has no promised order, leaves out unknown identifiers and
  // holds a repeated one once. An empty list returns empty without a query.
  platform::errors::Result<std::vector<domain::Certificate>> GetCertificates(
      const platform::context::Context& ctx,
      const std::vector<std::string>& certificate_ids) override;
  // A missing certificate, a NULL column and a stored value of zero bytes all give
  // ErrCertificateNotFound.
  platform::errors::Result<std::string> GetContainerMediaBytes(
      const platform::context::Context& ctx, const std::string& certificate_id) override;
  platform::errors::Status SaveAuditLog(const platform::context::Context& ctx,
                                        const domain::AuditLog& log) override;
  // A unique violation comes back with ErrCertificateExists as its cause and the database's
  // message in its text.
  platform::errors::Status SaveCertificate(const platform::context::Context& ctx,
                                           const domain::Certificate& cert,
                                           const domain::AuditLog& audit) override;
  // Sets the bytes column alone and writes no audit record.
  platform::errors::Status SaveContainerMediaBytes(const platform::context::Context& ctx,
                                                   const std::string& certificate_id,
                                                   const std::string& bytes) override;
  // Writes status, issued_at, valid_until, issuer_signature, reason_code and updated_at; other
  // differences in `cert` are ignored without an error.
  platform::errors::Status UpdateCertificate(const platform::context::Context& ctx,
                                             const domain::Certificate& cert,
                                             const domain::AuditLog& audit) override;
  // A row that is no longer active counts as no match, so the caller gets the same
  // ErrCertificateNotFound as for an absent certificate.
  platform::errors::Status RefreshCertificate(const platform::context::Context& ctx,
                                              const domain::Certificate& cert,
                                              const domain::AuditLog& audit) override;

 private:
  std::shared_ptr<platform::pg::Pool> db_;
};

}  // namespace orva::repository
