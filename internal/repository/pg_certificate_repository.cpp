#include "internal/repository/pg_certificate_repository.h"

#include <fmt/format.h>

#include "internal/domain/errors.h"
#include "internal/platform/pg/errors.h"
#include "internal/platform/pg/param.h"
#include "internal/platform/pg/rows.h"
#include "internal/platform/timefmt/rfc3339.h"
#include "internal/repository/db_time.h"
#include "internal/repository/query_options.h"

namespace orva::repository {
namespace {

using platform::context::Context;

namespace errors = platform::errors;
namespace pg = platform::pg;
namespace timefmt = platform::timefmt;
using domain::AuditLog;
using domain::Certificate;
using domain::ErrCertificateNotFound;
using errors::Error;
using errors::Result;
using errors::Status;

// The eleven columns every read returns, in the order ScanCertificate reads them.
constexpr std::string_view kCertificateColumns =
    "certificate_id, issuer, status, issued_at, valid_until, issuer_signature, "
    "manifest_signature, creator_public_key, reason_code, created_at, updated_at";

// Each certificate change is one statement that also inserts the change's audit record: the
// record's INSERT reads the changed row from a data-modifying WITH, so both cost one round trip
// and run in one implicit transaction. A record that cannot be written (a constraint, a trigger,
// text the database refuses) undoes the change with it, and a change that matched no row writes
// no record. The record's certificate_id is the identifier of the row the change wrote.
constexpr std::string_view kInsertCertificate =
    "WITH changed AS (INSERT INTO certificates (certificate_id, issuer, status, issued_at, "
    "valid_until, issuer_signature, manifest_signature, creator_public_key, reason_code, "
    "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
    "RETURNING certificate_id) "
    "INSERT INTO audit_logs (operation_type, certificate_id, operator_identity, request_id, "
    "details, created_at) SELECT $12, certificate_id, $13, $14, $15, $16 FROM changed";

constexpr std::string_view kSelectCertificate =
    "SELECT certificate_id, issuer, status, issued_at, valid_until, issuer_signature, "
    "manifest_signature, creator_public_key, reason_code, created_at, updated_at "
    "FROM certificates WHERE certificate_id = $1";

constexpr std::string_view kUpdateCertificate =
    "WITH changed AS (UPDATE certificates SET status = $1, issued_at = $2, valid_until = $3, "
    "issuer_signature = $4, reason_code = $5, updated_at = $6 WHERE certificate_id = $7 "
    "RETURNING certificate_id) "
    "INSERT INTO audit_logs (operation_type, certificate_id, operator_identity, request_id, "
    "details, created_at) SELECT $8, certificate_id, $9, $10, $11, $12 FROM changed";

// The refresh write: the same columns, but only while the row is still active, so a refresh
// that read the certificate before a revocation was stored cannot undo that revocation.
constexpr std::string_view kRefreshCertificate =
    "WITH changed AS (UPDATE certificates SET status = $1, issued_at = $2, valid_until = $3, "
    "issuer_signature = $4, reason_code = $5, updated_at = $6 "
    "WHERE certificate_id = $7 AND status = 'active' RETURNING certificate_id) "
    "INSERT INTO audit_logs (operation_type, certificate_id, operator_identity, request_id, "
    "details, created_at) SELECT $8, certificate_id, $9, $10, $11, $12 FROM changed";

constexpr std::string_view kInsertAuditLog =
    "INSERT INTO audit_logs (operation_type, certificate_id, operator_identity, request_id, "
    "details, created_at) VALUES ($1, $2, $3, $4, $5, $6)";

constexpr std::string_view kSelectContainerMediaBytes =
    "SELECT container_media_bytes FROM certificates WHERE certificate_id = $1";

constexpr std::string_view kUpdateContainerMediaBytes =
    "UPDATE certificates SET container_media_bytes = $1 WHERE certificate_id = $2";

Result<Certificate> ScanCertificate(const pg::Row& row) {
  Certificate c;
  ORVA_ASSIGN_OR_RETURN(c.certificate_id, row.Text(0));
  ORVA_ASSIGN_OR_RETURN(c.issuer, row.Text(1));
  ORVA_ASSIGN_OR_RETURN(c.status, row.Text(2));
  ORVA_ASSIGN_OR_RETURN(c.issued_at, ReadTime(row, 3));
  ORVA_ASSIGN_OR_RETURN(c.valid_until, ReadTime(row, 4));
  ORVA_ASSIGN_OR_RETURN(c.issuer_signature, row.Text(5));
  ORVA_ASSIGN_OR_RETURN(c.manifest_signature, row.Text(6));
  ORVA_ASSIGN_OR_RETURN(c.creator_public_key, row.Text(7));
  c.reason_code = row.OptionalText(8);
  ORVA_ASSIGN_OR_RETURN(c.created_at, ReadTime(row, 9));
  ORVA_ASSIGN_OR_RETURN(c.updated_at, ReadTime(row, 10));
  return c;
}

// "$1,$2,...,$n".
std::string Placeholders(size_t n) {
  std::string out;
  out.reserve(n * 5);
  for (size_t i = 1; i <= n; ++i) {
    if (i > 1) out += ',';
    fmt::format_to(std::back_inserter(out), "${}", i);
  }
  return out;
}

// The parameters of the update of the six changeable columns with its audit record.
std::vector<pg::Param> UpdateParams(const Certificate& c, const AuditLog& a) {
  return {c.status,
          TimeParam(c.issued_at),
          TimeParam(c.valid_until),
          c.issuer_signature,
          c.reason_code,
          TimeParam(c.updated_at),
          c.certificate_id,
          a.operation_type,
          a.operator_identity,
          a.request_id,
          a.details,
          TimeParam(a.created_at)};
}

// The update's outcome: no row changed (and so no record inserted) is ErrCertificateNotFound.
Status UpdateOutcome(const Result<pg::Rows>& rows) {
  if (!rows.ok()) return rows.error().Wrap("failed to update certificate");
  if (rows->RowsAffected() == 0) return ErrCertificateNotFound;
  return errors::Ok();
}

Status RunUpdate(pg::Pool& db, std::string_view sql, const Context& ctx, const Certificate& c,
                 const AuditLog& a) {
  return UpdateOutcome(db.Query(sql, UpdateParams(c, a), Options(ctx)));
}

// The certificate a single-certificate read returned.
Result<Certificate> ReadOutcome(const Result<pg::Rows>& rows) {
  if (!rows.ok()) return rows.error().Wrap("failed to retrieve certificate");
  if (rows->empty()) return ErrCertificateNotFound;
  auto cert = ScanCertificate(rows->row(0));
  if (!cert.ok()) return cert.error().Wrap("failed to retrieve certificate");
  return cert;
}

}  // namespace

Result<Certificate> PgCertificateRepository::GetCertificate(const Context& ctx,
                                                            const std::string& certificate_id) {
  return ReadOutcome(db_->Query(kSelectCertificate, {certificate_id}, Options(ctx)));
}

Result<std::vector<Certificate>> PgCertificateRepository::GetCertificates(
    const Context& ctx, const std::vector<std::string>& certificate_ids) {
  std::vector<Certificate> out;
  if (certificate_ids.empty()) return out;

  const std::string sql = fmt::format("SELECT {} FROM certificates WHERE certificate_id IN ({})",
                                      kCertificateColumns, Placeholders(certificate_ids.size()));
  std::vector<pg::Param> params;
  params.reserve(certificate_ids.size());
  for (const auto& id : certificate_ids) params.emplace_back(id);

  // The whole result arrives at once, so there is no cursor to fail part-way ("rows error")
  // and nothing left open on an early return.
  auto rows = db_->Query(sql, params, Options(ctx));
  if (!rows.ok()) return rows.error().Wrap("failed to query certificates");
  out.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    auto cert = ScanCertificate(row);
    if (!cert.ok()) return cert.error().Wrap("failed to scan certificate row");
    out.push_back(std::move(cert).value());
  }
  return out;
}

Result<std::string> PgCertificateRepository::GetContainerMediaBytes(
    const Context& ctx, const std::string& certificate_id) {
  // Binary result format: the bytes arrive as they are, without the hex text form that would
  // double a large container in transit and in memory.
  auto row = db_->QueryRow(kSelectContainerMediaBytes, {certificate_id},
                           Options(ctx, pg::ResultFormat::kBinary));
  if (!row.ok()) {
    if (errors::Is(row.error(), pg::ErrNoRows)) return ErrCertificateNotFound;
    return row.error().Wrap("failed to query container media bytes");
  }
  auto bytes = row->Bytea(0);
  if (!bytes.ok()) return bytes.error().Wrap("failed to query container media bytes");
  if (!bytes->has_value() || (*bytes)->empty()) return ErrCertificateNotFound;
  return std::move(**bytes);
}

Status PgCertificateRepository::SaveAuditLog(const Context& ctx, const AuditLog& log) {
  auto res = db_->Exec(kInsertAuditLog,
                       {log.operation_type, log.certificate_id, log.operator_identity,
                        log.request_id, log.details, TimeParam(log.created_at)},
                       Options(ctx));
  if (!res.ok()) return res.error().Wrap("failed to save audit log");
  return errors::Ok();
}

Status PgCertificateRepository::SaveCertificate(const Context& ctx, const Certificate& c,
                                                const AuditLog& a) {
  auto res = db_->Exec(
      kInsertCertificate,
      {c.certificate_id, c.issuer, c.status, TimeParam(c.issued_at), TimeParam(c.valid_until),
       c.issuer_signature, c.manifest_signature, c.creator_public_key, c.reason_code,
       TimeParam(c.created_at), TimeParam(c.updated_at), a.operation_type, a.operator_identity,
       a.request_id, a.details, TimeParam(a.created_at)},
      Options(ctx));
  if (!res.ok()) {
    if (errors::Is(res.error(), pg::ErrUniqueViolation)) {
      return errors::Error::WithCause("failed to save certificate: " + res.error().message(),
                                      ErrCertificateExists);
    }
    return res.error().Wrap("failed to save certificate");
  }
  return errors::Ok();
}

Status PgCertificateRepository::SaveContainerMediaBytes(const Context& ctx,
                                                        const std::string& certificate_id,
                                                        const std::string& bytes) {
  auto affected =
      db_->Exec(kUpdateContainerMediaBytes,
                {pg::Param::Bytes(std::string_view(bytes)), certificate_id}, Options(ctx));
  if (!affected.ok()) return affected.error().Wrap("failed to save container media bytes");
  if (*affected == 0) return ErrCertificateNotFound;
  return errors::Ok();
}

Status PgCertificateRepository::UpdateCertificate(const Context& ctx, const Certificate& cert,
                                                  const AuditLog& audit) {
  return RunUpdate(*db_, kUpdateCertificate, ctx, cert, audit);
}

Status PgCertificateRepository::RefreshCertificate(const Context& ctx, const Certificate& cert,
                                                   const AuditLog& audit) {
  return RunUpdate(*db_, kRefreshCertificate, ctx, cert, audit);
}

pg::AsyncConn* PgCertificateRepository::LoopConn(const Context& ctx) const {
  if (loop_conns_ == nullptr || ctx.event_loop == nullptr) return nullptr;
  return &loop_conns_->For(*ctx.event_loop);
}

void PgCertificateRepository::GetCertificateAsync(const Context& ctx,
                                                  const std::string& certificate_id,
                                                  CertificateCallback done) {
  pg::AsyncConn* conn = LoopConn(ctx);
  if (conn == nullptr) return done(ErrNoLoopConnection.Wrap("failed to retrieve certificate"));
  conn->Run(kSelectCertificate, {certificate_id}, Options(ctx),
            [done = std::move(done)](Result<pg::Rows> rows) { done(ReadOutcome(rows)); });
}

void PgCertificateRepository::UpdateCertificateAsync(const Context& ctx, const Certificate& cert,
                                                     const AuditLog& audit, StatusCallback done) {
  RunUpdateAsync(kUpdateCertificate, ctx, cert, audit, std::move(done));
}

void PgCertificateRepository::RefreshCertificateAsync(const Context& ctx, const Certificate& cert,
                                                      const AuditLog& audit, StatusCallback done) {
  RunUpdateAsync(kRefreshCertificate, ctx, cert, audit, std::move(done));
}

void PgCertificateRepository::RunUpdateAsync(std::string_view sql, const Context& ctx,
                                             const Certificate& cert, const AuditLog& audit,
                                             StatusCallback done) const {
  pg::AsyncConn* conn = LoopConn(ctx);
  if (conn == nullptr) return done(ErrNoLoopConnection.Wrap("failed to update certificate"));
  // The change and its record are one statement, so one pipelined round trip and one implicit
  // transaction on the loop connection, as on the pool.
  conn->Run(sql, UpdateParams(cert, audit), Options(ctx),
            [done = std::move(done)](Result<pg::Rows> rows) { done(UpdateOutcome(rows)); });
}

}  // namespace orva::repository
