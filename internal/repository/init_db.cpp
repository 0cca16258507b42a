/*
 * Opens the connection pool, checks that the server answers and runs the migration scripts,
 * handing the pool out only when all of that has worked. InitDB drives the sequence; RunMigrations
 * holds the migration lock while it reads and executes one script after another on a single
 * connection. Each step wraps the error of the one below, so the final message reads from the
 * outer step down to the cause.
 */
#include "internal/repository/init_db.h"

#include <fmt/format.h>

#include "internal/platform/file/file.h"
#include "internal/platform/log/log.h"
#include "internal/repository/migration_lock.h"

namespace orva::repository {
namespace {

using platform::errors::Error;
using platform::errors::Result;
using platform::errors::Status;
namespace pg = platform::pg;
namespace log = platform::log;

using platform::file::ReadFile;  // errors read like "open <path>: No such file or directory"

// The script at `path`, from the first of its three locations that can be read.
Result<std::string> ReadMigration(std::string_view path) {
  const std::string listed(path);
  if (Result<std::string> text = ReadFile(listed); text.ok()) return text;
  if (Result<std::string> text = ReadFile("../" + listed); text.ok()) return text;
  // For "migrations/001_init.sql" the last slash is at index 10, which leaves "001_init.sql". A
  // path without a slash is already bare.
  const size_t slash = listed.rfind('/');
  const std::string bare = slash == std::string::npos ? listed : listed.substr(slash + 1);
  // The error kept is that of this last attempt, so it names the bare file, while the wrapper adds
  // the listed path.
  Result<std::string> text = ReadFile(bare);
  if (!text.ok()) {
    return text.error().Wrap(
        fmt::format("required migration file {} cannot be read (fail-closed)", path));
  }
  return text;
}

}  // namespace

Status RunMigrations(pg::Pool& db) {
  // Programs starting at the same moment take turns (migration_lock.h).
  Status migrated = WithMigrationLock(db, [](pg::Conn& conn) -> Status {
    for (std::string_view path : kMigrationFiles) {
      // On failure the macro returns from the lambda, not from RunMigrations; the error comes back
      // as `migrated`.
      ORVA_ASSIGN_OR_RETURN(std::string script, ReadMigration(path));
      // One simple-protocol command without parameters and without a deadline.
      if (Status done = conn.ExecScript(script); !done.ok()) {
        return done.error().Wrap(fmt::format("failed executing migration {}", path));
      }
    }
    return platform::errors::Ok();
  });
  if (!migrated.ok()) return migrated;
  log::Print("[INFO] Database migrations executed successfully");
  return platform::errors::Ok();
}

Result<std::shared_ptr<pg::Pool>> InitDB(const std::string& database_url,
                                         const PoolLimits& limits) {
  Result<std::shared_ptr<pg::Pool>> opened = pg::Pool::Open(database_url);
  if (!opened.ok()) return opened.error().Wrap("failed to open database connection");
  std::shared_ptr<pg::Pool> db = std::move(opened).value();

  db->SetMaxOpenConns(limits.max_open_conns);
  db->SetMaxIdleConns(limits.max_idle_conns);
  db->SetConnMaxLifetime(limits.conn_max_lifetime);

  // Open succeeds even where nothing listens, so this is the first step that notices an
  // unreachable server.
  if (Status ping = db->Ping(std::chrono::steady_clock::now() + kPingTimeout); !ping.ok()) {
    db->Close();
    return ping.error().Wrap("failed to ping database");
  }
  if (Status migrated = RunMigrations(*db); !migrated.ok()) {
    db->Close();
    return migrated.error().Wrap("failed to run migrations");
  }
  return db;
}

}  // namespace orva::repository
