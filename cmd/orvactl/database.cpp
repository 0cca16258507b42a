/*
 * Loads .env, then reads DB_CONN_STRING and opens the pool; the order matters because the variable
 * may come only from that file.
 */
#include "cmd/orvactl/database.h"

#include <cstdlib>
#include <iostream>

#include "internal/config/config.h"

namespace orva::cmd::orvactl {

std::shared_ptr<platform::pg::Pool> OpenDatabase(std::string_view who, int* exit_status) {
  int ignored = 0;
  // Callers may pass no exit_status; the local then takes the writes, so no branch has to test the
  // pointer.
  int& status = exit_status != nullptr ? *exit_status : ignored;
  config::LoadDotEnv();
  const char* dsn = std::getenv("DB_CONN_STRING");
  if (dsn == nullptr || *dsn == '\0') {
    std::cerr << "orvactl " << who << ": DB_CONN_STRING is not set (environment or .env)\n";
    status = 2;
    return nullptr;
  }
  auto pool = platform::pg::Pool::Open(dsn, {.max_open = 1, .max_idle = 1});
  if (!pool.ok()) {
    std::cerr << "orvactl " << who << ": " << pool.error().message() << "\n";
    status = 1;
    return nullptr;
  }
  status = 0;
  return *pool;
}

}  // namespace orva::cmd::orvactl
