// dist: the release distribution service. Settles its settings, loads the release manifest,
// registers the routes and serves on the IPv4 loopback address; SIGHUP reloads the manifest,
// SIGINT or SIGTERM drains for at most 10 seconds.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/dist/handler.h"
#include "internal/dist/service.h"
#include "internal/dist/settings.h"
#include "internal/platform/buildinfo/build_info.h"
#include "internal/platform/http/router.h"
#include "internal/platform/http/serve_until_signal.h"
#include "internal/platform/log/log.h"
#include "internal/platform/metrics/build_info.h"
#include "internal/platform/metrics/http_metrics.h"
#include "internal/platform/metrics/ops_server.h"
#include "internal/platform/process/allocator.h"
#include "internal/platform/process/descriptors.h"
#include "internal/platform/process/shutdown_signals.h"

namespace orva::cmd::dist {
namespace {

namespace http = platform::http;
namespace log = platform::log;
using namespace orva::dist;  // NOLINT: the program's own library
using namespace std::chrono_literals;

int Run(int argc, char** argv, const platform::process::ShutdownSignals& signals) {
  const Settings defaults = DefaultSettings();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const CommandLine cmd = ParseCommandLine(argc > 0 ? argv[0] : "dist", args, defaults);
  switch (cmd.outcome) {
    case CommandLine::Outcome::kRun:
      break;
    case CommandLine::Outcome::kVersion:
      std::puts(platform::buildinfo::VersionLine("dist").c_str());
      return 0;
    case CommandLine::Outcome::kHelp:
      std::fputs(cmd.message.c_str(), stdout);
      return 0;
    case CommandLine::Outcome::kError:
      std::fputs(cmd.message.c_str(), stderr);
      return cmd.exit_status;
  }
  const Settings& settings = cmd.settings;

  log::Print("[INFO] Initializing orva-dist service...");
  log::Printf("[INFO] Storage Path: {}", settings.storage_dir);

  std::shared_ptr<Service> service = std::make_shared<Service>(settings.storage_dir);
  std::shared_ptr<Handler> handler = std::make_shared<Handler>(service);
  http::Router router;
  router.Use(platform::metrics::RequestMetrics());
  handler->RegisterRoutes(router);
  // A new release.json is taken up on SIGHUP; until one has loaded the service is not ready
  // (its catalogue and download routes answer "release manifest unavailable").
  signals.OnHangup([service] {
    log::Printf("[INFO] Received hangup signal; reloading the release manifest from {}",
                service->storage_path());
    service->ReloadManifestOrKeep();
  });
  platform::metrics::RegisterBuildInfo(platform::metrics::Default(), "dist");
  auto ops = platform::metrics::StartOpsServerFromEnv("Distribution service",
                                                      [service]() -> platform::errors::Status {
                                                        if (service->LoadedVersion())
                                                          return platform::errors::Ok();
                                                        return ErrManifestUnavailable;
                                                      });

  const std::string addr = "127.0.0.1:" + settings.port;
  log::Printf("[INFO] HTTP server listening on http://{}", addr);
  log::Printf(
      "[INFO] Routes exposed: GET http://{0}/, GET http://{0}/api/latest, GET "
      "http://{0}/download/windows/latest, GET http://{0}/download/macos/latest, GET "
      "http://{0}/download/linux/latest",
      addr);

  http::ServerOptions options;
  options.read_timeout = 10s;
  options.write_timeout = 10s;
  options.idle_timeout = 0ms;  // idle connections wait the read time-out
  options.io_threads = static_cast<int>(config::LoadServerLimits().io_threads);
  // No database: only the reserve for files and listeners.
  options.max_connections = platform::process::CapConnections(
      "Distribution service", options.max_connections, 0, "allowed by its built-in cap");
  http::ServeUntilSignal(
      signals, addr, options, router, "[FATAL] Distribution server failure: ",
      {.received = "[INFO] Received shutdown signal ({}). Shutting down orva-dist...",
       .forced = "[ERROR] orva-dist forced to shutdown: {}",
       .stopped = "[INFO] orva-dist stopped gracefully"},
      10s);
  if (ops) (void)ops->Shutdown(2s);
  return 0;
}

}  // namespace
}  // namespace orva::cmd::dist

int main(int argc, char** argv) {
  // Large buffers in mappings of their own, returned when freed (allocator.h).
  orva::platform::process::TuneAllocator();
  // Every descriptor the hard limit allows; the connection cap below keeps within it.
  orva::platform::process::RaiseDescriptorLimit();
  // Before any thread starts: until the server listens SIGINT or SIGTERM ends the start at
  // once and SIGHUP is ignored; afterwards they drain and reload.
  const orva::platform::process::ShutdownSignals signals(/*hangup=*/true);
  return orva::cmd::dist::Run(argc, argv, signals);
}
