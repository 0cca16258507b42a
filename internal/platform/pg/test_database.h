// TestDatabase: a throw-away database for tests that need a real PostgreSQL server.
//
// Create() connects to the server named by the environment variable ORVA_TEST_PG_DSN (a libpq
// connection string for a role that may create databases), creates a database with a random
// name and returns a handle whose dsn() points at it. The destructor drops the database, closing
// any connections still open to it. Tests call Available() first and skip when it is false.
//
// Thread-safety: a TestDatabase is owned by one test.
#pragma once

#include <memory>
#include <string>

#include "internal/platform/errors/result.h"

namespace orva::platform::pg {

class TestDatabase {
 public:
  static constexpr const char* kDsnVariable = "ORVA_TEST_PG_DSN";

  // True when ORVA_TEST_PG_DSN is set and not empty.
  [[nodiscard]] static bool Available();
  [[nodiscard]] static errors::Result<std::unique_ptr<TestDatabase>> Create();

  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  // The server's connection string with dbname replaced by this database.
  [[nodiscard]] const std::string& dsn() const { return dsn_; }

 private:
  TestDatabase(std::string admin_dsn, std::string name, std::string dsn)
      : admin_dsn_(std::move(admin_dsn)), name_(std::move(name)), dsn_(std::move(dsn)) {}

  std::string admin_dsn_;
  std::string name_;
  std::string dsn_;
};

// `dsn` (key=value or URI form) with the connection option `key` set to `value`, as a key=value
// string.
[[nodiscard]] errors::Result<std::string> WithConnOption(const std::string& dsn,
                                                         const std::string& key,
                                                         const std::string& value);

}  // namespace orva::platform::pg
