/*
 * Creates and drops randomly named databases through an admin connection string, and rewrites such
 * strings to point at the new database. Create runs CREATE DATABASE, then derives the handle's DSN
 * from the admin one by swapping dbname; the destructor sends the DROP through the same admin DSN.
 * Each admin command opens and closes its own pool, so no admin connection is held while a test
 * runs.
 */
#include "internal/platform/pg/test_database.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <random>

#include "internal/platform/pg/pool.h"

namespace orva::platform::pg {
namespace {

using errors::Error;
using errors::Result;

// Inside single quotes libpq reads a backslash as the escape, so it's becomes 'it\'s'. An empty
// value becomes '', which still parses as a value.
std::string Quote(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// The padded hex form uses only lowercase letters, digits and underscores, so the name can go into
// SQL as an unquoted identifier.
std::string RandomName() {
  std::random_device rd;
  std::uniform_int_distribution<uint64_t> dist;
  return fmt::format("orva_test_{:016x}", dist(rd));
}

Result<int64_t> AdminExec(const std::string& admin_dsn, const std::string& sql) {
  ORVA_ASSIGN_OR_RETURN(std::shared_ptr<Pool> pool, Pool::Open(admin_dsn));
  // The result is held in a variable so that the pool is closed on failure as well.
  Result<int64_t> r = pool->Exec(sql);
  pool->Close();
  return r;
}

}  // namespace

Result<std::string> WithConnOption(const std::string& dsn, const std::string& key,
                                   const std::string& value) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    // The message is copied before PQfreemem releases libpq's buffer.
    std::string message = err ? err : "invalid connection string";
    PQfreemem(err);
    return Error::New(message);
  }
  std::string out;
  bool replaced = false;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    const bool is_key = key == o->keyword;
    // libpq lists every option it knows, with a null value for those not set; these are dropped,
    // except the one being replaced.
    if (o->val == nullptr && !is_key) continue;
    if (!out.empty()) out.push_back(' ');
    out += fmt::format("{}={}", o->keyword, Quote(is_key ? value : o->val));
    replaced = replaced || is_key;
  }
  PQconninfoFree(opts);
  if (!replaced) out += fmt::format(" {}={}", key, Quote(value));
  return out;
}

bool TestDatabase::Available() {
  const char* dsn = std::getenv(kDsnVariable);
  return dsn != nullptr && *dsn != '\0';
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::Create() {
  if (!Available()) return Error::New(fmt::format("{} is not set", kDsnVariable));
  std::string admin_dsn = std::getenv(kDsnVariable);
  std::string name = RandomName();
  ORVA_RETURN_IF_ERROR(AdminExec(admin_dsn, fmt::format("CREATE DATABASE {}", name)));
  ORVA_ASSIGN_OR_RETURN(std::string dsn, WithConnOption(admin_dsn, "dbname", name));
  return std::unique_ptr<TestDatabase>(new TestDatabase(admin_dsn, name, dsn));
}

TestDatabase::~TestDatabase() {
  (void)AdminExec(admin_dsn_, fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_));
}

}  // namespace orva::platform::pg
