#include "internal/handler/server.h"

#include <vector>

#include "internal/handler/analytics_handlers.h"
#include "internal/handler/audit_log_handlers.h"
#include "internal/handler/bearer_auth.h"
#include "internal/handler/landing/landing_handlers.h"
#include "internal/handler/registry_nodes_handler.h"
#include "internal/handler/request_logger.h"
#include "internal/model/credentials.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/metrics/http_metrics.h"

namespace orva::handler {

namespace http = platform::http;
namespace json = platform::json;

namespace {

// The analytics service of `d`, or one in its no-database mode over its certificate service,
// publisher keys and containers.
std::shared_ptr<const service::AnalyticsService> AnalyticsOf(const ServerDependencies& d) {
  if (d.analytics) return d.analytics;
  return std::make_shared<const service::AnalyticsService>(
      service::AnalyticsServiceDependencies{.certificates = d.service,
                                            .publisher_keys = d.publisher_keys,
                                            .containers = d.containers,
                                            .clock = d.clock});
}

}  // namespace

Server::Server(const config::Config& cfg, ServerDependencies d)
    : cfg_(cfg),
      service_(d.service),
      limiter_(d.limiter),
      publisherKeyRepo(d.publisher_keys),
      tokens_(d.tokens),
      grants_(d.grants),
      organizations_(d.organizations),
      containerStore(d.containers),
      audit_log_(d.audit_log),
      analytics_(AnalyticsOf(d)),
      clock(d.clock) {}

http::Router Server::SetupRouter() {
  auto bind = [this](void (Server::*method)(http::Request&, http::Response&) const) {
    return [this, method](http::Request& req, http::Response& resp) { (this->*method)(req, resp); };
  };
  const http::RouteOptions inline_route{.non_blocking = true};
  // Issue and batch refresh refuse nothing before reading their bodies.
  const http::RouteOptions issue_body{.max_body_bytes = kMaxIssueBodyBytes,
                                      .read_body_first = true};
  const http::RouteOptions batch_body{.max_body_bytes = kMaxBatchBodyBytes,
                                      .read_body_first = true};
  const http::RouteOptions revoke_body{.max_body_bytes = kMaxRevokeBodyBytes};
  std::vector<http::Middleware> public_tier;
  if (limiter_) public_tier.push_back(limiter_->PublicTier());
  // Protected routes: the coarse per-address tier first, so a flood is refused before any token
  // reaches the database; then the bearer-token layer (it puts the subject into the context);
  // then the protected tier keyed by that subject. One organization validator for all three.
  const auto orgValidator = NewRepoOrgValidator(organizations_);
  auto protected_tier = [&](std::string_view scope) {
    std::vector<http::Middleware> layers;
    if (limiter_) layers.push_back(limiter_->AddressTier());
    layers.push_back(
        BearerAuthMiddleware(tokens_, orgValidator, std::string(scope), grants_, *clock));
    if (limiter_) layers.push_back(limiter_->ProtectedTier());
    return layers;
  };
  const auto nodes = std::make_shared<RegistryNodesHandler>(service_, *clock);
  const auto analytics = std::make_shared<AnalyticsHandlers>(analytics_);
  const http::Handler handleGetRegistryNodes = [nodes](http::Request& q, http::Response& w) {
    nodes->handleGetRegistryNodes(q, w);
  };
  const http::Handler handleSyncAnalytics = [analytics](http::Request& q, http::Response& w) {
    analytics->handleSyncAnalytics(q, w);
  };
  const http::Handler handleGetAnalyticsStats = [analytics](http::Request& q, http::Response& w) {
    analytics->handleGetAnalyticsStats(q, w);
  };
  const auto audit = std::make_shared<AuditLogHandlers>(audit_log_);
  auto bindAudit = [audit](void (AuditLogHandlers::*method)(http::Request&, http::Response&)
                               const) {
    return [audit, method](http::Request& q, http::Response& w) { ((*audit).*method)(q, w); };
  };

  // The description never changes while the program runs: encoded once, shared by every answer.
  infoDocument_ = std::make_shared<const std::string>(encodeInfo());

  http::Router r;
  r.Use(RequestLogger);
  r.Use(platform::metrics::RequestMetrics());
  // Method   Pattern                        Handler                               Layers
  r.Handle("GET /", bind(&Server::handleLandingPage), {}, inline_route)
      .Handle("GET /favicon.ico", bind(&Server::handleFavicon), {}, inline_route)
      .Handle("GET /assets/ov-icon.png", bind(&Server::handleFavicon), {}, inline_route)
      .Handle("GET /assets/ov-transparent.png", bind(&Server::handleLogo), {}, inline_route)
      .Handle("GET /verify", bind(&Server::handleVerifyPage), {}, inline_route)
      .Handle("GET /assets/verify.js", bind(&Server::handleVerifyScript), {}, inline_route)
      .Handle("GET /assets/verify.css", bind(&Server::handleVerifyStyle), {}, inline_route)
      .Handle("GET /v1/info", bind(&Server::handleInfo), {}, inline_route)
      .Handle("GET /v1/identity", bind(&Server::handleRegistryIdentity), {}, inline_route)
      .Handle("GET /v1/identity/revocations", bind(&Server::handleRegistryIdentityRevocations), {},
              inline_route)
      .Handle("POST /v1/certificates", bind(&Server::handleIssue), {}, issue_body)
      .Handle("GET /v1/certificates/{certificate_id}", bind(&Server::handleQuery))
      .Handle("POST /v1/certificates/batch", bind(&Server::handleBatchRefresh), {}, batch_body)
      .Handle("POST /v1/certificates/{certificate_id}/revoke", bind(&Server::handleRevoke), {},
              revoke_body)
      // The verify endpoint waits for a query back into this server, so it must not run on an
      // I/O thread; none of the three is cheap enough to.
      .Handle("GET /v1/verify", bind(&Server::handleVerifyAsset), public_tier)
      .Handle("POST /v1/verify/container", bind(&Server::handleVerifyContainer), public_tier,
              {.max_body_bytes = kMaxVerifyContainerBodyBytes})
      .Handle("GET /v1/registry/nodes", handleGetRegistryNodes,
              protected_tier(model::kScopeRegistryRead))
      .Handle("GET /v1/metadata/container", bind(&Server::handleGetContainerMetadata), public_tier)
      .Handle("POST /v1/analytics/sync", handleSyncAnalytics,
              protected_tier(model::kScopeAnalyticsWrite),
              {.max_body_bytes = kAnalyticsBodyReadBytes})
      .Handle("GET /v1/certificates/status", bind(&Server::handleGetCertStatus), public_tier)
      .Handle("GET /v1/analytics/stats", handleGetAnalyticsStats,
              protected_tier(model::kScopeAnalyticsRead))
      .Handle("GET /v1/audit/checkpoint", bindAudit(&AuditLogHandlers::handleCheckpoint),
              public_tier)
      .Handle("GET /v1/audit/entries", bindAudit(&AuditLogHandlers::handleEntries), public_tier)
      .Handle("GET /v1/audit/proof/inclusion", bindAudit(&AuditLogHandlers::handleInclusionProof),
              public_tier)
      .Handle("GET /v1/audit/proof/consistency",
              bindAudit(&AuditLogHandlers::handleConsistencyProof), public_tier);
  return r;
}

std::string Server::encodeInfo() const {
  json::Writer w;
  w.SortedObject(service_->GetInfo());
  auto body = w.FinishDocument();
  return body.ok() ? std::move(body).value() : std::string();
}

void Server::handleInfo(http::Request&, http::Response& resp) const {
  if (infoDocument_) return http::WriteJSON(resp, 200, infoDocument_);
  http::WriteJSON(resp, 200, encodeInfo());
}

void Server::handleLandingPage(http::Request&, http::Response& resp) const {
  landing::WriteLandingPage(landing::Program::kRegistry, resp);
}

void Server::handleVerifyPage(http::Request&, http::Response& resp) const {
  landing::WriteVerifyPage(resp);
}

void Server::handleVerifyScript(http::Request&, http::Response& resp) const {
  landing::serveVerifyScript(resp);
}

void Server::handleVerifyStyle(http::Request&, http::Response& resp) const {
  landing::serveVerifyStyle(resp);
}

void Server::handleFavicon(http::Request&, http::Response& resp) const {
  landing::serveFaviconBytes(resp);
}

void Server::handleLogo(http::Request&, http::Response& resp) const {
  landing::serveLogoBytes(resp);
}

}  // namespace orva::handler
