// The usage service: settings -> PostgreSQL store (or the in-memory fallback) -> service ->
// handler -> router -> serve on the loopback interface until SIGINT or SIGTERM -> drain for at
// most 10 seconds.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/config/config.h"
#include "internal/config/server_options.h"
#include "internal/config/service_start.h"
#include "internal/config/usage_verify_key.h"
#include "internal/handler/usage_handler.h"
#include "internal/platform/http/serve_until_signal.h"
#include "internal/platform/log/log.h"
#include "internal/platform/metrics/build_info.h"
#include "internal/platform/metrics/ops_server.h"
#include "internal/platform/metrics/pool_metrics.h"
#include "internal/repository/init_db.h"
#include "internal/repository/usage_init_db.h"
#include "internal/repository/usage_memory_repository.h"
#include "internal/repository/usage_pg_repository.h"
#include "internal/service/usage_service.h"

namespace {

namespace http = orva::platform::http;
namespace log = orva::platform::log;
namespace pg = orva::platform::pg;
namespace repository = orva::repository;
using namespace std::chrono_literals;

// "127.0.0.1" followed by USAGE_SERVICE_PORT (default ":8081"), with a ":" put in front of the
// port when it has none. A value that names a host therefore yields an address that cannot be
// listened on, and the start fails.
std::string ListenAddress() {
  const char* env = std::getenv("USAGE_SERVICE_PORT");
  std::string port = env != nullptr && *env != '\0' ? env : ":8081";
  if (port.front() != ':') port.insert(0, ":");
  return "127.0.0.1" + port;
}

constexpr std::string_view kHelp =
    "usage: usage [--help] [--version]\n"
    "\n"
    "The Orva usage statistics service: an HTTP/JSON server on the loopback interface. It\n"
    "takes no other arguments; its settings come from the environment, and a .env file in the\n"
    "working directory fills the variables that are unset or empty (USAGE_SERVICE_PORT,\n"
    "DB_CONN_STRING, USAGE_VERIFY_PUBLIC_KEY_HEX, METRICS_ADDR, ...; see the operations\n"
    "guide). Without a usable database it keeps its totals in memory. It serves until SIGINT\n"
    "or SIGTERM, then lets the requests in progress finish for at most 10 seconds.\n"
    "\n"
    "  -h, --help   print this text and exit\n"
    "  --version    print the version and exit\n";

// Where the totals are kept: PostgreSQL when its database opens and migrates, else memory.
struct UsageStore {
  std::shared_ptr<pg::Pool> pool;  // set whenever the database opened, even if memory is used
  std::shared_ptr<repository::UsageRepository> store;
  bool in_memory = false;
};

UsageStore OpenUsageStore(const orva::config::Config& cfg) {
  UsageStore u;
  auto opened = repository::InitDB(cfg.db_url, repository::PoolLimitsOf(cfg));
  if (!opened.ok()) {
    log::Printf(
        "[WARN] PostgreSQL database unavailable: {}. Falling back to thread-safe In-Memory "
        "repository.",
        opened.error().message());
    u.store = std::make_shared<repository::InMemoryUsageRepository>();
    u.in_memory = true;
    return u;
  }
  u.pool = *opened;
  if (auto migrated = repository::InitUsageDB(*u.pool); !migrated.ok()) {
    log::Printf(
        "[WARN] Failed to run usage DB migration: {}. Falling back to thread-safe "
        "In-Memory repository.",
        migrated.error().message());
    u.store = std::make_shared<repository::InMemoryUsageRepository>();
    u.in_memory = true;
    return u;
  }
  log::Print("[INFO] PostgreSQL Usage Repository initialized successfully");
  u.store = std::make_shared<repository::PgUsageRepository>(u.pool);
  return u;
}

// The service's metrics, and the operations server (METRICS_ADDR) whose readiness is the
// database's; with the totals in memory the service never reports ready.
std::unique_ptr<orva::platform::metrics::OpsServer> StartMetrics(const UsageStore& u) {
  namespace metrics = orva::platform::metrics;
  metrics::RegisterBuildInfo(metrics::Default(), "usage");
  const bool in_memory = u.in_memory;
  metrics::Default().SetGauge("orva_usage_memory_fallback",
                              "1 when usage totals are kept in memory instead of PostgreSQL.",
                              [in_memory] { return in_memory ? 1.0 : 0.0; });
  metrics::ReadinessCheck ready = [] {
    return orva::platform::errors::Status(
        orva::platform::errors::Error::New("usage totals are kept in memory (no database)"));
  };
  if (!in_memory) {
    metrics::RegisterPoolMetrics(metrics::Default(), u.pool);
    ready = metrics::PoolReadiness(u.pool, std::chrono::seconds(2));
  }
  return metrics::StartOpsServerFromEnv("Usage Service", std::move(ready));
}

}  // namespace

int main(int argc, char** argv) {
  // A second signal during the drain is not acted on.
  const orva::config::ServiceStart start("usage", "Orva Usage Service", argc, argv, kHelp);
  const auto cfg = start.LoadSettings();
  // Read after the settings, whose .env merge may have supplied it.
  const auto pub_keys = start.Setting(orva::config::LoadUsageVerifyKeys());
  if (pub_keys.empty()) {
    log::Printf(
        "[WARN] {} is not set! Every usage record will fail signature verification until a "
        "verification key is configured.",
        orva::config::kUsageVerifyKeyVariable);
  }

  const UsageStore usage_store = OpenUsageStore(cfg);
  const std::shared_ptr<pg::Pool>& pool = usage_store.pool;

  auto service = std::make_shared<orva::service::RepositoryUsageService>(usage_store.store);
  auto handler = std::make_unique<orva::handler::UsageHandler>(service, pub_keys);
  const http::Router router = orva::handler::SetupUsageRouter(*handler);

  auto ops = StartMetrics(usage_store);

  const std::string address = ListenAddress();
  log::Printf("[INFO] Orva Usage Service listening on http://{}", address);

  const http::ServerOptions options = orva::config::ServiceServerOptions(
      "Usage Service", pool ? static_cast<int>(cfg.db_max_open_conns) : 0);
  // Requests still running at the deadline keep their threads and may still use the pool;
  // waiting for them is what the deadline ruled out, so the pool is closed and the process
  // ends there.
  http::ServeUntilSignal(
      start.signals(), address, options, router, "[FATAL] Usage Service HTTP error: ",
      {.received = "[INFO] Received shutdown signal ({}). Shutting down Orva Usage Service...",
       .forced = "[ERROR] Usage Service forced to shutdown: {}",
       .stopped = "[INFO] Orva Usage Service stopped gracefully"},
      10s, [&pool] {
        if (pool) pool->Close();
      });
  if (ops) (void)ops->Shutdown(2s);
  if (pool) pool->Close();
  return 0;
}
