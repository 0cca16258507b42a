/*
 * Stores bearer tokens in PostgreSQL under their hash and finds, revokes and lists them there.
 * Reads turn rows into model objects through one shared scan function, while writes hand their SQL
 * and the error to report to common helpers. Nothing is cached, so each call goes to the database.
 */
#include "internal/repository/bearer_token_repository.h"

#include "internal/platform/pg/errors.h"
#include "internal/repository/ecosystem_store_util.h"
#include "internal/repository/organization_repository.h"

namespace orva::repository {

namespace {

using platform::context::Context;

namespace errors = platform::errors;
namespace pg = platform::pg;
using ecosystem_internal::ChangeRow;
using ecosystem_internal::InsertRow;
using ecosystem_internal::SelectAll;

// One column list serves both selects, because ScanToken reads by position. It is a macro so that
// it can be joined to the neighbouring string literals at compile time.
#define ORVA_TOKEN_COLUMNS "token_hash, subject_id, status, issued_at, expires_at, created_at"

constexpr std::string_view kSelectToken =
    "SELECT " ORVA_TOKEN_COLUMNS " FROM api_bearer_tokens WHERE token_hash = $1";
// created_at is not inserted: the table's default supplies it, and the value in the token passed
// in is ignored.
constexpr std::string_view kInsertToken =
    "INSERT INTO api_bearer_tokens (token_hash, subject_id, status, issued_at, expires_at) "
    "VALUES ($1, $2, $3, $4, $5)";
// The status is not part of the condition, so revoking again matches the row and replaces
// revoked_at.
constexpr std::string_view kRevokeToken =
    "UPDATE api_bearer_tokens SET status = 'REVOKED', revoked_at = $2 WHERE token_hash = $1";
// token_hash comes last in the ordering to settle ties between tokens issued to one subject at the
// same time.
constexpr std::string_view kSelectTokens =
    "SELECT " ORVA_TOKEN_COLUMNS
    " FROM api_bearer_tokens "
    "WHERE $1 = '' OR subject_id = $1 ORDER BY subject_id, issued_at, token_hash";

#undef ORVA_TOKEN_COLUMNS

errors::Result<model::OpaqueBearerToken> ScanToken(const pg::Row& row) {
  model::OpaqueBearerToken t;
  ORVA_ASSIGN_OR_RETURN(t.token_hash, row.Text(0));
  ORVA_ASSIGN_OR_RETURN(t.subject_id, row.Text(1));
  ORVA_ASSIGN_OR_RETURN(t.status, row.Text(2));
  ORVA_ASSIGN_OR_RETURN(t.issued_at, ReadTime(row, 3));
  // expires_at may be NULL, unlike the two other times, and then stays empty in the model.
  ORVA_ASSIGN_OR_RETURN(t.expires_at, ReadOptionalTime(row, 4));
  ORVA_ASSIGN_OR_RETURN(t.created_at, ReadTime(row, 5));
  return t;
}

}  // namespace

errors::Result<std::optional<model::OpaqueBearerToken>> PgBearerTokenRepository::GetBearerToken(
    const Context& ctx, const std::string& token_hash) {
  auto rows = db_->Query(kSelectToken, {token_hash}, Options(ctx));
  if (!rows.ok()) return rows.error().Wrap("failed to read bearer token");
  // An unknown hash is a successful, empty result. Revoked and expired tokens are returned like
  // others, so the caller must look at status and expires_at.
  if (rows->empty()) return std::optional<model::OpaqueBearerToken>();
  auto token = ScanToken(rows->row(0));
  if (!token.ok()) return token.error().Wrap("failed to read bearer token");
  return std::optional<model::OpaqueBearerToken>(std::move(token).value());
}

errors::Status PgBearerTokenRepository::SaveBearerToken(const Context& ctx,
                                                        const model::OpaqueBearerToken& token) {
  // A foreign key violation is paired with ErrOrganizationNotFound, so callers can tell an unknown
  // subject from other database failures.
  return InsertRow(*db_, ctx, kInsertToken,
                   {token.token_hash, token.subject_id, token.status, TimeParam(token.issued_at),
                    OptionalTimeParam(token.expires_at)},
                   pg::ErrForeignKeyViolation, ErrOrganizationNotFound,
                   "failed to save bearer token");
}

errors::Status PgBearerTokenRepository::RevokeBearerToken(const Context& ctx,
                                                          const std::string& token_hash,
                                                          const platform::timefmt::Time& at) {
  return ChangeRow(*db_, ctx, kRevokeToken, {token_hash, TimeParam(at)}, ErrBearerTokenNotFound,
                   "failed to revoke bearer token");
}

errors::Result<std::vector<model::OpaqueBearerToken>> PgBearerTokenRepository::ListBearerTokens(
    const Context& ctx, const std::string& subject_id) {
  return SelectAll(*db_, ctx, kSelectTokens, {subject_id}, ScanToken,
                   "failed to list bearer tokens");
}

}  // namespace orva::repository
