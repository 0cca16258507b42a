// InitDB: opens the shared PostgreSQL database of the registry and the usage service, proves it
// answers, and brings its schema up to date by running the migration scripts from disk.
//
// The returned pool is owned jointly by its holders (std::shared_ptr); the entry point that
// called InitDB closes it at shutdown. The pool is safe for concurrent use by all request
// threads. InitDB and RunMigrations run on the starting thread, before any port is opened.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/pg/pool.h"

namespace orva::repository {

// The migration scripts, in the order they run. Every start runs all of them again (there is no
// table of applied migrations), so each script must succeed where it has already run.
inline constexpr std::array<std::string_view, 9> kMigrationFiles = {
    "migrations/001_init.sql",
    "migrations/002_usage_stats.sql",
    "migrations/003_registry_identity.sql",
    "migrations/003_sprint15_ecosystem_api.sql",
    "migrations/004_ownership.sql",
    "migrations/005_licensing.sql",
    "migrations/006_audit_merkle_log.sql",
    "migrations/007_audit_merkle_cursor.sql",
    "migrations/008_audit_merkle_chunks.sql",
};

// Default pool limits: at most 25 open and 5 idle connections, none used longer than 5 minutes
// after it was opened (the settings DB_MAX_OPEN_CONNS, DB_MAX_IDLE_CONNS and
// DB_CONN_MAX_LIFETIME change them); the connection test must answer within 5 seconds.
inline constexpr int kMaxOpenConns = 25;
inline constexpr int kMaxIdleConns = 5;
inline constexpr std::chrono::minutes kConnMaxLifetime{5};
inline constexpr std::chrono::seconds kPingTimeout{5};

// The pool's limits; the defaults are the constants above.
struct PoolLimits {
  int max_open_conns = kMaxOpenConns;
  int max_idle_conns = kMaxIdleConns;
  std::chrono::seconds conn_max_lifetime = kConnMaxLifetime;  // zero: no limit
};

// The limits the configuration asks for.
inline PoolLimits PoolLimitsOf(const config::Config& cfg) {
  return PoolLimits{.max_open_conns = static_cast<int>(cfg.db_max_open_conns),
                    .max_idle_conns = static_cast<int>(cfg.db_max_idle_conns),
                    .conn_max_lifetime = cfg.db_conn_max_lifetime};
}

// Opens the pool for `database_url` (a libpq connection string, passed unchanged), pings it and
// runs the migrations. Errors: "failed to open database connection: ...", "failed to ping
// database: ...", "failed to run migrations: ...". On error the pool has been closed.
[[nodiscard]] platform::errors::Result<std::shared_ptr<platform::pg::Pool>> InitDB(
    const std::string& database_url, const PoolLimits& limits = {});

// Runs every script of kMigrationFiles in order. Each is read from the first readable of: the
// path relative to the working directory, the path under "../", the bare file name in the
// working directory. Stops at the first script that cannot be read or that the server rejects;
// earlier scripts stay applied. Logs "[INFO] Database migrations executed successfully" at the
// end. Used by InitDB (and by tests).
[[nodiscard]] platform::errors::Status RunMigrations(platform::pg::Pool& db);

}  // namespace orva::repository
