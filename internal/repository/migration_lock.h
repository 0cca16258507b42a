// MigrationLock: runs schema migrations one program at a time.
//
// The registry and the usage service share one database and each brings its schema up to date
// when it starts; two programs started at the same moment would run the same CREATE statements
// at once, and PostgreSQL fails one of them (a duplicate key in its catalogue). Every migration
// therefore runs on one connection holding a session-level advisory lock with a key of its own;
// a second starter waits for the first to finish, then finds its work done. A connection lost
// mid-way releases the lock with it.
//
// Called on the starting thread; the pool is not otherwise used meanwhile.
#pragma once

#include <cstdint>
#include <functional>

#include "internal/platform/errors/result.h"
#include "internal/platform/pg/conn.h"
#include "internal/platform/pg/pool.h"

namespace orva::repository {

// The advisory-lock key of the migrations ("orva" in ASCII).
inline constexpr int64_t kMigrationLockKey = 0x6f727661;

// Acquires a connection, takes the lock, runs `migrate` on that connection and releases the
// lock. Errors: "acquire migration lock: ...", or whatever `migrate` returns.
[[nodiscard]] platform::errors::Status WithMigrationLock(
    platform::pg::Pool& db,
    const std::function<platform::errors::Status(platform::pg::Conn&)>& migrate);

}  // namespace orva::repository
