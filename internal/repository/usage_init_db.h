// InitUsageDB: the usage service's own start-up step that makes sure the `usage_stats` table
// exists, by running "migrations/002_usage_stats.sql" once more on the pool from InitDB.
//
// Runs on the starting thread before serving. The script is re-runnable, so running it after
// InitDB (which runs the same file) is harmless.
#pragma once

#include "internal/platform/errors/result.h"
#include "internal/platform/pg/pool.h"

namespace orva::repository {

inline constexpr const char* kUsageMigrationFile = "migrations/002_usage_stats.sql";

// Reads kUsageMigrationFile relative to the working directory, else under "../" (no third
// location, unlike InitDB), and executes its whole text as one script without a deadline.
// Errors: "usage DB migration file unreadable: <second read's error>",
// "failed executing usage DB migration: <cause>".
[[nodiscard]] platform::errors::Status InitUsageDB(platform::pg::Pool& db);

}  // namespace orva::repository
