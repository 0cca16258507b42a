// The audit log's public routes (public rate-limit tier; failures in the failure envelope):
//
//   GET /v1/audit/checkpoint                              the newest signed checkpoint
//   GET /v1/audit/entries?start=S&end=E                   {"entries":[{"index":i,"record":{..}}]}
//   GET /v1/audit/proof/inclusion?index=I&tree_size=N     {"leaf_hash":HEX,"hashes":[HEX..]}
//   GET /v1/audit/proof/consistency?first=M&second=N      {"hashes":[HEX..]}
//
// Every parameter is required, a decimal integer without sign, and no other parameter is
// accepted; such faults, and ranges the service refuses (a tree larger than the current one,
// more than 1000 entries), are answered 400 ERR_API_MALFORMED_REQUEST with the reason.
//
// Built once at start; the handlers run concurrently and read only the service.
#pragma once

#include <memory>

#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/service/audit_log_service.h"

namespace orva::handler {

class AuditLogHandlers {
 public:
  // A null service answers every request with 500 (a registry without an audit log).
  explicit AuditLogHandlers(std::shared_ptr<service::AuditLogService> service)
      : service_(std::move(service)) {}

  void HandleCheckpoint(platform::http::Request& req, platform::http::Response& resp) const;
  void HandleEntries(platform::http::Request& req, platform::http::Response& resp) const;
  void HandleInclusionProof(platform::http::Request& req, platform::http::Response& resp) const;
  void HandleConsistencyProof(platform::http::Request& req, platform::http::Response& resp) const;

 private:
  std::shared_ptr<service::AuditLogService> service_;
};

}  // namespace orva::handler
