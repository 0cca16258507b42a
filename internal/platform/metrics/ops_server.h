// OpsServer: a program's second listener, for operators only:
//   GET /metrics  the Registry in the Prometheus text format
//   GET /healthz  200 "ok" while the process serves at all
//   GET /readyz   200 "ok" when the readiness check passes, else 503 "not ready: <why>"
// It is opened only when METRICS_ADDR is set: "host:port", or ":port" / "port" for
// 127.0.0.1:port (loopback unless an address is named). Its requests are not counted in the
// program's HTTP metrics.
//
// Built once by the entry point after the objects the readiness check and the metric callbacks
// use, and shut down before them. Failing to listen is fatal, like the main listener.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/result.h"
#include "internal/platform/http/background_server.h"
#include "internal/platform/http/router.h"
#include "internal/platform/metrics/registry.h"

namespace orva::platform::metrics {

inline constexpr std::string_view kMetricsAddrVariable = "METRICS_ADDR";

// The listen address for a METRICS_ADDR value; nullopt when it is empty.
[[nodiscard]] std::optional<std::string> OpsListenAddress(std::string_view value);

// The readiness check: OK, or an error whose text says what is missing. Must finish quickly
// (it runs with each /readyz request).
using ReadinessCheck = std::function<errors::Status()>;

class OpsServer {
 public:
  OpsServer(std::string_view address, ReadinessCheck ready, Registry& registry = Default());
  ~OpsServer();
  OpsServer(const OpsServer&) = delete;
  OpsServer& operator=(const OpsServer&) = delete;

  [[nodiscard]] errors::Status Shutdown(std::chrono::milliseconds deadline);

 private:
  http::Router router_;
  std::unique_ptr<http::BackgroundServer> server_;
};

// An OpsServer on METRICS_ADDR (logging "[INFO] <program> metrics listening on ..."), or null
// when the variable is unset or empty.
[[nodiscard]] std::unique_ptr<OpsServer> StartOpsServerFromEnv(std::string_view program,
                                                               ReadinessCheck ready);

}  // namespace orva::platform::metrics
