/*
 * Runs the reads and writes of the `organizations` table, one SQL statement per operation. The
 * writes and the listing hand their statement, parameters and error prefix to the shared helpers
 * ChangeRow, InsertRow and SelectAll. The status read instead splits into a statement and a
 * function that interprets its result, both outside the anonymous namespace. Parameters and
 * columns are matched by position, so a statement and the code that fills or scans it must change
 * together.
 */
#include "internal/repository/organization_repository.h"

#include "internal/platform/pg/errors.h"
#include "internal/repository/credential_statements.h"
#include "internal/repository/ecosystem_store_util.h"

namespace orva::repository {

namespace {

using platform::context::Context;

namespace errors = platform::errors;
namespace pg = platform::pg;
using ecosystem_internal::ChangeRow;
using ecosystem_internal::InsertRow;
using ecosystem_internal::SelectAll;

// $1 is the subject although $2 appears first in the text, so this takes the same {subject_id,
// status} order as the insert. Setting the status a row already has still matches it and moves
// updated_at.
constexpr std::string_view kUpdateStatus =
    "UPDATE organizations SET status = $2, updated_at = now() WHERE subject_id = $1";
constexpr std::string_view kInsertOrganization =
    "INSERT INTO organizations (subject_id, status) VALUES ($1, $2)";
constexpr std::string_view kSelectOrganizations =
    "SELECT subject_id, status, created_at, updated_at FROM organizations ORDER BY subject_id";

// Indexes 0 to 3 follow the column order of kSelectOrganizations. The first column that fails to
// read ends the scan with its error, so no half-filled organization is returned.
errors::Result<model::Organization> ScanOrganization(const pg::Row& row) {
  model::Organization org;
  ORVA_ASSIGN_OR_RETURN(org.subject_id, row.Text(0));
  ORVA_ASSIGN_OR_RETURN(org.status, row.Text(1));
  ORVA_ASSIGN_OR_RETURN(org.created_at, ReadTime(row, 2));
  ORVA_ASSIGN_OR_RETURN(org.updated_at, ReadTime(row, 3));
  return org;
}

}  // namespace

namespace ecosystem_internal {

const std::string_view kSelectOrganizationStatus =
    "SELECT status FROM organizations WHERE subject_id = $1";

// Takes the query's result whole, failure included, and must test for that before looking at the
// rows.
errors::Result<std::string> ReadOrganizationStatus(errors::Result<pg::Rows> rows) {
  if (!rows.ok()) return rows.error().Wrap("failed to read organization status");
  if (rows->empty()) return ErrOrganizationNotFound;
  return rows->row(0).Text(0);
}

}  // namespace ecosystem_internal

errors::Result<std::string> PgOrganizationRepository::GetOrganizationStatus(
    const Context& ctx, const std::string& subject_id) {
  return ecosystem_internal::ReadOrganizationStatus(
      db_->Query(ecosystem_internal::kSelectOrganizationStatus, {subject_id}, Options(ctx)));
}

errors::Status PgOrganizationRepository::SetOrganizationStatus(const Context& ctx,
                                                               const std::string& subject_id,
                                                               const std::string& status) {
  return ChangeRow(*db_, ctx, kUpdateStatus, {subject_id, status}, ErrOrganizationNotFound,
                   "failed to set organization status");
}

errors::Status PgOrganizationRepository::CreateOrganization(const Context& ctx,
                                                            const std::string& subject_id,
                                                            const std::string& status) {
  // A duplicate shows up as the insert's own unique violation rather than through an earlier
  // lookup, which would leave a gap for a concurrent creator.
  return InsertRow(*db_, ctx, kInsertOrganization, {subject_id, status}, pg::ErrUniqueViolation,
                   ErrOrganizationExists, "failed to create organization");
}

errors::Result<std::vector<model::Organization>> PgOrganizationRepository::ListOrganizations(
    const Context& ctx) {
  return SelectAll(*db_, ctx, kSelectOrganizations, {}, ScanOrganization,
                   "failed to list organizations");
}

}  // namespace orva::repository
