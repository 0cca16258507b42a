/*
 * Stores and reads API scope grants in PostgreSQL through statements that are fixed at compile
 * time, with values passed as parameters. Both SELECTs share one column list, and one scanner
 * turns their rows into grants, so list and scanner must change together. The active-grant
 * statement and its reader sit outside the anonymous namespace, apart from the pool, so the reader
 * can take the rows of a query run elsewhere.
 */
#include "internal/repository/api_grant_repository.h"

#include "internal/platform/pg/errors.h"
#include "internal/repository/credential_statements.h"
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

// The order is a contract with ScanGrant, which reads by position: grant_id is column 0 and
// created_at column 6. It is a macro so that the literals around it join into one string.
#define ORVA_GRANT_COLUMNS \
  "grant_id, grantee_subject_id, scope, status, issued_at, expires_at, created_at"

// The grant's created_at is not among the values, so whatever the caller set there is ignored on
// save.
constexpr std::string_view kInsertGrant =
    "INSERT INTO api_scope_grants (grant_id, grantee_subject_id, scope, status, issued_at, "
    "expires_at) VALUES ($1, $2, $3, $4, $5, $6)";
// The status is not tested, so revoking a grant again matches its row and replaces revoked_at with
// the later time.
constexpr std::string_view kRevokeGrant =
    "UPDATE api_scope_grants SET status = 'REVOKED', revoked_at = $2 WHERE grant_id = $1";
// An empty $1 makes the first condition true for every row, which lists all organizations;
// grant_id settles ties in issued_at.
constexpr std::string_view kSelectGrants =
    "SELECT " ORVA_GRANT_COLUMNS
    " FROM api_scope_grants "
    "WHERE $1 = '' OR grantee_subject_id = $1 ORDER BY grantee_subject_id, issued_at, grant_id";

errors::Result<model::APIScopeGrant> ScanGrant(const pg::Row& row) {
  model::APIScopeGrant g;
  ORVA_ASSIGN_OR_RETURN(g.grant_id, row.Text(0));
  ORVA_ASSIGN_OR_RETURN(g.grantee_subject_id, row.Text(1));
  ORVA_ASSIGN_OR_RETURN(g.scope, row.Text(2));
  ORVA_ASSIGN_OR_RETURN(g.status, row.Text(3));
  ORVA_ASSIGN_OR_RETURN(g.issued_at, ReadTime(row, 4));
  ORVA_ASSIGN_OR_RETURN(g.expires_at, ReadOptionalTime(row, 5));
  ORVA_ASSIGN_OR_RETURN(g.created_at, ReadTime(row, 6));
  return g;
}

}  // namespace

namespace ecosystem_internal {

// Only the status is tested: a grant still marked ACTIVE whose expires_at has passed is returned
// too.
const std::string_view kSelectActiveGrants =
    "SELECT " ORVA_GRANT_COLUMNS
    " FROM api_scope_grants "
    "WHERE grantee_subject_id = $1 AND status = 'ACTIVE' ORDER BY issued_at, grant_id";

// Takes the query's result unopened, so a failed query and an unreadable row come back under the
// same message.
errors::Result<std::vector<model::APIScopeGrant>> ReadActiveGrants(errors::Result<pg::Rows> rows) {
  if (!rows.ok()) return rows.error().Wrap("failed to read scope grants");
  auto grants = ReadAll(*rows, ScanGrant);
  if (!grants.ok()) return grants.error().Wrap("failed to read scope grants");
  return grants;
}

}  // namespace ecosystem_internal

#undef ORVA_GRANT_COLUMNS

errors::Result<std::vector<model::APIScopeGrant>> PgAPIGrantRepository::GetActiveScopeGrants(
    const Context& ctx, const std::string& subject_id) {
  return ecosystem_internal::ReadActiveGrants(
      db_->Query(ecosystem_internal::kSelectActiveGrants, {subject_id}, Options(ctx)));
}

errors::Status PgAPIGrantRepository::SaveAPIScopeGrant(const Context& ctx,
                                                       const model::APIScopeGrant& grant) {
  // Checked before the insert, so an unknown scope costs no database call.
  if (!model::IsKnownScope(grant.scope)) return ErrUnknownScope;
  return InsertRow(*db_, ctx, kInsertGrant,
                   {grant.grant_id, grant.grantee_subject_id, grant.scope, grant.status,
                    TimeParam(grant.issued_at), OptionalTimeParam(grant.expires_at)},
                   pg::ErrForeignKeyViolation, ErrOrganizationNotFound,
                   "failed to save scope grant");
}

errors::Status PgAPIGrantRepository::RevokeAPIScopeGrant(const Context& ctx,
                                                         const std::string& grant_id,
                                                         const platform::timefmt::Time& at) {
  return ChangeRow(*db_, ctx, kRevokeGrant, {grant_id, TimeParam(at)}, ErrScopeGrantNotFound,
                   "failed to revoke scope grant");
}

errors::Result<std::vector<model::APIScopeGrant>> PgAPIGrantRepository::ListAPIScopeGrants(
    const Context& ctx, const std::string& subject_id) {
  return SelectAll(*db_, ctx, kSelectGrants, {subject_id}, ScanGrant,
                   "failed to list scope grants");
}

}  // namespace orva::repository
