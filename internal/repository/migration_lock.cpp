#include "internal/repository/migration_lock.h"

namespace orva::repository {

namespace pg = platform::pg;
using platform::errors::Status;

Status WithMigrationLock(pg::Pool& db, const std::function<Status(pg::Conn&)>& migrate) {
  auto conn = db.Acquire();
  if (!conn.ok()) return conn.error().Wrap("acquire migration lock");
  if (auto locked = conn->Exec("SELECT pg_advisory_lock($1::bigint)", {kMigrationLockKey});
      !locked.ok()) {
    return locked.error().Wrap("acquire migration lock");
  }
  Status done = migrate(*conn);
  // On failure the connection may be unusable; the lock then ends with its session.
  (void)conn->Exec("SELECT pg_advisory_unlock($1::bigint)", {kMigrationLockKey});
  return done;
}

}  // namespace orva::repository
