// GET /v1/registry/nodes: the registries of the trust network, paged with signed cursors
// ("nodes" cursors bound to the calling organization).
//
// Query parameters: "limit" (1 to 500, default 100), "cursor" (not together with "limit") and
// "org_subject_id" (checked by the bearer-token layer in front, ignored here). The answer is
// {"nodes": [{"node_id","endpoint"}...] or null, "page_size": N, "next_cursor"?: TOKEN}; errors
// are failure envelopes. The protected route's bearer-token layer has put the caller's subject
// into the request context.
//
// Built once at start; HandleGetRegistryNodes runs concurrently on request threads and reads
// only the service.
#pragma once

#include <memory>

#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/timefmt/clock.h"
#include "internal/service/paging.h"
#include "internal/service/service.h"

namespace orva::handler {

class RegistryNodesHandler {
 public:
  // `clock` must outlive the handler.
  explicit RegistryNodesHandler(
      std::shared_ptr<service::Service> service,
      const platform::timefmt::Clock& clock = platform::timefmt::DefaultClock())
      : service_(std::move(service)), clock_(clock) {}

  void HandleGetRegistryNodes(platform::http::Request& req, platform::http::Response& resp) const;

 private:
  std::shared_ptr<service::Service> service_;
  const platform::timefmt::Clock& clock_;
};

}  // namespace orva::handler
