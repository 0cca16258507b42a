#include "internal/repository/usage_init_db.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/repository/migration_lock.h"

namespace orva::repository {
namespace {

using platform::errors::Error;
using platform::errors::Result;

// The whole file; the error reads like "open <path>: No such file or directory".
Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error::New(fmt::format("read {}: {}", path, std::strerror(errno)));
  return text.str();
}

}  // namespace

platform::errors::Status InitUsageDB(platform::pg::Pool& db) {
  Result<std::string> script = ReadWholeFile(kUsageMigrationFile);
  if (!script.ok()) script = ReadWholeFile(std::string("../") + kUsageMigrationFile);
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
