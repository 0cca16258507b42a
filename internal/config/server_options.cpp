/*
 * Turns the environment's server limits into HTTP server options, converting megabyte settings to
 * bytes and passing the connection limit through the process-wide cap.
 */
#include "internal/config/server_options.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "internal/config/config.h"
#include "internal/platform/process/descriptors.h"

namespace orva::config {

platform::http::ServerOptions ServiceServerOptions(std::string_view program, int pool_connections) {
  using namespace std::chrono_literals;
  platform::http::ServerOptions options;
  options.read_timeout = 10s;
  options.write_timeout = 10s;
  options.idle_timeout = 30s;
  const ServerLimits limits = LoadServerLimits();
  // Widened before the shift so the multiplication by 1048576 happens in 64 bits: 64 gives
  // 67108864.
  options.body_budget_bytes = static_cast<uint64_t>(limits.body_budget_mb) << 20;
  options.client_body_rate_bytes = static_cast<double>(limits.client_body_rate_mb) * (1 << 20);
  // Derived from the rate just set, so it must follow that assignment.
  options.client_body_burst_bytes = 4 * options.client_body_rate_bytes;
  options.io_threads = static_cast<int>(limits.io_threads);
  // The minimum is taken in 64 bits before narrowing, so a huge setting becomes 1073741824 instead
  // of changing value in the int.
  options.max_connections = platform::process::CapConnections(
      program, static_cast<int>(std::min<int64_t>(limits.max_connections, 1 << 30)),
      pool_connections, "configured (HTTP_MAX_CONNECTIONS)");
  return options;
}

}  // namespace orva::config
