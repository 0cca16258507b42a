// The certificate endpoints of the registry. Each sets "Content-Type: application/json" first,
// decodes its request, calls the certificate service and maps the service's named errors to
// statuses in one place per endpoint; only the 500 answers are logged, and their error text
// never reaches the client.

#include <optional>
#include <string>
#include <vector>

#include "internal/domain/errors.h"
#include "internal/handler/body_json.h"
#include "internal/handler/error_response.h"
#include "internal/handler/request_logger.h"
#include "internal/handler/server.h"
#include "internal/platform/encoding/constant_time.h"
#include "internal/platform/json/decoder.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/log/log.h"

namespace orva::handler {
namespace {

namespace errors = platform::errors;
namespace http = platform::http;
namespace json = platform::json;
namespace log = platform::log;

constexpr std::string_view kMalformed = "Malformed JSON request payload";
constexpr std::string_view kMissingID = "Missing certificate ID path parameter";
constexpr std::string_view kNotFound = "The requested certificate does not exist in the registry";
constexpr std::string_view kInternal = "An internal server error occurred";
constexpr std::string_view kBearerPrefix = "Bearer ";

struct IssueRequest {
  std::string manifest_signature;
  std::string creator_public_key;
  std::string manifest_bytes;
};
struct BatchRequest {
  std::vector<std::string> certificate_ids;
};
struct RevokeRequest {
  std::string reason_code;
};

// The answer to a body that could not be read or decoded, by the status the platform chose:
// 413 (over the route's bound, or a tree too large), 503 (no room in the budget), else malformed.
void WriteBodyFailure(http::Response& resp, int status) {
  switch (status) {
    case 413:
      return WriteJSONError(resp, 413, "request_too_large", "Request body exceeds the size limit");
    case 503:
      return WriteJSONError(resp, 503, "server_busy", kServerBusy);
    default:
      return WriteJSONError(resp, 400, "invalid_request", kMalformed);
  }
}

// Decodes the request body (`body`, as the request's ReadBody gave it) and its first JSON value
// into a request record with the shared decoding rules, answering every failure. JSON null
// leaves the record empty; anything else that is not an object, invalid JSON, a member of the
// wrong type or an unreadable body is malformed. A body over the route's bound, or whose tree
// would pass its bound, gets 413; one the server has no room for 503.
template <typename Declare>
bool DecodeBody(http::Request& req, http::Response& resp,
                const errors::Result<std::string_view>& body, Declare declare) {
  if (!body.ok()) {
    WriteBodyFailure(resp, http::PrepareBodyErrorAnswer(resp, body.error()));
    return false;
  }
  // The tree is bounded by the body and held in the server's body budget until the record is
  // decoded from it.
  BodyDocument document(req);
  auto value = document.ParseFirst(*body);
  if (!value.ok()) {
    WriteBodyFailure(resp, BodyDocument::PrepareAnswer(resp, value.error()));
    return false;
  }
  bool ok = true;
  if (!value->is_null()) {
    json::ObjectDecoder d(*value);
    declare(d);
    ok = d.Finish().ok();
  }
  if (!ok) WriteJSONError(resp, 400, "invalid_request", kMalformed);
  return ok;
}

// DecodeBody over the body read now, blocking.
template <typename Declare>
bool DecodeBody(http::Request& req, http::Response& resp, Declare declare) {
  return DecodeBody(req, resp, req.ReadBody(), declare);
}

void StartJSON(http::Response& resp) { resp.SetHeader("Content-Type", "application/json"); }

void WriteCertificate(http::Response& resp, int status, const domain::Certificate& cert) {
  json::Writer w;
  domain::WriteCertificateJSON(w, cert);
  auto body = w.FinishDocument();
  resp.set_status(status);
  resp.set_body(body.ok() ? std::move(body).value() : std::string());
}

std::string RequestID(const http::Request& req) { return RequestIDOf(req); }

// The answer to a query, from the service's result.
void WriteQueryAnswer(http::Response& resp, const errors::Result<domain::Certificate>& cert) {
  if (!cert.ok()) {
    if (errors::Is(cert.error(), domain::ErrCertificateNotFound)) {
      return WriteJSONError(resp, 404, "not_found", kNotFound);
    }
    log::Printf("[ERROR] Query failed: {}", cert.error().message());
    return WriteJSONError(resp, 500, "internal_error", kInternal);
  }
  WriteCertificate(resp, 200, *cert);
}

// The checks of a revocation before its body is read: the administrator key, then the path's
// identifier. False when they answered the request.
bool AdmitRevocation(const http::Request& req, http::Response& resp, std::string_view admin_key) {
  const std::string_view auth = req.Header("Authorization");
  if (!auth.starts_with(kBearerPrefix)) {
    WriteJSONError(resp, 401, "unauthorized", "Missing or invalid authorization format");
    return false;
  }
  if (!platform::encoding::ConstantTimeEqual(auth.substr(kBearerPrefix.size()), admin_key)) {
    WriteJSONError(resp, 403, "forbidden", "Invalid authorization credentials");
    return false;
  }
  if (req.PathValue("certificate_id").empty()) {
    WriteJSONError(resp, 400, "invalid_request", kMissingID);
    return false;
  }
  return true;
}

// The revocation's reason code from its body (as ReadBody gave it), or none when the body
// answered the request.
std::optional<std::string> RevocationReason(http::Request& req, http::Response& resp,
                                            const errors::Result<std::string_view>& body) {
  RevokeRequest in;
  if (!DecodeBody(req, resp, body,
                  [&](json::ObjectDecoder& d) { d.Field("reason_code", &in.reason_code); })) {
    return std::nullopt;
  }
  if (in.reason_code.empty()) {
    WriteJSONError(resp, 400, "invalid_request", "reason_code is required");
    return std::nullopt;
  }
  return std::move(in.reason_code);
}

// The answer to a revocation, from the service's result.
void WriteRevokeAnswer(http::Response& resp, const errors::Result<domain::Certificate>& cert) {
  if (!cert.ok()) {
    if (errors::Is(cert.error(), domain::ErrCertificateNotFound)) {
      return WriteJSONError(resp, 404, "not_found", kNotFound);
    }
    if (errors::Is(cert.error(), domain::ErrInvalidReasonCode)) {
      return WriteJSONError(resp, 400, "invalid_reason_code",
                            "Invalid reason_code. Must be one of: COPYRIGHT_DISPUTE, FRAUD, "
                            "KEY_COMPROMISED, DUPLICATE, TEST");
    }
    log::Printf("[ERROR] Revocation failed: {}", cert.error().message());
    return WriteJSONError(resp, 500, "internal_error", kInternal);
  }
  WriteCertificate(resp, 200, *cert);
}

}  // namespace

void Server::HandleIssue(http::Request& req, http::Response& resp) const {
  StartJSON(resp);
  IssueRequest in;
  if (!DecodeBody(req, resp, [&](json::ObjectDecoder& d) {
        d.Field("manifest_signature", &in.manifest_signature)
            .Field("creator_public_key", &in.creator_public_key)
            .Field("manifest_bytes", &in.manifest_bytes);
      })) {
    return;
  }
  if (in.manifest_signature.empty() || in.creator_public_key.empty() || in.manifest_bytes.empty()) {
    return WriteJSONError(resp, 400, "invalid_request",
                          "Missing required fields: manifest_signature, creator_public_key, and "
                          "manifest_bytes must be non-empty");
  }
  auto cert = service_->IssueCertificate(req.context(), in.manifest_signature,
                                         in.creator_public_key, in.manifest_bytes, RequestID(req));
  if (!cert.ok()) {
    const errors::Error& err = cert.error();
    if (errors::Is(err, domain::ErrInvalidSignature)) {
      return WriteJSONError(resp, 400, "invalid_signature",
                            "Cryptographic signature validation failed");
    }
    if (errors::Is(err, domain::ErrInvalidRequest)) {
      return WriteJSONError(resp, 400, "invalid_request", err.message());
    }
    log::Printf("[ERROR] Issue failed: {}", err.message());
    return WriteJSONError(resp, 500, "internal_error", kInternal);
  }
  // A certificate made by this request was created and last updated within one second.
  const bool created = cert->updated_at - cert->created_at <= std::chrono::seconds(1);
  WriteCertificate(resp, created ? 201 : 200, *cert);
}

void Server::HandleQuery(http::Request& req, http::Response& resp) const {
  StartJSON(resp);
  const std::string id(req.PathValue("certificate_id"));
  if (id.empty()) return WriteJSONError(resp, 400, "invalid_request", kMissingID);
  WriteQueryAnswer(resp, service_->QueryCertificate(req.context(), id, RequestID(req)));
}

void Server::HandleQueryDeferred(http::Request& req, http::Response& resp, http::Done done) const {
  StartJSON(resp);
  const std::string id(req.PathValue("certificate_id"));
  if (id.empty()) {
    WriteJSONError(resp, 400, "invalid_request", kMissingID);
    return done();
  }
  service_->QueryCertificateAsync(
      req.context(), id, RequestID(req),
      [&resp, done = std::move(done)](errors::Result<domain::Certificate> cert) {
        WriteQueryAnswer(resp, cert);
        done();
      });
}

void Server::HandleBatchRefresh(http::Request& req, http::Response& resp) const {
  StartJSON(resp);
  BatchRequest in;
  if (!DecodeBody(req, resp, [&](json::ObjectDecoder& d) {
        d.Field("certificate_ids", &in.certificate_ids);
      })) {
    return;
  }
  if (in.certificate_ids.empty()) {
    return WriteJSONError(resp, 400, "invalid_request", "List of certificate_ids cannot be empty");
  }
  if (in.certificate_ids.size() > service::kMaxBatchSize) {
    return WriteJSONError(resp, 400, "invalid_request",
                          "Batch request size exceeds limit of 500 IDs");
  }
  auto result = service_->BatchRefresh(req.context(), in.certificate_ids, RequestID(req));
  if (!result.ok()) {
    if (errors::Is(result.error(), domain::ErrInvalidRequest)) {
      return WriteJSONError(resp, 400, "invalid_request", result.error().message());
    }
    log::Printf("[ERROR] Batch refresh failed: {}", result.error().message());
    return WriteJSONError(resp, 500, "internal_error", kInternal);
  }
  json::Writer w;
  w.BeginObject().Key("certificates");
  if (result->certificates) {
    w.BeginArray();
    for (const auto& cert : *result->certificates) domain::WriteCertificateJSON(w, cert);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("not_found");
  if (result->not_found) {
    w.BeginArray();
    for (const auto& id : *result->not_found) w.String(id);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  auto body = w.FinishDocument();
  resp.set_status(200);
  resp.set_body(body.ok() ? std::move(body).value() : std::string());
}

void Server::HandleRevoke(http::Request& req, http::Response& resp) const {
  StartJSON(resp);
  if (!AdmitRevocation(req, resp, cfg_.admin_api_key)) return;
  const auto reason = RevocationReason(req, resp, req.ReadBody());
  if (!reason) return;
  WriteRevokeAnswer(resp, service_->RevokeCertificate(
                              req.context(), std::string(req.PathValue("certificate_id")), *reason,
                              std::string(service::kOperatorAdminKey), RequestID(req)));
}

void Server::HandleRevokeDeferred(http::Request& req, http::Response& resp, http::Done done) const {
  StartJSON(resp);
  if (!AdmitRevocation(req, resp, cfg_.admin_api_key)) return done();
  // Only an admitted request has its body read, here on the I/O thread without blocking it.
  req.ReadBodyAsync(
      [this, &req, &resp, done = std::move(done)](errors::Result<std::string_view> body) mutable {
        const auto reason = RevocationReason(req, resp, body);
        if (!reason) return done();
        service_->RevokeCertificateAsync(
            req.context(), std::string(req.PathValue("certificate_id")), *reason,
            std::string(service::kOperatorAdminKey), RequestID(req),
            [&resp, done = std::move(done)](errors::Result<domain::Certificate> cert) {
              WriteRevokeAnswer(resp, cert);
              done();
            });
      });
}

}  // namespace orva::handler
