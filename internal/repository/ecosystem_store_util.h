// Helpers shared by the ecosystem API's stores (tokens, grants, organizations, publisher keys):
// the request context as statement options (query_options.h), the instant conversions of
// db_time.h, and the three statements those stores run alike: an insert that a constraint may
// refuse, a change of the one row a key names, and a select read into records.
// Internal to internal/repository.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/platform/errors/result.h"
#include "internal/platform/pg/errors.h"
#include "internal/platform/pg/queryer.h"
#include "internal/platform/pg/rows.h"
#include "internal/platform/timefmt/rfc3339.h"
#include "internal/platform/timefmt/time.h"
#include "internal/repository/certificate_repository.h"
#include "internal/repository/db_time.h"
#include "internal/repository/query_options.h"

namespace orva::repository::ecosystem_internal {

using repository::FromTimestamp;
using repository::OptionalTimeParam;
using repository::Options;
using repository::ReadOptionalTime;
using repository::ReadTime;
using repository::TimeParam;

// One record from one row of a store's columns.
template <typename Record>
using RowReader = platform::errors::Result<Record> (*)(const platform::pg::Row&);

// Every row as a record; the first row that cannot be read fails the whole with its own error.
template <typename Record>
platform::errors::Result<std::vector<Record>> ReadAll(const platform::pg::Rows& rows,
                                                      RowReader<Record> read) {
  std::vector<Record> out;
  for (const platform::pg::Row& row : rows) {
    ORVA_ASSIGN_OR_RETURN(Record record, read(row));
    out.push_back(std::move(record));
  }
  return out;
}

// The records `sql` selects; the statement's failure wrapped behind `failure`, a row's failure
// as it is.
template <typename Record>
platform::errors::Result<std::vector<Record>> SelectAll(
    platform::pg::Queryer& db, const platform::context::Context& ctx, std::string_view sql,
    std::initializer_list<platform::pg::Param> params, RowReader<Record> read,
    std::string_view failure) {
  auto rows = db.Query(sql, params, Options(ctx));
  if (!rows.ok()) return rows.error().Wrap(failure);
  return ReadAll(*rows, read);
}

// Runs an INSERT. A refusal by the constraint `violation` (pg::ErrUniqueViolation, ...) answers
// `answer`; any other failure is wrapped behind `failure`.
inline platform::errors::Status InsertRow(
    platform::pg::Queryer& db, const platform::context::Context& ctx, std::string_view sql,
    std::initializer_list<platform::pg::Param> params, const platform::errors::Error& violation,
    const platform::errors::Error& answer, std::string_view failure) {
  auto n = db.Exec(sql, params, Options(ctx));
  if (!n.ok()) {
    if (platform::errors::Is(n.error(), violation)) return answer;
    return n.error().Wrap(failure);
  }
  return platform::errors::Ok();
}

// Runs a change of the one row a key names: a key that names none answers `not_found`; a failure
// is wrapped behind `failure`.
inline platform::errors::Status ChangeRow(platform::pg::Queryer& db,
                                          const platform::context::Context& ctx,
                                          std::string_view sql,
                                          std::initializer_list<platform::pg::Param> params,
                                          const platform::errors::Error& not_found,
                                          std::string_view failure) {
  auto n = db.Exec(sql, params, Options(ctx));
  if (!n.ok()) return n.error().Wrap(failure);
  if (*n == 0) return not_found;
  return platform::errors::Ok();
}

}  // namespace orva::repository::ecosystem_internal
