// UsageHandler: the HTTP face of the usage service — the batch sync, the per-asset statistics,
// the service description, the landing page and brand images — and SetupUsageRouter, its route
// table.
//
// Built once at start over the service and the usage-record verification key, both read-only
// afterwards; every method runs concurrently on the server's threads. The handler must outlive
// the Router built from it.
//
// Privacy: the sync and statistics handlers call StripConnectionMetadata first, so nothing
// later in a request's handling can read, log or store the client's address, forwarding chain
// or user agent. The program writes no request log.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/http/router.h"
#include "internal/service/usage_service.h"

namespace orva::handler {

class UsageHandler {
 public:
  // `pub_keys`: the 32-byte Ed25519 keys a usage record may be signed with (two while the signing
  // key is rotated); none when none is configured (every record then fails its check).
  UsageHandler(std::shared_ptr<service::UsageService> service, std::vector<std::string> pub_keys);

  // POST /v1/usage/sync.
  void HandleSync(platform::http::Request& req, platform::http::Response& resp) const;
  // GET /v1/usage/stats/ and everything below it.
  void HandleStats(platform::http::Request& req, platform::http::Response& resp) const;
  // GET /v1/info.
  void HandleInfo(platform::http::Request& req, platform::http::Response& resp) const;
  // GET / (every GET no other route takes), the icon and the logo.
  void HandleLandingPage(platform::http::Request& req, platform::http::Response& resp) const;
  void HandleFavicon(platform::http::Request& req, platform::http::Response& resp) const;
  void HandleLogo(platform::http::Request& req, platform::http::Response& resp) const;

 private:
  std::shared_ptr<service::UsageService> service_;
  const std::vector<std::string> pub_keys_;
};

// The usage service's seven routes, in this order: "GET /", "GET /favicon.ico",
// "GET /assets/ov-icon.png", "GET /assets/ov-transparent.png", "GET /v1/info",
// "POST /v1/usage/sync", "GET /v1/usage/stats/".
[[nodiscard]] platform::http::Router SetupUsageRouter(const UsageHandler& handler);

// Removes every value of "X-Forwarded-For", "X-Real-IP", "User-Agent", "Forwarded",
// "CF-Connecting-IP", "True-Client-IP" and "X-Client-IP" (names in any case) and clears the
// request's peer address.
void StripConnectionMetadata(platform::http::Request& req);

}  // namespace orva::handler
