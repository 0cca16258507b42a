// The database of orvactl's operator commands: DB_CONN_STRING from the environment, topped up
// from ./.env as the servers do, opened as a pool of one connection.
#pragma once

#include <memory>
#include <string_view>

#include "internal/platform/pg/pool.h"

namespace orva::cmd::orvactl {

// The pool, or null after printing "orvactl <who>: <why>" to standard error; `*exit_status` then
// says why: 2 when DB_CONN_STRING is not set, 1 when it cannot be opened.
[[nodiscard]] std::shared_ptr<platform::pg::Pool> OpenDatabase(std::string_view who,
                                                               int* exit_status = nullptr);

}  // namespace orva::cmd::orvactl
