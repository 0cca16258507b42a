// The registry: settings -> database -> certificate service -> server -> serve until SIGINT or
// SIGTERM -> drain for at most 10 seconds.

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/config/config.h"
#include "internal/handler/server.h"
#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"
#include "internal/repository/init_db.h"
#include "internal/repository/pg_certificate_repository.h"
#include "internal/service/service.h"

namespace {

namespace http = orva::platform::http;
namespace log = orva::platform::log;
using namespace std::chrono_literals;

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return strsignal(sig);
  }
}

}  // namespace

int main() {
  // Block the shutdown signals before any thread starts, so every thread inherits the mask and
  // an early signal waits for sigwait below instead of being lost or killing the process.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  log::Print("[INFO] Starting Orva Registry Service...");

  auto cfg = orva::config::Load();
  if (!cfg.ok()) log::Fatalf("[FATAL] Configuration load failed: {}", cfg.error().message());

  auto pool = orva::repository::InitDB(cfg->DBURL);
  if (!pool.ok()) log::Fatalf("[FATAL] Database initialization failed: {}", pool.error().message());

  auto store = orva::repository::New(*pool);
  auto service = orva::service::New(*cfg, store);
  auto server = orva::handler::NewServer(*cfg, service);
  const http::Router router = server->SetupRouter();

  std::string address = cfg->Port;
  if (!address.empty() && address.front() == ':') address = "127.0.0.1" + address;
  log::Printf("[INFO] Server is listening on http://{}", address);

  http::ServerOptions options;
  options.read_timeout = 10s;
  options.write_timeout = 10s;
  options.idle_timeout = 30s;
  auto host_port = http::ParseListenAddress(address);
  if (!host_port.ok()) log::Fatalf("[FATAL] Server HTTP error: {}", host_port.error().message());
  options.host = host_port->first;
  options.port = host_port->second;

  http::Server http_server(options, router);
  if (auto s = http_server.Listen(); !s.ok()) {
    log::Fatalf("[FATAL] Server HTTP error: {}", s.error().message());
  }
  std::thread serving([&http_server] {
    auto s = http_server.Serve();
    if (!s.ok() && !orva::platform::errors::Is(s.error(), http::ErrServerClosed)) {
      log::Fatalf("[FATAL] Server HTTP error: {}", s.error().message());
    }
  });

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  log::Printf("[INFO] Received shutdown signal ({}). Initiating graceful shutdown...",
              SignalName(sig));

  auto stopped = http_server.Shutdown(10s);
  if (!stopped.ok()) {
    log::Printf("[ERROR] Server forced to shutdown: {}", stopped.error().message());
    // Handlers still running keep their threads and may still use the pool; end the process
    // here instead of waiting for them.
    std::_Exit(0);
  }
  log::Print("[INFO] Server stopped gracefully");
  serving.join();
  (*pool)->Close();
  return 0;
}
