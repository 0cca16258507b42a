/*
 * Runs a small HTTP listener that serves metrics, liveness and readiness beside a program's main
 * one. StartOpsServerFromEnv reads the setting, lets OpsListenAddress complete it, and constructs
 * the server only when an address results. The constructor registers the routes before it hands
 * the router to the background server.
 */
#include "internal/platform/metrics/ops_server.h"

#include <cstdlib>

#include "internal/platform/log/log.h"

namespace orva::platform::metrics {

std::optional<std::string> OpsListenAddress(std::string_view value) {
  if (value.empty()) return std::nullopt;
  if (value.front() == ':') return "127.0.0.1" + std::string(value);
  if (value.find(':') == std::string_view::npos) return "127.0.0.1:" + std::string(value);
  return std::string(value);
}

OpsServer::OpsServer(std::string_view address, ReadinessCheck ready, Registry& registry) {
  // Given to /healthz alone, whose handler just sets fixed text. The other two routes run metric
  // callbacks or the readiness check, which may take time.
  const http::RouteOptions inline_route{.non_blocking = true};
  router_
      .Handle("GET /metrics",
              [&registry](http::Request&, http::Response& resp) {
                resp.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
                resp.set_body(registry.Render());
              })
      .Handle(
          "GET /healthz",
          [](http::Request&, http::Response& resp) {
            resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
            resp.set_body("ok\n");
          },
          {}, inline_route)
      .Handle("GET /readyz", [ready = std::move(ready)](http::Request&, http::Response& resp) {
        resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
        // Calling an empty std::function would throw, so a missing check is replaced by a default
        // Status.
        const errors::Status st = ready ? ready() : errors::Status();
        if (st.ok()) {
          resp.set_body("ok\n");
        } else {
          resp.set_status(503);
          resp.set_body("not ready: " + st.error().message() + "\n");
        }
      });
  http::ServerOptions options;
  options.read_timeout = std::chrono::seconds(10);
  options.write_timeout = std::chrono::seconds(10);
  options.idle_timeout = std::chrono::seconds(30);
  // Operators and a scraper: a few connections, inside the programs' descriptor reserve
  // (process/descriptors.h).
  options.max_connections = 16;
  // router_ is declared before server_, so it is destroyed after it.
  server_ = std::make_unique<http::BackgroundServer>(address, options, router_,
                                                     "[FATAL] Metrics listener error: ");
}

OpsServer::~OpsServer() = default;

errors::Status OpsServer::Shutdown(std::chrono::milliseconds deadline) {
  return server_->Shutdown(deadline);
}

std::unique_ptr<OpsServer> StartOpsServerFromEnv(std::string_view program, ReadinessCheck ready) {
  const char* value = std::getenv(std::string(kMetricsAddrVariable).c_str());
  // getenv returns null for an unset variable, and a string_view must not be built from null;
  // unset and empty therefore both end in a null server.
  const auto address = OpsListenAddress(value == nullptr ? "" : value);
  if (!address) return nullptr;
  log::Printf("[INFO] {} metrics listening on http://{}/metrics", program, *address);
  return std::make_unique<OpsServer>(*address, std::move(ready));
}

}  // namespace orva::platform::metrics
