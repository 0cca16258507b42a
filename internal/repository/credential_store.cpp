/*
 * Reads both parts on one pooled connection and keeps two kinds of failure apart: one that stops
 * the whole exchange fills both parts, while a statement's own failure goes through that
 * statement's reader.
 */
#include "internal/repository/credential_store.h"

#include <array>
#include <span>

#include "internal/repository/credential_statements.h"
#include "internal/repository/query_options.h"

namespace orva::repository {

namespace errors = platform::errors;
namespace pg = platform::pg;

OrganizationStanding PgCredentialStore::GetOrganizationStanding(
    const platform::context::Context& ctx, const std::string& subject_id, bool with_grants) {
  // Nothing was read: both parts answer the same failure.
  const auto unread = [](const errors::Error& err) {
    const errors::Error failed = err.Wrap("failed to read organization standing");
    return OrganizationStanding{.status = failed, .grants = failed};
  };
  const std::array<pg::Param, 1> subject{subject_id};
  const std::array<pg::Statement, 2> statements{{
      {ecosystem_internal::kSelectOrganizationStatus, subject},
      {ecosystem_internal::kSelectActiveGrants, subject},
  }};
  const pg::QueryOptions opts = Options(ctx);
  auto conn = db_->Acquire(opts.deadline);
  if (!conn.ok()) return unread(conn.error());
  // Without grants the span covers one statement, so results holds a single entry and index 1 must
  // not be read.
  auto results =
      conn->Pipeline(std::span(statements.data(), with_grants ? statements.size() : 1), opts);
  if (!results.ok()) return unread(results.error());
  // Only status is set here; grants keeps its default, a successful empty list, unless it was
  // asked for.
  OrganizationStanding standing{
      .status = ecosystem_internal::ReadOrganizationStatus(std::move((*results)[0]))};
  if (with_grants) {
    standing.grants = ecosystem_internal::ReadActiveGrants(std::move((*results)[1]));
  }
  return standing;
}

}  // namespace orva::repository
