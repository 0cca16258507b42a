/*
 * Runs the usage table's migration script under the migration lock, reading the file before the
 * lock is taken so that an unreadable one fails without touching the database.
 */
#include "internal/repository/usage_init_db.h"

#include <string>

#include "internal/platform/file/file.h"
#include "internal/repository/migration_lock.h"

namespace orva::repository {

using platform::errors::Result;

platform::errors::Status InitUsageDB(platform::pg::Pool& db) {
  Result<std::string> script = platform::file::ReadFile(kUsageMigrationFile);
  // Covers a start from a directory one level below the one holding migrations/.
  if (!script.ok()) script = platform::file::ReadFile(std::string("../") + kUsageMigrationFile);
  if (!script.ok()) return script.error().Wrap("usage DB migration file unreadable");
  // The registry migrates the same database; programs starting together take turns.
  return WithMigrationLock(db, [&](platform::pg::Conn& conn) -> platform::errors::Status {
    if (auto done = conn.ExecScript(*script); !done.ok()) {
      return done.error().Wrap("failed executing usage DB migration");
    }
    return platform::errors::Ok();
  });
}

}  // namespace orva::repository
