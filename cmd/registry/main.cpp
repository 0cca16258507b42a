// The registry: settings -> database -> certificate service -> rate limiter -> server and its
// stores -> serve until SIGINT or SIGTERM -> drain for at most 10 seconds.

#include <algorithm>
#include <chrono>
#include <string>

#include "internal/config/config.h"
#include "internal/config/federation_config.h"
#include "internal/config/server_options.h"
#include "internal/config/service_start.h"
#include "internal/handler/ratelimit/rate_limiter.h"
#include "internal/handler/server.h"
#include "internal/platform/http/client_allowance.h"
#include "internal/platform/http/serve_until_signal.h"
#include "internal/platform/log/log.h"
#include "internal/platform/metrics/build_info.h"
#include "internal/platform/metrics/pool_metrics.h"
#include "internal/repository/analytics_repository.h"
#include "internal/repository/audit_log_store.h"
#include "internal/repository/bearer_token_repository.h"
#include "internal/repository/container_store.h"
#include "internal/repository/credential_store.h"
#include "internal/repository/init_db.h"
#include "internal/repository/pg_certificate_repository.h"
#include "internal/repository/publisher_key_repository.h"
#include "internal/service/analytics_service.h"
#include "internal/service/audit_log_service.h"
#include "internal/service/service.h"

namespace {

namespace http = orva::platform::http;
namespace log = orva::platform::log;
using namespace std::chrono_literals;

// The 10 seconds named here repeat the limit that main passes to ServeUntilSignal, so the two have
// to change together.
constexpr std::string_view kHelp =
    "usage: registry [--help] [--version]\n"
    "\n"
    "The Orva certificate registry: an HTTP/JSON server. It takes no other arguments; its\n"
    "settings come from the environment, and a .env file in the working directory fills the\n"
    "variables that are unset or empty (SERVER_PORT, DB_CONN_STRING, ISSUER_PRIVATE_KEY_HEX,\n"
    "ADMIN_API_KEY, CURSOR_SECRET_KEY, METRICS_ADDR, ...; see the operations guide). It runs\n"
    "the database migrations from ./migrations at start, serves until SIGINT or SIGTERM, then\n"
    "lets the requests in progress finish for at most 10 seconds.\n"
    "\n"
    "  -h, --help   print this text and exit\n"
    "  --version    print the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
  const orva::config::ServiceStart start("registry", "Orva Registry Service", argc, argv, kHelp);
  auto cfg = start.LoadSettings();
  cfg.federation = start.Setting(orva::config::LoadFederationConfig());

  auto pool = orva::repository::InitDB(cfg.db_url, orva::repository::PoolLimitsOf(cfg));
  if (!pool.ok()) log::Fatalf("[FATAL] Database initialization failed: {}", pool.error().message());

  // With DB_EVENT_LOOP_QUERIES=on, certificate queries and revocations run on
  // DB_EVENT_LOOP_CONNS pipelined connections per HTTP I/O thread (made as that thread needs
  // them, closed with the server).
  std::shared_ptr<const orva::platform::pg::AsyncConnGroup> loop_conns;
  if (cfg.db_event_loop_queries) {
    loop_conns = std::make_shared<const orva::platform::pg::AsyncConnGroup>(
        cfg.db_url, static_cast<int>(cfg.db_event_loop_conns));
  }
  auto service = orva::service::New(
      cfg, std::make_shared<orva::repository::PgCertificateRepository>(*pool, loop_conns));
  // Starts the limiter's sweep task and logs any ignored rate overrides.
  auto limiter = std::make_shared<orva::handler::ratelimit::DualTierRateLimiter>();
  auto publisher_keys = std::make_shared<orva::repository::PgPublisherKeyRepository>(*pool);
  auto containers = std::make_shared<orva::repository::PgContainerStore>(*pool);
  // The audit log's Merkle tree: the public reads, and the appender that moves committed audit
  // records into the tree in the background (stopped before the pool closes).
  auto audit_store = std::make_shared<orva::repository::AuditLogStore>(*pool);
  orva::service::AuditLogAppender audit_appender(audit_store, cfg.issuer_private_key);
  audit_appender.Start();
  orva::handler::Server server(
      cfg, {.service = service,
            .limiter = limiter,
            .publisher_keys = publisher_keys,
            .tokens = std::make_shared<orva::repository::PgBearerTokenRepository>(*pool),
            // The organization and its grants in one round trip after the token's.
            .credentials = std::make_shared<orva::repository::PgCredentialStore>(*pool),
            .containers = containers,
            .audit_log = std::make_shared<orva::service::AuditLogService>(audit_store),
            .analytics = std::make_shared<const orva::service::AnalyticsService>(
                orva::service::AnalyticsServiceDependencies{
                    .certificates = service,
                    .publisher_keys = publisher_keys,
                    .containers = containers,
                    .store = std::make_shared<orva::repository::PgAnalyticsRepository>(*pool)}),
            .certificates_on_event_loop = loop_conns != nullptr});
  const http::Router router = server.SetupRouter();

  namespace metrics = orva::platform::metrics;
  metrics::RegisterBuildInfo(metrics::Default(), "registry");
  metrics::RegisterPoolMetrics(metrics::Default(), *pool);
  metrics::Default().SetGauge("orva_ratelimit_buckets", "Rate-limit buckets held in memory.",
                              [limiter] { return static_cast<double>(limiter->BucketCount()); });
  auto ops = metrics::StartOpsServerFromEnv("Registry",
                                            metrics::PoolReadiness(*pool, std::chrono::seconds(2)));

  std::string address = cfg.port;
  if (!address.empty() && address.front() == ':') address = "127.0.0.1" + address;
  log::Printf("[INFO] Server is listening on http://{}", address);

  http::ServerOptions options =
      orva::config::ServiceServerOptions("Registry", static_cast<int>(cfg.db_max_open_conns));
  // The client the rate limiter sees, so that behind a trusted proxy each has its own allowance.
  options.client_key = [limiter](const http::Request& r) {
    return http::ClientAllowance::ClientKey(limiter->ExtractIngressSourceAddress(r));
  };
  // Handlers still running at the deadline keep their threads and may still use the pool; the
  // process then ends there instead of waiting for them.
  http::ServeUntilSignal(
      start.signals(), address, options, router, "[FATAL] Server HTTP error: ",
      {.received = "[INFO] Received shutdown signal ({}). Initiating graceful shutdown...",
       .forced = "[ERROR] Server forced to shutdown: {}",
       .stopped = "[INFO] Server stopped gracefully"},
      10s);
  audit_appender.Stop();
  if (ops) (void)ops->Shutdown(2s);
  (*pool)->Close();
  return 0;
}
