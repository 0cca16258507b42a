// dist: the release distribution service. Settles its settings, loads the release manifest,
// registers the routes and serves on the IPv4 loopback address until the process is ended.
// No signal handling: an interrupt or termination ends it with the default action.

#include <cstdio>
#include <string>
#include <vector>

#include "internal/dist/handler.h"
#include "internal/dist/service.h"
#include "internal/dist/settings.h"
#include "internal/platform/http/router.h"
#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"
#include "internal/platform/metrics/http_metrics.h"
#include "internal/platform/metrics/ops_server.h"
#include "internal/platform/process/allocator.h"
#include "internal/platform/process/descriptors.h"

namespace orva::cmd::dist {
namespace {

namespace http = platform::http;
namespace log = platform::log;
using namespace orva::dist;  // NOLINT: the program's own library

int Run(int argc, char** argv) {
  const Settings defaults = DefaultSettings();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const CommandLine cmd = ParseCommandLine(argc > 0 ? argv[0] : "dist", args, defaults);
  if (cmd.outcome != CommandLine::Outcome::kRun) {
    std::fputs(cmd.message.c_str(), stderr);
    return cmd.exit_status;
  }
  const Settings& settings = cmd.settings;

  log::Print("[Orva Distribution Backend] Initializing orva-dist service...");
  log::Printf("[Orva Distribution Backend] Storage Path: {}", settings.storage_dir);

  std::shared_ptr<Service> service = Service::NewService(settings.storage_dir);
  std::shared_ptr<Handler> handler = Handler::NewHandler(service);
  http::Router router;
  router.Use(platform::metrics::RequestMetrics());
  handler->RegisterRoutes(router);
  // Nothing to wait for: ready as soon as it serves.
  auto ops = platform::metrics::StartOpsServerFromEnv("[Orva Distribution Backend]",
                                                      platform::metrics::ReadinessCheck());

  const std::string addr = "127.0.0.1:" + settings.port;
  log::Printf("[Orva Distribution Backend] HTTP server listening on http://{}", addr);
  log::Print("[Orva Distribution Backend] Routes exposed:");
  log::Printf("  - GET http://{}/", addr);
  log::Printf("  - GET http://{}/api/latest", addr);
  log::Printf("  - GET http://{}/download/windows/latest", addr);
  log::Printf("  - GET http://{}/download/macos/latest", addr);
  log::Printf("  - GET http://{}/download/linux/latest", addr);

  auto host_port = http::ParseListenAddress(addr);
  if (!host_port.ok()) {
    log::Fatalf("[Orva Distribution Backend] Fatal server failure: listen tcp: {}",
                host_port.error().message());
  }
  http::ServerOptions options;
  options.host = host_port->first;
  options.port = host_port->second;
  options.read_timeout = std::chrono::seconds(10);
  options.write_timeout = std::chrono::seconds(10);
  options.idle_timeout = std::chrono::milliseconds(0);  // idle connections wait the read time-out
  // No database: only the reserve for files and listeners.
  options.max_connections =
      platform::process::CapConnections("Distribution service", options.max_connections, 0);
  http::Server server(options, router);
  platform::errors::Status st = server.ListenAndServe();
  log::Fatalf("[Orva Distribution Backend] Fatal server failure: {}", st.error().message());
}

}  // namespace
}  // namespace orva::cmd::dist

int main(int argc, char** argv) {
  // Large buffers in mappings of their own, returned when freed (allocator.h).
  orva::platform::process::TuneAllocator();
  // Every descriptor the hard limit allows; the connection cap below keeps within it.
  orva::platform::process::RaiseDescriptorLimit();
  return orva::cmd::dist::Run(argc, argv);
}
