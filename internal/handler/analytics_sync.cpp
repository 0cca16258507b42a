#include <fmt/format.h>

#include "internal/engine/container/container.h"
#include "internal/handler/analytics_event_checks.h"
#include "internal/handler/analytics_handlers.h"
#include "internal/handler/body_json.h"
#include "internal/handler/context.h"
#include "internal/handler/error_response.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/json/decoder.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/log/log.h"
#include "internal/platform/metrics/registry.h"
#include "internal/platform/timefmt/rfc3339.h"
#include "internal/repository/analytics_repository.h"

namespace orva::handler {

namespace {

namespace errors = platform::errors;
namespace http = platform::http;
namespace json = platform::json;
namespace log = platform::log;
namespace timefmt = platform::timefmt;
namespace crypto = platform::crypto;

constexpr std::string_view kMalformed = "ERR_API_MALFORMED_REQUEST";

errors::Status DecodeEvent(const json::Value& v, syncEventItem* e) {
  json::ObjectDecoder d(v, {.strict = true});
  d.Field("asset_id", &e->AssetID)
      .Field("client_nonce", &e->ClientNonce)
      .Field("timestamp", &e->Timestamp)
      .Field("event_type", &e->EventType)
      .Field("publisher_opt_in_proof", &e->PublisherOptInProof);
  return d.Finish();
}

// The stored manifest's "usage_opt_in", when the container can be read and says so, overrides
// the certificate's flag (a false one included). Only the container's header and manifest are
// read, never its payload.
bool OptedIn(repository::ContainerStore* containers, const service::Context& ctx,
             const domain::Certificate& cert) {
  bool opted_in = cert.UsageOptIn;
  if (containers == nullptr) return opted_in;
  auto excerpt = containers->ReadExcerpt(ctx, cert.CertificateID,
                                         repository::ContainerStore::PayloadDigest::kSkip);
  if (!excerpt.ok()) return opted_in;
  auto sections = engine::container::UnpackExcerpt(*excerpt);
  if (!sections.ok()) return opted_in;
  auto manifest = json::Parse(sections->manifest);
  if (!manifest.ok() || !manifest->is_object()) return opted_in;
  if (const json::Value* flag = manifest->Find("usage_opt_in"); flag && flag->is_bool()) {
    opted_in = flag->bool_value();
  }
  return opted_in;
}

void Refuse(http::Response& resp, const EventRefusal& refusal) {
  WriteFailureEnvelope(resp, refusal.status, refusal.code, refusal.message);
}

}  // namespace

void AnalyticsHandlers::handleSyncAnalytics(http::Request& req, http::Response& resp) const {
  resp.SetHeader("Content-Type", "application/json");
  if (!req.Header("Content-Type").starts_with("application/json")) {
    return WriteFailureEnvelope(resp, 415, "ERR_API_UNSUPPORTED_MEDIA_TYPE",
                                "Content-Type must be application/json");
  }
  // The route bounds the read at kAnalyticsBodyReadBytes.
  auto body = req.ReadBody();
  const bool too_large = body.ok() ? body->size() > kMaxAnalyticsBodyBytes
                                   : errors::Is(body.error(), http::ErrBodyTooLarge);
  if (too_large) {
    return WriteFailureEnvelope(resp, 413, "ERR_API_REQUEST_TOO_LARGE",
                                "Analytics sync request body exceeds 8MiB size limit");
  }
  if (!body.ok()) {
    if (http::PrepareBodyErrorAnswer(resp, body.error()) == 503) {
      return WriteFailureEnvelope(resp, 503, "ERR_API_SERVER_BUSY", kServerBusy);
    }
    return WriteFailureEnvelope(resp, 400, kMalformed, "Failed to read request body");
  }
  // The tree is bounded by the body and held in the server's body budget while the events are
  // decoded and stored.
  BodyDocument document(req);
  auto doc = document.Parse(*body);
  if (!doc.ok()) {
    switch (BodyDocument::PrepareAnswer(resp, doc.error())) {
      case 413:
        return WriteFailureEnvelope(resp, 413, "ERR_API_REQUEST_TOO_LARGE",
                                    "Analytics sync request body is too large to decode");
      case 503:
        return WriteFailureEnvelope(resp, 503, "ERR_API_SERVER_BUSY", kServerBusy);
      default:
        return WriteFailureEnvelope(resp, 400, kMalformed, "Malformed JSON request body");
    }
  }
  if (!doc->is_object()) {
    return WriteFailureEnvelope(resp, 400, kMalformed, "Malformed JSON request body");
  }
  if (doc->Find("organization_id") != nullptr) {
    return WriteFailureEnvelope(resp, 400, kMalformed,
                                "Caller organization_id property override attempt is prohibited");
  }
  std::vector<syncEventItem> events;
  json::ObjectDecoder d(*doc, {.strict = true});
  d.Array<syncEventItem>("events", &events, DecodeEvent);
  if (auto s = d.Finish(); !s.ok()) {
    return WriteFailureEnvelope(
        resp, 400, kMalformed,
        fmt::format("Malformed or unknown property in request JSON: {}", s.error().message()));
  }
  if (events.empty()) {
    return WriteFailureEnvelope(resp, 400, "ERR_API_EMPTY_ANALYTICS_BATCH",
                                "Analytics events batch cannot be empty");
  }
  if (events.size() > kMaxAnalyticsEvents) {
    return WriteFailureEnvelope(resp, 400, "ERR_API_ANALYTICS_BATCH_LIMIT_EXCEEDED",
                                "Analytics events batch exceeds max limit of 1000 items");
  }
  const std::string subject = GetSubjectIDFromContext(req).first;
  const timefmt::Time now = clock_.Now().UTC();
  const service::Context& ctx = req.context();

  for (size_t i = 0; i < events.size(); ++i) {
    const syncEventItem& e = events[i];
    if (auto refusal = CheckEventFields(i, e)) return Refuse(resp, *refusal);
    EventOptInFacts facts;
    auto cert = service_->QueryCertificate(ctx, e.AssetID, "");
    if (cert.ok()) {
      facts.certificate_read = true;
      facts.opted_in = OptedIn(containers_.get(), ctx, *cert);
      if (facts.opted_in) {
        facts.publisher_key =
            engine::verification::ResolvePublisherKey(publisherKeys_.get(), ctx, cert->Issuer);
      }
    }
    if (auto refusal = CheckEventOptIn(i, e, facts)) return Refuse(resp, *refusal);
  }

  auto answer = [&resp](size_t processed) {
    json::Writer w;
    w.BeginObject().Member("status", "success").Member("processed_count", processed).EndObject();
    auto body = w.FinishDocument();
    http::WriteJSON(resp, 200, body.ok() ? std::move(body).value() : std::string());
  };
  if (db_ == nullptr) return answer(events.size());

  // Only digests of the nonces go further; the raw nonces are dropped here.
  repository::AnalyticsBatch batch{subject, now, {}};
  batch.Events.reserve(events.size());
  for (syncEventItem& e : events) {
    batch.Events.push_back({e.AssetID, crypto::Sha256Hex(e.ClientNonce)});
    std::string().swap(e.ClientNonce);
  }
  const repository::Context store_ctx = req.context().Within(kAnalyticsDatabaseTimeout);
  auto processed = repository::pgAnalyticsRepository(db_).RecordEvents(store_ctx, batch);
  if (!processed.ok()) {
    const errors::Error& err = processed.error();
    std::string_view message = "Failed to commit database transaction";
    if (errors::Is(err, repository::ErrAnalyticsBeginFailed)) {
      message = "Failed to start database transaction";
    } else if (errors::Is(err, repository::ErrAnalyticsDedupFailed)) {
      message = "Database dedup query failed";
    } else if (errors::Is(err, repository::ErrAnalyticsAggregateFailed)) {
      message = "Database daily aggregate query failed";
    }
    log::Printf("[ERROR] Analytics sync failed: {}", err.message());
    return WriteFailureEnvelope(resp, 500, kMalformed, message);
  }
  static platform::metrics::Counter& accepted = platform::metrics::Default().NewCounter(
      "orva_analytics_events_accepted_total", "Analytics events counted for the first time.");
  static platform::metrics::Counter& duplicates = platform::metrics::Default().NewCounter(
      "orva_analytics_events_deduplicated_total", "Analytics events already counted (same nonce).");
  accepted.Inc({}, static_cast<double>(*processed));
  duplicates.Inc({}, static_cast<double>(static_cast<int64_t>(events.size()) - *processed));
  answer(static_cast<size_t>(*processed));
}

}  // namespace orva::handler
