#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "internal/engine/container/container.h"
#include "internal/handler/analytics_handlers.h"
#include "internal/handler/context.h"
#include "internal/handler/error_response.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/encoding/base64.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/json/decoder.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/metrics/registry.h"
#include "internal/platform/timefmt/rfc3339.h"

namespace orva::handler {

namespace {

namespace errors = platform::errors;
namespace http = platform::http;
namespace json = platform::json;
namespace pg = platform::pg;
namespace timefmt = platform::timefmt;
namespace crypto = platform::crypto;
namespace encoding = platform::encoding;

constexpr std::string_view kMalformed = "ERR_API_MALFORMED_REQUEST";
constexpr std::string_view kOptInRequired = "ERR_API_ANALYTICS_OPT_IN_REQUIRED";
constexpr std::string_view kOptInInvalid = "ERR_API_ANALYTICS_OPT_IN_INVALID";
constexpr std::string_view kEventType = "PLAYBACK_START";

// Statement 1: the event's dedup row; a row comes back only when this batch inserted it.
constexpr std::string_view kInsertDedup =
    "INSERT INTO usage_events_dedup (dedup_hash, org_subject_id, asset_id, hashed_nonce, "
    "created_at) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (org_subject_id, asset_id, hashed_nonce) DO NOTHING "
    "RETURNING (xmax = 0) AS inserted";
// Statement 2: one more event in the organization's daily aggregate of the asset. updated_at
// is kept current by the table (default on insert, trigger on update).
constexpr std::string_view kUpsertDaily =
    "INSERT INTO usage_stats_daily (aggregate_id, org_subject_id, asset_id, bucket_start, "
    "usage_count) VALUES ($1, $2, $3, $4, 1) "
    "ON CONFLICT (aggregate_id) DO UPDATE SET usage_count = usage_stats_daily.usage_count + 1";

struct syncEventItem {
  std::string AssetID;
  std::string ClientNonce;
  std::string Timestamp;
  std::string EventType;
  std::string PublisherOptInProof;
};

errors::Status DecodeEvent(const json::Value& v, syncEventItem* e) {
  json::ObjectDecoder d(v, {.strict = true});
  d.Field("asset_id", &e->AssetID)
      .Field("client_nonce", &e->ClientNonce)
      .Field("timestamp", &e->Timestamp)
      .Field("event_type", &e->EventType)
      .Field("publisher_opt_in_proof", &e->PublisherOptInProof);
  return d.Finish();
}

bool IsCertID(std::string_view s) { return s.size() == 64 && encoding::IsLowerHex(s); }

// Standard Base64 with padding, then URL-safe without, then standard without.
std::optional<std::string> DecodeProof(std::string_view text) {
  if (auto b = encoding::Base64StdDecode(text); b.ok()) return std::move(b).value();
  if (auto b = encoding::Base64RawUrlDecode(text); b.ok()) return std::move(b).value();
  if (auto b = encoding::Base64RawStdDecode(text); b.ok()) return std::move(b).value();
  return std::nullopt;
}

// The stored manifest's "usage_opt_in", when the container can be read and says so, overrides
// the certificate's flag (a false one included).
bool OptedIn(service::Service& svc, const service::Context& ctx, const domain::Certificate& cert) {
  bool opted_in = cert.UsageOptIn;
  auto bytes = svc.GetContainerMediaBytes(ctx, cert.CertificateID);
  if (!bytes.ok() || bytes->empty()) return opted_in;
  auto sections = engine::container::Unpack(*bytes);
  if (!sections.ok()) return opted_in;
  auto manifest = json::Parse(sections->manifest);
  if (!manifest.ok() || !manifest->is_object()) return opted_in;
  if (const json::Value* flag = manifest->Find("usage_opt_in"); flag && flag->is_bool()) {
    opted_in = flag->bool_value();
  }
  return opted_in;
}

pg::Param TimeParam(const timefmt::Time& t) {
  if (auto tp = t.ToSysTime()) return pg::Param::Time(*tp);
  return pg::Param(timefmt::FormatNano9UTC(t));
}

}  // namespace

void AnalyticsHandlers::handleSyncAnalytics(http::Request& req, http::Response& resp) const {
  resp.SetHeader("Content-Type", "application/json");
  if (!req.Header("Content-Type").starts_with("application/json")) {
    return WriteFailureEnvelope(resp, 415, "ERR_API_UNSUPPORTED_MEDIA_TYPE",
                                "Content-Type must be application/json");
  }
  // The server has buffered the whole body under its own, larger limit.
  if (req.body().size() > kMaxAnalyticsBodyBytes) {
    return WriteFailureEnvelope(resp, 413, "ERR_API_REQUEST_TOO_LARGE",
                                "Analytics sync request body exceeds 8MiB size limit");
  }
  auto doc = json::Parse(req.body());
  if (!doc.ok() || !doc->is_object()) {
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
  const service::Context ctx;

  for (size_t i = 0; i < events.size(); ++i) {
    const syncEventItem& e = events[i];
    auto refuse = [&](int status, std::string_view code, std::string_view what) {
      WriteFailureEnvelope(resp, status, code, fmt::format("Event[{}]: {}", i, what));
    };
    if (!IsCertID(e.AssetID)) return refuse(400, kMalformed, "invalid asset_id format");
    if (e.ClientNonce.empty() || e.ClientNonce.size() > kMaxClientNonceBytes) {
      return refuse(400, kMalformed, "client_nonce must be 1..128 UTF-8 bytes");
    }
    if (e.EventType != kEventType)
      return refuse(400, kMalformed, "event_type must be PLAYBACK_START");
    if (e.PublisherOptInProof.size() > kMaxPublisherProofBytes) {
      return refuse(400, "ERR_API_PUBLISHER_PROOF_TOO_LARGE",
                    "publisher_opt_in_proof exceeds 4096 bytes limit");
    }
    if (!e.Timestamp.ends_with('Z')) {
      return refuse(400, kMalformed, "timestamp must be formatted in UTC terminating with Z");
    }
    if (!timefmt::ParseRFC3339(e.Timestamp).ok()) {
      return refuse(400, kMalformed, "invalid RFC3339 timestamp string");
    }
    auto cert = service_->QueryCertificate(ctx, e.AssetID, "");
    if (!cert.ok() || !OptedIn(*service_, ctx, *cert)) {
      return refuse(422, kOptInRequired,
                    fmt::format("publisher opt-in required for asset {}", e.AssetID));
    }
    if (e.PublisherOptInProof.empty()) {
      return refuse(422, kOptInRequired, "publisher opt-in proof missing");
    }
    auto proof = DecodeProof(e.PublisherOptInProof);
    if (!proof || proof->size() < crypto::kEd25519SignatureSize) {
      return refuse(422, kOptInInvalid, "cryptographically invalid publisher opt-in proof");
    }
    if (publisherKeys_ == nullptr || cert->Issuer.empty()) {
      return refuse(422, kOptInInvalid,
                    "authoritative publisher key repository not configured or missing issuer");
    }
    auto key_hex = publisherKeys_->GetPublisherPublicKey({}, cert->Issuer);
    if (!key_hex.ok() || key_hex->empty()) {
      return refuse(422, kOptInInvalid, "authoritative publisher key resolution failed for issuer");
    }
    auto key = encoding::HexDecode(*key_hex);
    if (!key.ok() || key->size() != crypto::kEd25519PublicKeySize) {
      return refuse(422, kOptInInvalid, "invalid publisher public key format");
    }
    const std::string message = e.AssetID + ":" + e.Timestamp + ":" + e.EventType;
    if (!crypto::Ed25519Verify(*key, message,
                               std::string_view(*proof).substr(0, crypto::kEd25519SignatureSize))) {
      return refuse(422, kOptInInvalid,
                    "cryptographically invalid publisher opt-in proof signature");
    }
  }

  auto answer = [&resp](size_t processed) {
    json::Writer w;
    w.BeginObject().Member("status", "success").Member("processed_count", processed).EndObject();
    auto body = w.FinishDocument();
    http::WriteJSON(resp, 200, body.ok() ? std::move(body).value() : std::string());
  };
  if (db_ == nullptr) return answer(events.size());

  // Only digests of the nonces go further; the raw nonces are dropped here.
  struct Digests {
    std::string hashed_nonce;
    std::string dedup_hash;
  };
  std::vector<Digests> digests(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    digests[i].hashed_nonce = crypto::Sha256Hex(events[i].ClientNonce);
    digests[i].dedup_hash =
        crypto::Sha256Hex(subject + ":" + events[i].AssetID + ":" + digests[i].hashed_nonce);
    std::string().swap(events[i].ClientNonce);
  }
  // Rows are locked in (asset, nonce digest) order, the same in every batch, so two batches
  // touching the same aggregates or events wait for each other instead of deadlocking. The
  // count does not depend on the order.
  std::vector<size_t> order(events.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (events[a].AssetID != events[b].AssetID) return events[a].AssetID < events[b].AssetID;
    return digests[a].hashed_nonce < digests[b].hashed_nonce;
  });

  const pg::QueryOptions opts{.deadline =
                                  std::chrono::steady_clock::now() + kAnalyticsDatabaseTimeout};
  auto tx = db_->Begin(opts.deadline);
  if (!tx.ok()) {
    return WriteFailureEnvelope(resp, 500, kMalformed, "Failed to start database transaction");
  }
  const timefmt::Time bucket_start = now.Truncate(std::chrono::hours(24));
  const std::string bucket_text = timefmt::FormatRFC3339(bucket_start);
  size_t processed = 0;
  for (size_t i : order) {
    const std::string& asset = events[i].AssetID;
    auto inserted = tx->Query(
        kInsertDedup,
        {digests[i].dedup_hash, subject, asset, digests[i].hashed_nonce, TimeParam(now)}, opts);
    if (!inserted.ok()) {
      return WriteFailureEnvelope(resp, 500, kMalformed, "Database dedup query failed");
    }
    if (inserted->empty()) continue;
    auto is_new = inserted->row(0).Bool(0);
    if (!is_new.ok()) {
      return WriteFailureEnvelope(resp, 500, kMalformed, "Database dedup query failed");
    }
    if (!*is_new) continue;
    const std::string aggregate_id = crypto::Sha256Hex(subject + ":" + asset + ":" + bucket_text);
    auto counted =
        tx->Exec(kUpsertDaily, {aggregate_id, subject, asset, TimeParam(bucket_start)}, opts);
    if (!counted.ok()) {
      return WriteFailureEnvelope(resp, 500, kMalformed, "Database daily aggregate query failed");
    }
    ++processed;
  }
  if (!tx->Commit().ok()) {
    return WriteFailureEnvelope(resp, 500, kMalformed, "Failed to commit database transaction");
  }
  static platform::metrics::Counter& accepted = platform::metrics::Default().NewCounter(
      "orva_analytics_events_accepted_total", "Analytics events counted for the first time.");
  static platform::metrics::Counter& duplicates = platform::metrics::Default().NewCounter(
      "orva_analytics_events_deduplicated_total", "Analytics events already counted (same nonce).");
  accepted.Inc({}, static_cast<double>(processed));
  duplicates.Inc({}, static_cast<double>(events.size() - processed));
  answer(processed);
}

}  // namespace orva::handler
