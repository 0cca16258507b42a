// MigratedDatabase: a throw-away database with the schema in place, for store tests.
//
// Create() makes a database on the server named by ORVA_TEST_PG_DSN (pg::TestDatabase), opens a
// pool on it and runs the migration scripts from the source tree (ORVA_SOURCE_DIR). Tests call
// UnavailableReason() first and skip with it when it is not empty. The database is dropped when
// the MigratedDatabase is destroyed; close the pool first (Close() does).
#pragma once

#include <memory>
#include <string>

#include "internal/platform/errors/result.h"
#include "internal/platform/pg/pool.h"
#include "internal/platform/pg/test_database.h"

namespace orva::repository {

struct MigratedDatabase {
  std::unique_ptr<platform::pg::TestDatabase> db;
  std::shared_ptr<platform::pg::Pool> pool;

  [[nodiscard]] static std::string UnavailableReason();
  [[nodiscard]] static platform::errors::Result<MigratedDatabase> Create();
  void Close() {
    if (pool) pool->Close();
  }
};

}  // namespace orva::repository
