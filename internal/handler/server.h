// Server: the registry's HTTP server object — the configuration, the certificate service and
// the stores that the registry's handlers work with — and SetupRouter, which turns it into the
// registry's route table.
//
// Built once by the entry point, in one step, over the configuration and every service and store
// it works with (ServerDependencies); nothing of it changes afterwards. Every handler is a method
// of it (or a closure over it) and runs concurrently with every other, reading the Server without
// a lock. The Server must outlive the Router that SetupRouter returns. The rate limiter serves
// the route table's public and protected tiers.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/engine/verification/publisher_key_repository.h"
#include "internal/handler/bearer_auth.h"
#include "internal/handler/ratelimit/rate_limiter.h"
#include "internal/platform/http/router.h"
#include "internal/platform/timefmt/clock.h"
#include "internal/repository/api_grant_repository.h"
#include "internal/repository/bearer_token_repository.h"
#include "internal/repository/container_store.h"
#include "internal/repository/credential_store.h"
#include "internal/repository/organization_repository.h"
#include "internal/service/analytics_service.h"
#include "internal/service/audit_log_service.h"
#include "internal/service/service.h"

namespace orva::handler {

// The most body bytes each certificate route reads (413 beyond, nothing more read). An issue
// request carries one manifest in Base64 (a third larger than the manifest) and a key: 16 MiB
// leaves room for manifests of 12 MiB. A batch carries at most 500 identifiers of 64
// characters (some 34 KB); 256 KiB leaves room for spacing and longer unknown identifiers. A
// revocation carries one reason code.
inline constexpr uint64_t kMaxIssueBodyBytes = 16u << 20;
inline constexpr uint64_t kMaxBatchBodyBytes = 256u << 10;
inline constexpr uint64_t kMaxRevokeBodyBytes = 16u << 10;
// The most container bytes POST /v1/verify/container reads: the whole container is held in
// memory (inside the body budget) while its payload is hashed, so the bound keeps a few
// concurrent checks within the default 256 MiB budget. Larger files are checked with
// `orvactl verify`, which maps the file instead.
inline constexpr uint64_t kMaxVerifyContainerBodyBytes = 32u << 20;

// Everything a Server works with, given whole to its constructor.
struct ServerDependencies {
  std::shared_ptr<service::Service> service;  // the certificate service; required
  // Null only in tests that need no ecosystem routes: those routes then run without a rate
  // limit.
  std::shared_ptr<ratelimit::DualTierRateLimiter> limiter;
  // The publishers' keys for GET /v1/verify; without a store every verification answers 422.
  std::shared_ptr<engine::verification::PublisherKeyRepository> publisher_keys;
  // The stores of the bearer-token layer in front of the protected routes; without the token or
  // grant store every protected request is refused, without the organization store every
  // organization counts as inactive.
  std::shared_ptr<repository::BearerTokenRepository> tokens;
  std::shared_ptr<repository::APIGrantRepository> grants;
  std::shared_ptr<repository::OrganizationRepository> organizations;
  // When set, the bearer-token layer reads an organization's status and grants through it in
  // one call (one round trip) instead of through `organizations` and `grants`, which are then
  // not used.
  std::shared_ptr<repository::CredentialStore> credentials;
  // The stored containers, read in excerpts by GET /v1/verify and GET /v1/metadata/container;
  // without a store every certificate reads as having no container.
  std::shared_ptr<repository::ContainerStore> containers;
  // The audit log's Merkle tree behind the /v1/audit routes; null: those routes answer 500.
  std::shared_ptr<service::AuditLogService> audit_log;
  // The analytics service behind /v1/analytics; null: one in its no-database mode over the
  // certificate service, the publisher keys and the containers above.
  std::shared_ptr<const service::AnalyticsService> analytics;
  // The wall clock of the ecosystem routes: certificate expiry on the status endpoint, token
  // expiry in the bearer-token layer, cursor issue and expiry times. Must outlive the Server.
  const platform::timefmt::Clock* clock = &platform::timefmt::DefaultClock();
  // GET /v1/certificates/{certificate_id} and POST /v1/certificates/{certificate_id}/revoke are
  // answered from the HTTP I/O thread through the service's QueryCertificateAsync and
  // RevokeCertificateAsync (its store then needs its event-loop connections) instead of on a
  // worker.
  bool certificates_on_event_loop = false;
};

class Server {
 public:
  // `cfg` must outlive the Server.
  Server(const config::Config& cfg, ServerDependencies dependencies);

  // The registry's route table, wrapped outermost in the request logger. Call once.
  [[nodiscard]] platform::http::Router SetupRouter();

  // GET /v1/info: the service's description, encoded once by SetupRouter (on every call when
  // the router was not set up).
  void HandleInfo(platform::http::Request& req, platform::http::Response& resp) const;
  // GET /v1/identity and GET /v1/identity/revocations: the registry's signed self-description.
  void HandleRegistryIdentity(platform::http::Request& req, platform::http::Response& resp) const;
  void HandleRegistryIdentityRevocations(platform::http::Request& req,
                                         platform::http::Response& resp) const;
  // The certificate endpoints: POST /v1/certificates, GET /v1/certificates/{certificate_id},
  // POST /v1/certificates/batch and POST /v1/certificates/{certificate_id}/revoke (the last
  // protected by the administrator key). Errors use the simple body {"error","message"}.
  void HandleIssue(platform::http::Request& req, platform::http::Response& resp) const;
  void HandleQuery(platform::http::Request& req, platform::http::Response& resp) const;
  // HandleQuery's deferred form (ServerDependencies::certificates_on_event_loop): the same
  // answers.
  void HandleQueryDeferred(platform::http::Request& req, platform::http::Response& resp,
                           platform::http::Done done) const;
  void HandleBatchRefresh(platform::http::Request& req, platform::http::Response& resp) const;
  void HandleRevoke(platform::http::Request& req, platform::http::Response& resp) const;
  // HandleRevoke's deferred form, likewise: the key is checked before the body is read.
  void HandleRevokeDeferred(platform::http::Request& req, platform::http::Response& resp,
                            platform::http::Done done) const;
  // GET / (and every GET no other route takes), the icon and the logo.
  void HandleLandingPage(platform::http::Request& req, platform::http::Response& resp) const;
  void HandleFavicon(platform::http::Request& req, platform::http::Response& resp) const;
  void HandleLogo(platform::http::Request& req, platform::http::Response& resp) const;
  // The public ecosystem endpoints, each taking only the query parameter "cert_id" (a
  // kCertIDRegex identifier) and answering failures with the failure envelope:
  //   GET /v1/verify               trust state of the certificate's stored container
  //   GET /v1/certificates/status  status and whether the validity window has passed
  //   GET /v1/metadata/container   the canonical (RFC 8785) text of the stored manifest
  // Each reads the certificate through the service, which refreshes an active one.
  void HandleVerifyAsset(platform::http::Request& req, platform::http::Response& resp) const;
  void HandleGetCertStatus(platform::http::Request& req, platform::http::Response& resp) const;
  void HandleGetContainerMetadata(platform::http::Request& req,
                                  platform::http::Response& resp) const;
  // POST /v1/verify/container: the body is a signed container (at most
  // kMaxVerifyContainerBodyBytes); the answer is its trust state for the certificate its
  // signature names ("UNKNOWN" when the registry holds none), the checks behind it and the
  // manifest's fields. Nothing of the container is stored.
  void HandleVerifyContainer(platform::http::Request& req, platform::http::Response& resp) const;
  // GET /verify: the page on which a person checks a file with the route above, and its
  // script and style sheet.
  void HandleVerifyPage(platform::http::Request& req, platform::http::Response& resp) const;
  void HandleVerifyScript(platform::http::Request& req, platform::http::Response& resp) const;
  void HandleVerifyStyle(platform::http::Request& req, platform::http::Response& resp) const;

 private:
  [[nodiscard]] std::string EncodeInfo() const;
  // The layers in front of a protected route that requires `scope`.
  [[nodiscard]] std::vector<platform::http::Middleware> ProtectedTier(
      std::string_view scope, const std::shared_ptr<OrgValidator>& org_validator) const;

  const config::Config& cfg_;
  const std::shared_ptr<service::Service> service_;
  const std::shared_ptr<ratelimit::DualTierRateLimiter> limiter_;
  const std::shared_ptr<engine::verification::PublisherKeyRepository> publisher_keys_;
  const std::shared_ptr<repository::BearerTokenRepository> tokens_;
  const std::shared_ptr<repository::APIGrantRepository> grants_;
  const std::shared_ptr<repository::OrganizationRepository> organizations_;
  const std::shared_ptr<repository::CredentialStore> credentials_;
  const std::shared_ptr<repository::ContainerStore> containers_;
  const std::shared_ptr<service::AuditLogService> audit_log_;
  const std::shared_ptr<const service::AnalyticsService> analytics_;
  const platform::timefmt::Clock* const clock_;
  const bool certificates_on_event_loop_;
  std::shared_ptr<const std::string> info_document_;  // set by SetupRouter
};

}  // namespace orva::handler
