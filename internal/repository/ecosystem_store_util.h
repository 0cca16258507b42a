// Helpers shared by the ecosystem API's stores (tokens, grants, organizations, publisher keys):
// the request context as statement options, and the instant conversions of db_time.h.
// Internal to internal/repository.
#pragma once

#include <optional>

#include "internal/platform/errors/result.h"
#include "internal/platform/pg/queryer.h"
#include "internal/platform/pg/rows.h"
#include "internal/platform/timefmt/rfc3339.h"
#include "internal/platform/timefmt/time.h"
#include "internal/repository/certificate_repository.h"
#include "internal/repository/db_time.h"

namespace orva::repository::ecosystem_internal {

inline platform::pg::QueryOptions Options(const Context& ctx) {
  return platform::pg::QueryOptions{.deadline = ctx.deadline};
}

using repository::FromTimestamp;
using repository::OptionalTimeParam;
using repository::ReadOptionalTime;
using repository::ReadTime;
using repository::TimeParam;

}  // namespace orva::repository::ecosystem_internal
