// Server: the registry's HTTP server object — the configuration, the certificate service and
// the stores that the registry's handlers work with — and SetupRouter, which turns it into the
// registry's route table.
//
// Built once by the entry point; every handler is a method of it (or a closure over it) and runs
// concurrently with every other, reading the Server without a lock. The Server must outlive the
// Router that SetupRouter returns.
#pragma once

#include <memory>

#include "internal/config/config.h"
#include "internal/platform/http/router.h"
#include "internal/service/service.h"

namespace orva::handler {

class Server {
 public:
  Server(const config::Config& cfg, std::shared_ptr<service::Service> service);

  // The registry's route table, wrapped outermost in the request logger. Call once, after every
  // field is filled.
  [[nodiscard]] platform::http::Router SetupRouter();

  // GET /v1/info.
  void handleInfo(platform::http::Request& req, platform::http::Response& resp) const;
  // GET /v1/identity and GET /v1/identity/revocations: the registry's signed self-description.
  void handleRegistryIdentity(platform::http::Request& req, platform::http::Response& resp) const;
  void handleRegistryIdentityRevocations(platform::http::Request& req,
                                         platform::http::Response& resp) const;
  // The certificate endpoints: POST /v1/certificates, GET /v1/certificates/{certificate_id},
  // POST /v1/certificates/batch and POST /v1/certificates/{certificate_id}/revoke (the last
  // protected by the administrator key). Errors use the simple body {"error","message"}.
  void handleIssue(platform::http::Request& req, platform::http::Response& resp) const;
  void handleQuery(platform::http::Request& req, platform::http::Response& resp) const;
  void handleBatchRefresh(platform::http::Request& req, platform::http::Response& resp) const;
  void handleRevoke(platform::http::Request& req, platform::http::Response& resp) const;
  // GET / (and every GET no other route takes), the icon and the logo.
  void handleLandingPage(platform::http::Request& req, platform::http::Response& resp) const;
  void handleFavicon(platform::http::Request& req, platform::http::Response& resp) const;
  void handleLogo(platform::http::Request& req, platform::http::Response& resp) const;

 private:
  const config::Config& cfg_;
  std::shared_ptr<service::Service> service_;
};

[[nodiscard]] std::unique_ptr<Server> NewServer(const config::Config& cfg,
                                                std::shared_ptr<service::Service> service);

}  // namespace orva::handler
