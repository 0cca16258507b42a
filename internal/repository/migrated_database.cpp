/*
 * Builds a scratch database for a test in three steps, each needing the one before: create it,
 * open a pool on its DSN, then run the migrations with the working directory switched to the
 * source tree for that one call.
 */
#include "internal/repository/migrated_database.h"

#include <cstdlib>
#include <filesystem>

#include "internal/repository/init_db.h"

namespace orva::repository {

namespace fs = std::filesystem;
namespace pg = platform::pg;

std::string MigratedDatabase::UnavailableReason() {
  if (!pg::TestDatabase::Available()) return "ORVA_TEST_PG_DSN not set";
  const char* source = std::getenv("ORVA_SOURCE_DIR");
  if (source == nullptr || *source == '\0') return "ORVA_SOURCE_DIR not set";
  return "";
}

platform::errors::Result<MigratedDatabase> MigratedDatabase::Create() {
  MigratedDatabase m;
  ORVA_ASSIGN_OR_RETURN(m.db, pg::TestDatabase::Create());
  ORVA_ASSIGN_OR_RETURN(m.pool, pg::Pool::Open(m.db->dsn()));
  // The scripts are found relative to the working directory, as at a program's start.
  const fs::path old = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the result is
  // examined, whether or not the migrations succeeded.
  fs::current_path(std::getenv("ORVA_SOURCE_DIR"));
  auto migrated = RunMigrations(*m.pool);
  fs::current_path(old);
  if (!migrated.ok()) {
    m.Close();
    return migrated.error();
  }
  return m;
}

}  // namespace orva::repository
