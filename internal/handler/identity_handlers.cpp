// GET /v1/identity and GET /v1/identity/revocations: the registry's signed self-description,
// produced fresh on every request. Public, and not rate limited.

#include "internal/domain/registry_identity.h"
#include "internal/handler/error_response.h"
#include "internal/handler/server.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/log/log.h"

namespace orva::handler {

namespace http = platform::http;
namespace json = platform::json;
namespace log = platform::log;

// Asks the service for the identity, then lets the domain code write the whole document into the
// writer. On failure it answers 500 and returns before any identity JSON is written.
void Server::HandleRegistryIdentity(http::Request& req, http::Response& resp) const {
  resp.SetHeader("Content-Type", "application/json");
  auto identity = service_->GetRegistryIdentity(req.context());
  if (!identity.ok()) {
    // The cause goes only to the log. The client gets a fixed code and text, so the service's
    // error message does not reach this public endpoint's answer.
    log::Printf("[ERROR] Failed to get registry identity: {}", identity.error().message());
    return WriteJSONError(resp, 500, "internal_error", "An internal server error occurred");
  }
  json::Writer w;
  domain::WriteRegistryIdentityJSON(w, *identity);
  auto body = w.FinishDocument();
  resp.set_status(200);
  resp.set_body(body.ok() ? std::move(body).value() : std::string());
}

// Takes the same path as HandleRegistryIdentity, with the revocation list as the document. Both
// failure branches send the same code and text, so a change to one answer should be made in the
// other.
void Server::HandleRegistryIdentityRevocations(http::Request& req, http::Response& resp) const {
  resp.SetHeader("Content-Type", "application/json");
  auto list = service_->GetRegistryKeyRevocations(req.context());
  if (!list.ok()) {
    log::Printf("[ERROR] Failed to get registry key revocations: {}", list.error().message());
    return WriteJSONError(resp, 500, "internal_error", "An internal server error occurred");
  }
  json::Writer w;
  domain::WriteRegistryKeyRevocationListJSON(w, *list);
  auto body = w.FinishDocument();
  resp.set_status(200);
  resp.set_body(body.ok() ? std::move(body).value() : std::string());
}

}  // namespace orva::handler
