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

// A route handler calling `method` of the shared `object`.
template <typename T>
http::Handler Bind(std::shared_ptr<T> object,
                   void (T::*method)(http::Request&, http::Response&) const) {
  // The route owns a share of the object, so handlers created locally in SetupRouter live as long
  // as the router that calls them.
  return [object = std::move(object), method](http::Request& q, http::Response& w) {
    ((*object).*method)(q, w);
  };
}

// The analytics service of `d`, or one in its no-database mode over its certificate service,
// publisher keys and containers.
std::shared_ptr<const service::AnalyticsService> AnalyticsOf(const ServerDependencies& d) {
  // The result is not null in either case, so the analytics handlers get a service even when none
  // was configured.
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
      publisher_keys_(d.publisher_keys),
      tokens_(d.tokens),
      grants_(d.grants),
      organizations_(d.organizations),
      credentials_(d.credentials),
      containers_(d.containers),
      audit_log_(d.audit_log),
      analytics_(AnalyticsOf(d)),
      clock_(d.clock),
      certificates_on_event_loop_(d.certificates_on_event_loop) {}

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
  // One organization validator for every protected route (unused with a credential store).
  const auto org_validator = std::make_shared<RepoOrgValidator>(organizations_);
  auto protected_tier = [&](std::string_view scope) { return ProtectedTier(scope, org_validator); };
  const auto nodes = std::make_shared<RegistryNodesHandler>(service_, *clock_);
  const auto analytics = std::make_shared<AnalyticsHandlers>(analytics_);
  const auto audit = std::make_shared<AuditLogHandlers>(audit_log_);

  // The description never changes while the program runs: encoded once, shared by every answer.
  info_document_ = std::make_shared<const std::string>(EncodeInfo());

  http::Router r;
  r.Use(RequestLoggerLayer());
  r.Use(platform::metrics::RequestMetricsLayer());
  // The query and revocation routes answer from the I/O thread when their store runs on the
  // event loops; the revocation reads its small body there too.
  constexpr std::string_view kQueryPattern = "GET /v1/certificates/{certificate_id}";
  constexpr std::string_view kRevokePattern = "POST /v1/certificates/{certificate_id}/revoke";
  if (certificates_on_event_loop_) {
    auto bind_deferred = [this](void (Server::*method)(http::Request&, http::Response&, http::Done)
                                    const) {
      return [this, method](http::Request& req, http::Response& resp, http::Done done) {
        (this->*method)(req, resp, std::move(done));
      };
    };
    http::RouteOptions revoke_deferred = revoke_body;
    revoke_deferred.deferred_body = true;
    r.HandleDeferred(kQueryPattern, bind(&Server::HandleQuery),
                     bind_deferred(&Server::HandleQueryDeferred))
        .HandleDeferred(kRevokePattern, bind(&Server::HandleRevoke),
                        bind_deferred(&Server::HandleRevokeDeferred), {}, revoke_deferred);
  } else {
    r.Handle(kQueryPattern, bind(&Server::HandleQuery))
        .Handle(kRevokePattern, bind(&Server::HandleRevoke), {}, revoke_body);
  }
  // Method   Pattern                        Handler                               Layers
  r.Handle("GET /", bind(&Server::HandleLandingPage), {}, inline_route)
      .Handle("GET /favicon.ico", bind(&Server::HandleFavicon), {}, inline_route)
      .Handle("GET /assets/ov-icon.png", bind(&Server::HandleFavicon), {}, inline_route)
      .Handle("GET /assets/ov-transparent.png", bind(&Server::HandleLogo), {}, inline_route)
      .Handle("GET /verify", bind(&Server::HandleVerifyPage), {}, inline_route)
      .Handle("GET /assets/verify.js", bind(&Server::HandleVerifyScript), {}, inline_route)
      .Handle("GET /assets/verify.css", bind(&Server::HandleVerifyStyle), {}, inline_route)
      .Handle("GET /v1/info", bind(&Server::HandleInfo), {}, inline_route)
      .Handle("GET /v1/identity", bind(&Server::HandleRegistryIdentity), {}, inline_route)
      .Handle("GET /v1/identity/revocations", bind(&Server::HandleRegistryIdentityRevocations), {},
              inline_route)
      .Handle("POST /v1/certificates", bind(&Server::HandleIssue), {}, issue_body)
      .Handle("POST /v1/certificates/batch", bind(&Server::HandleBatchRefresh), {}, batch_body)
      // The verify endpoint waits for a query back into this server, so it must not run on an
      // I/O thread; none of the three is cheap enough to.
      .Handle("GET /v1/verify", bind(&Server::HandleVerifyAsset), public_tier)
      .Handle("POST /v1/verify/container", bind(&Server::HandleVerifyContainer), public_tier,
              {.max_body_bytes = kMaxVerifyContainerBodyBytes})
      .Handle("GET /v1/registry/nodes", Bind(nodes, &RegistryNodesHandler::HandleGetRegistryNodes),
              protected_tier(model::kScopeRegistryRead))
      .Handle("GET /v1/metadata/container", bind(&Server::HandleGetContainerMetadata), public_tier)
      .Handle("POST /v1/analytics/sync", Bind(analytics, &AnalyticsHandlers::HandleSyncAnalytics),
              protected_tier(model::kScopeAnalyticsWrite),
              {.max_body_bytes = kAnalyticsBodyReadBytes})
      .Handle("GET /v1/certificates/status", bind(&Server::HandleGetCertStatus), public_tier)
      .Handle("GET /v1/analytics/stats",
              Bind(analytics, &AnalyticsHandlers::HandleGetAnalyticsStats),
              protected_tier(model::kScopeAnalyticsRead))
      .Handle("GET /v1/audit/checkpoint", Bind(audit, &AuditLogHandlers::HandleCheckpoint),
              public_tier)
      .Handle("GET /v1/audit/entries", Bind(audit, &AuditLogHandlers::HandleEntries), public_tier)
      .Handle("GET /v1/audit/proof/inclusion", Bind(audit, &AuditLogHandlers::HandleInclusionProof),
              public_tier)
      .Handle("GET /v1/audit/proof/consistency",
              Bind(audit, &AuditLogHandlers::HandleConsistencyProof), public_tier);
  return r;
}

// The coarse per-address tier first, so that a flood is refused before any token reaches the
// database; then the bearer-token layer (it puts the subject into the context), over the
// credential store when there is one; then the protected tier keyed by that subject.
std::vector<http::Middleware> Server::ProtectedTier(
    std::string_view scope, const std::shared_ptr<OrgValidator>& org_validator) const {
  std::vector<http::Middleware> layers;
  if (limiter_) layers.push_back(limiter_->AddressTier());
  layers.push_back(
      credentials_ != nullptr
          ? BearerAuthMiddleware(tokens_, credentials_, std::string(scope), *clock_)
          : BearerAuthMiddleware(tokens_, org_validator, std::string(scope), grants_, *clock_));
  if (limiter_) layers.push_back(limiter_->ProtectedTier());
  return layers;
}

// Takes no lock and changes no member, so it can serve both SetupRouter and a request that finds
// no stored document.
std::string Server::EncodeInfo() const {
  json::Writer w;
  w.SortedObject(service_->GetInfo());
  auto body = w.FinishDocument();
  return body.ok() ? std::move(body).value() : std::string();
}

void Server::HandleInfo(http::Request&, http::Response& resp) const {
  // The stored document is handed over as a shared pointer, so requests reuse one encoding. The
  // fallback below serves a server whose SetupRouter has not run, as when a handler is called
  // directly.
  if (info_document_) return http::WriteJSON(resp, 200, info_document_);
  http::WriteJSON(resp, 200, EncodeInfo());
}

// This handler and the five after it ignore the request and read no member of the server, which
// makes them fit for the I/O threads and for concurrent calls. The argument selects the registry's
// variant of a page writer that takes the program as a parameter.
void Server::HandleLandingPage(http::Request&, http::Response& resp) const {
  landing::WriteLandingPage(landing::Program::kRegistry, resp);
}

void Server::HandleVerifyPage(http::Request&, http::Response& resp) const {
  landing::WriteVerifyPage(resp);
}

// The verify page, its script and its style sheet are three separate routes, so a browser fetches
// them in separate requests.
void Server::HandleVerifyScript(http::Request&, http::Response& resp) const {
  landing::ServeVerifyScript(resp);
}

void Server::HandleVerifyStyle(http::Request&, http::Response& resp) const {
  landing::ServeVerifyStyle(resp);
}

// Serves two paths, "/favicon.ico" and "/assets/ov-icon.png", with the same bytes; a change here
// shows in both.
void Server::HandleFavicon(http::Request&, http::Response& resp) const {
  landing::ServeFaviconBytes(resp);
}

void Server::HandleLogo(http::Request&, http::Response& resp) const {
  landing::ServeLogoBytes(resp);
}

}  // namespace orva::handler
