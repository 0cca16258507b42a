// The HTTP server settings the registry and the usage service share: their fixed time-outs
// (10 s to read a request, 10 s to write an answer, 30 s idle between requests) and
// ServerLimits from the environment (body budget, per-client body rate with bursts of four
// times the rate, connections capped by the descriptor limit; see LoadServerLimits and
// process::CapConnections, which logs the cap once).
#pragma once

#include <string_view>

#include "internal/platform/http/server.h"

namespace orva::config {

// `program` names the program in the connection-cap log line; `pool_connections` is its
// database pool (0 without one).
[[nodiscard]] platform::http::ServerOptions ServiceServerOptions(std::string_view program,
                                                                 int pool_connections);

}  // namespace orva::config
