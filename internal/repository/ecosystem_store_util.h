// Helpers shared by the ecosystem API's stores (tokens, grants, organizations, publisher keys):
// the request context as statement options (query_options.h) and the instant conversions of
// db_time.h.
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
#include "internal/repository/query_options.h"

namespace orva::repository::ecosystem_internal {

using repository::FromTimestamp;
using repository::OptionalTimeParam;
using repository::Options;
using repository::ReadOptionalTime;
using repository::ReadTime;
using repository::TimeParam;

}  // namespace orva::repository::ecosystem_internal
