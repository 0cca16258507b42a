// Handler: the HTTP face of the distribution service. It serves the service description, the
// latest-release document and the product and integration catalogues (readable from other
// origins), download redirects per product, integration and platform, and an optional static
// site from the web directory.
//
// Routes are path-only (every method reaches the handler); the release, catalogue and download
// handlers refuse methods other than GET and HEAD themselves. JSON errors are {"error": text};
// method and path errors are plain text.
//
// The handler keeps no state between requests and holds no lock of its own: it shares the
// Service (which locks internally) and an immutable web directory. Built once at start, then
// called from any number of threads.
#pragma once

#include <memory>
#include <string>

#include "internal/dist/service.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/http/router.h"

namespace orva::dist {

// Relative to the working directory: the site shipped with the program.
inline constexpr std::string_view kDefaultWebDir = "cmd/dist/web";

class Handler {
 public:
  // Picks the web directory: "cmd/dist/web" if it exists, else the deployment web root if it
  // exists, else none (the static site is off).
  explicit Handler(std::shared_ptr<const Service> service);
  // A non-empty `web_dir` is taken as it is, without a test; an empty one picks the default.
  Handler(std::shared_ptr<const Service> service, std::string web_dir);

  // Registers the routes on `router`; the handler must outlive the router's use.
  void RegisterRoutes(platform::http::Router& router) const;

  void HandleRoot(platform::http::Request& r, platform::http::Response& w) const;
  void HandleInfo(platform::http::Request& r, platform::http::Response& w) const;
  void HandleLatestRelease(platform::http::Request& r, platform::http::Response& w) const;
  void HandleV2Products(platform::http::Request& r, platform::http::Response& w) const;
  void HandleV2ProductByID(platform::http::Request& r, platform::http::Response& w) const;
  void HandleV2Integrations(platform::http::Request& r, platform::http::Response& w) const;
  void HandleV2IntegrationByID(platform::http::Request& r, platform::http::Response& w) const;
  void HandleDownloadRedirect(platform::http::Request& r, platform::http::Response& w) const;

  [[nodiscard]] const std::string& web_dir() const { return web_dir_; }

 private:
  std::shared_ptr<const Service> service_;
  std::string web_dir_;
};

}  // namespace orva::dist
