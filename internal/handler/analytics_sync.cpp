#include <fmt/format.h>

#include "internal/handler/analytics_handlers.h"
#include "internal/handler/body_json.h"
#include "internal/handler/context.h"
#include "internal/handler/error_response.h"
#include "internal/platform/json/decoder.h"
#include "internal/platform/json/writer.h"

namespace orva::handler {

namespace {

namespace errors = platform::errors;
namespace http = platform::http;
namespace json = platform::json;

constexpr std::string_view kMalformed = "ERR_API_MALFORMED_REQUEST";

errors::Status DecodeEvent(const json::Value& v, service::AnalyticsEventInput* e) {
  json::ObjectDecoder d(v, {.strict = true});
  d.Field("asset_id", &e->asset_id)
      .Field("client_nonce", &e->client_nonce)
      .Field("timestamp", &e->timestamp)
      .Field("event_type", &e->event_type)
      .Field("publisher_opt_in_proof", &e->publisher_opt_in_proof);
  return d.Finish();
}

// The body's bytes, or false once the failure is answered: a body over kMaxAnalyticsBodyBytes
// (the route bounds the read at kAnalyticsBodyReadBytes), a full body budget, a failed read.
bool ReadSyncBody(http::Request& req, http::Response& resp, std::string_view* body) {
  auto read = req.ReadBody();
  const bool too_large = read.ok() ? read->size() > kMaxAnalyticsBodyBytes
                                   : errors::Is(read.error(), http::ErrBodyTooLarge);
  if (too_large) {
    WriteFailureEnvelope(resp, 413, "ERR_API_REQUEST_TOO_LARGE",
                         "Analytics sync request body exceeds 8MiB size limit");
    return false;
  }
  if (!read.ok()) {
    if (http::PrepareBodyErrorAnswer(resp, read.error()) == 503) {
      WriteFailureEnvelope(resp, 503, "ERR_API_SERVER_BUSY", kServerBusy);
    } else {
      WriteFailureEnvelope(resp, 400, kMalformed, "Failed to read request body");
    }
    return false;
  }
  *body = *read;
  return true;
}

// The answer to a body that is not a JSON document within the body budget.
void RefuseDocument(http::Response& resp, const errors::Error& err) {
  switch (BodyDocument::PrepareAnswer(resp, err)) {
    case 413:
      return WriteFailureEnvelope(resp, 413, "ERR_API_REQUEST_TOO_LARGE",
                                  "Analytics sync request body is too large to decode");
    case 503:
      return WriteFailureEnvelope(resp, 503, "ERR_API_SERVER_BUSY", kServerBusy);
    default:
      return WriteFailureEnvelope(resp, 400, kMalformed, "Malformed JSON request body");
  }
}

void WriteProcessed(http::Response& resp, int64_t processed) {
  json::Writer w;
  w.BeginObject().Member("status", "success").Member("processed_count", processed).EndObject();
  auto body = w.FinishDocument();
  http::WriteJSON(resp, 200, body.ok() ? std::move(body).value() : std::string());
}

}  // namespace

void AnalyticsHandlers::HandleSyncAnalytics(http::Request& req, http::Response& resp) const {
  resp.SetHeader("Content-Type", "application/json");
  if (!req.Header("Content-Type").starts_with("application/json")) {
    return WriteFailureEnvelope(resp, 415, "ERR_API_UNSUPPORTED_MEDIA_TYPE",
                                "Content-Type must be application/json");
  }
  std::string_view body;
  if (!ReadSyncBody(req, resp, &body)) return;
  // The tree is bounded by the body and held in the server's body budget while the events are
  // decoded and recorded.
  BodyDocument document(req);
  auto doc = document.Parse(body);
  if (!doc.ok()) return RefuseDocument(resp, doc.error());
  if (!doc->is_object()) {
    return WriteFailureEnvelope(resp, 400, kMalformed, "Malformed JSON request body");
  }
  service::SyncRequest request{.organization = GetSubjectIDFromContext(req).first,
                               .names_organization = doc->Find("organization_id") != nullptr};
  // A body naming its own organization is refused by the service before its events matter.
  if (!request.names_organization) {
    json::ObjectDecoder d(*doc, {.strict = true});
    d.Array<service::AnalyticsEventInput>("events", &request.events, DecodeEvent);
    if (auto s = d.Finish(); !s.ok()) {
      return WriteFailureEnvelope(
          resp, 400, kMalformed,
          fmt::format("Malformed or unknown property in request JSON: {}", s.error().message()));
    }
  }
  auto processed = analytics_->Sync(req.context(), std::move(request));
  if (!processed.ok()) {
    return WriteAnalyticsError(resp, processed.error(), AnalyticsOperation::kSync);
  }
  WriteProcessed(resp, *processed);
}

}  // namespace orva::handler
