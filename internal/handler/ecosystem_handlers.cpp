// The public read endpoints of the ecosystem API: GET /v1/verify, GET /v1/certificates/status and
// GET /v1/metadata/container. All three share one prelude (only "cert_id" is accepted, it must
// match kCertIDRegex, and the certificate is read through the service, which refreshes an active
// one) and answer every failure with the failure envelope.

#include <string>
#include <string_view>

#include "internal/domain/certificate.h"
#include "internal/domain/certificate_id.h"
#include "internal/domain/errors.h"
#include "internal/engine/container/container.h"
#include "internal/platform/jcs/jcs.h"
#include "internal/engine/sandbox/decoder_boundary.h"
#include "internal/engine/verification/publisher_key_repository.h"
#include "internal/engine/verification/verifier.h"
#include "internal/handler/error_response.h"
#include "internal/handler/request_logger.h"
#include "internal/handler/server.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/metrics/registry.h"
#include "internal/platform/strings/ascii.h"
#include "internal/platform/timefmt/clock.h"
#include "internal/platform/timefmt/rfc3339.h"

namespace orva::handler {
namespace {

namespace errors = platform::errors;
namespace http = platform::http;
namespace json = platform::json;
namespace timefmt = platform::timefmt;
namespace verification = engine::verification;

constexpr std::string_view kMalformed = "ERR_API_MALFORMED_REQUEST";
constexpr std::string_view kNotFoundCode = "ERR_API_RESOURCE_NOT_FOUND";
constexpr std::string_view kKeyCode = "ERR_API_ANALYTICS_OPT_IN_INVALID";
constexpr std::string_view kBadCertID =
    "Invalid or missing cert_id parameter: must be 64-char lowercase hex string";

struct PreludeMessages {
  std::string_view not_found;
  std::string_view failed;
};
constexpr PreludeMessages kVerifyMessages{"The requested certificate asset was not found",
                                          "Failed to query certificate asset"};
constexpr PreludeMessages kStatusMessages{"The requested certificate status asset was not found",
                                          "Failed to query certificate status"};
constexpr PreludeMessages kMetadataMessages{"The requested container metadata asset was not found",
                                            "Failed to query container metadata"};

// "2025-03-01T10:00:00Z", "2025-03-01T10:00:00.5Z": UTC, fraction without trailing zeros.
std::string FormatUTC(const timefmt::Time& t) { return timefmt::FormatRFC3339Nano(t.UTC()); }

void WriteBody(http::Response& resp, json::Writer& w) {
  auto body = w.FinishDocument();
  resp.set_status(200);
  resp.set_body(body.ok() ? std::move(body).value() : std::string());
}

// Steps shared by the three endpoints: Content-Type, the query check and the certificate read.
// Answers the failure itself and returns nullopt, or returns the certificate.
std::optional<domain::Certificate> Prelude(service::Service& service, const http::Request& req,
                                           http::Response& resp, const PreludeMessages& messages) {
  resp.SetHeader("Content-Type", "application/json");
  for (const auto& [name, value] : req.query_params()) {
    if (name != "cert_id") {
      WriteFailureEnvelope(resp, 400, kMalformed, "Unknown query parameter '" + name + "'");
      return std::nullopt;
    }
  }
  const std::string id(req.Query("cert_id"));
  if (!domain::IsCertID(id)) {
    WriteFailureEnvelope(resp, 400, kMalformed, kBadCertID);
    return std::nullopt;
  }
  auto cert = service.QueryCertificate(req.context(), id, RequestIDOf(req));
  if (!cert.ok()) {
    if (errors::Is(cert.error(), domain::ErrCertificateNotFound)) {
      WriteFailureEnvelope(resp, 404, kNotFoundCode, messages.not_found);
    } else {
      WriteFailureEnvelope(resp, 400, kMalformed, messages.failed);
    }
    return std::nullopt;
  }
  return std::move(cert).value();
}

// Every number of the tree replaced by its nearest double, as a reader into doubles would hold
// it. False when a number lies beyond the double range.
bool NumbersToDoubles(json::Value& v) {
  if (v.is_number()) {
    auto d = v.AsDouble();
    if (!d.ok()) return false;
    v = json::Value::Double(*d);
    return true;
  }
  if (v.is_array()) {
    for (auto& element : v.mutable_elements()) {
      if (!NumbersToDoubles(element)) return false;
    }
  } else if (v.is_object()) {
    for (auto& member : v.mutable_members()) {
      if (!NumbersToDoubles(member.value)) return false;
    }
  }
  return true;
}

// The manifest as a generic object with double-precision numbers; nullopt when the bytes are not
// one JSON object (or null) or a number is out of range.
std::optional<json::Value> ReadManifestObject(std::string_view manifest_bytes) {
  auto tree = json::Parse(manifest_bytes);
  if (!tree.ok() || !(tree->is_object() || tree->is_null())) return std::nullopt;
  if (!NumbersToDoubles(*tree)) return std::nullopt;
  return std::move(tree).value();
}

// The stored container's excerpt; without a store, no container is stored.
errors::Result<engine::container::Excerpt> ReadExcerpt(
    repository::ContainerStore* store, const platform::context::Context& ctx,
    const std::string& certificate_id, repository::ContainerStore::PayloadDigest digest) {
  if (store == nullptr) return domain::ErrCertificateNotFound;
  return store->ReadExcerpt(ctx, certificate_id, digest);
}

// What the metadata endpoint canonicalizes when the manifest cannot be read as an object.
json::Value CertificateSummary(const domain::Certificate& cert) {
  return json::Value::Object({
      {"certificate_id", json::Value::String(cert.certificate_id)},
      {"creator_public_key", json::Value::String(cert.creator_public_key)},
      {"issued_at", json::Value::String(FormatUTC(cert.issued_at))},
      {"issuer", json::Value::String(cert.issuer)},
      {"status", json::Value::String(cert.status)},
  });
}

}  // namespace

void Server::HandleVerifyAsset(http::Request& req, http::Response& resp) const {
  auto cert = Prelude(*service_, req, resp, kVerifyMessages);
  if (!cert) return;

  // A missing or unreadable container is no failure here: it verifies as untrusted (an empty
  // excerpt fails to unpack as empty bytes do). The payload is not read, only its digest.
  engine::container::Excerpt container;
  if (auto excerpt = ReadExcerpt(containers_.get(), req.context(), cert->certificate_id,
                                 repository::ContainerStore::PayloadDigest::kCompute);
      excerpt.ok()) {
    container = std::move(excerpt).value();
  }

  const auto key =
      verification::ResolvePublisherKey(publisher_keys_.get(), req.context(), cert->issuer);
  static platform::metrics::Counter& verdicts = platform::metrics::Default().NewCounter(
      "orva_verification_verdicts_total",
      "GET /v1/verify answers by trust state (NO_PUBLISHER_KEY: the key could not be resolved).",
      {"verdict"});
  if (key.problem != verification::PublisherKeyProblem::kNone) verdicts.Inc({"NO_PUBLISHER_KEY"});
  switch (key.problem) {
    case verification::PublisherKeyProblem::kNone:
      break;
    case verification::PublisherKeyProblem::kNoRepositoryOrIssuer:
      return WriteFailureEnvelope(
          resp, 422, kKeyCode,
          "Authoritative publisher key repository not configured or missing issuer");
    case verification::PublisherKeyProblem::kResolutionFailed:
      return WriteFailureEnvelope(resp, 422, kKeyCode,
                                  "Authoritative publisher key resolution failed for issuer");
    case verification::PublisherKeyProblem::kInvalidFormat:
      return WriteFailureEnvelope(resp, 422, kKeyCode, "Invalid publisher public key format");
  }

  // Only the container's own integrity counts; the certificate's state comes from the read
  // above. The verification's registry step — the certificate its signature names, queried as
  // GET /v1/certificates/{id} would (refreshed and audited) — runs here, in this process, and
  // its answer is not used either. (Over HTTP it would go to a fixed address, which on a shared
  // host or with SERVER_PORT set is not this registry.)
  const verification::Verifier verifier{.registry_url = "", .registry_pub = key.key};
  const auto result = verifier.VerifyAssetExcerpt(container, key.key);
  if (result.ok()) {
    (void)service_->QueryCertificate(req.context(), result->certificate_id, RequestIDOf(req));
  }
  bool crypto_valid = result.ok() && result->signature_valid && result->hash_valid;

  std::string_view trust_state;
  if (platform::strings::EqualsIgnoreAsciiCase(cert->status, "revoked")) {
    crypto_valid = false;
    trust_state = "REVOKED";
  } else if (platform::strings::EqualsIgnoreAsciiCase(cert->status, "expired")) {
    crypto_valid = false;
    trust_state = "EXPIRED";
  } else {
    trust_state = crypto_valid ? "VERIFIED" : "UNTRUSTED";
  }
  verdicts.Inc({trust_state});

  json::Writer w;
  w.BeginObject()
      .Member("certificate_id", cert->certificate_id)
      .Member("asset_id", cert->certificate_id)
      .Member("crypto_valid", crypto_valid)
      .Member("trust_state", trust_state)
      .EndObject();
  WriteBody(resp, w);
}

void Server::HandleGetCertStatus(http::Request& req, http::Response& resp) const {
  auto cert = Prelude(*service_, req, resp, kStatusMessages);
  if (!cert) return;

  const timefmt::Time now = clock_->Now();
  // The window is half-open: the certificate has expired at the instant ValidUntil is reached.
  const bool expired = !(now < cert->valid_until);
  json::Writer w;
  w.BeginObject()
      .Member("certificate_id", cert->certificate_id)
      .Member("asset_id", cert->certificate_id)
      .Member("issuer_id", cert->issuer.empty() ? std::string(service::kIssuer) : cert->issuer)
      .Member("issued_at", FormatUTC(cert->issued_at))
      .Member("valid_until", FormatUTC(cert->valid_until))
      .Member("status", platform::strings::EqualsIgnoreAsciiCase(cert->status, "revoked")
                            ? "REVOKED"
                            : "ACTIVE")
      .Member("expired", expired)
      .EndObject();
  WriteBody(resp, w);
}

void Server::HandleGetContainerMetadata(http::Request& req, http::Response& resp) const {
  auto cert = Prelude(*service_, req, resp, kMetadataMessages);
  if (!cert) return;

  // Header, manifest and signature only; a missing or empty container is ErrCertificateNotFound.
  auto container = ReadExcerpt(containers_.get(), req.context(), cert->certificate_id,
                               repository::ContainerStore::PayloadDigest::kSkip);
  if (!container.ok()) {
    return WriteFailureEnvelope(resp, 422, kMalformed, "Failed to retrieve container media bytes");
  }
  const engine::sandbox::DecoderBoundary decoder;
  auto decoded = decoder.DecodeContainerExcerpt(req.context(), std::move(container).value());
  if (!decoded.ok()) {
    return WriteFailureEnvelope(resp, 422, kMalformed,
                                "Failed to decode container: " + decoded.error().message());
  }

  std::optional<json::Value> manifest = ReadManifestObject(decoded->manifest_bytes);
  auto canonical =
      platform::jcs::CanonicalizeJCS(manifest ? *manifest : CertificateSummary(*cert));
  if (!canonical.ok()) {
    return WriteFailureEnvelope(resp, 500, kMalformed,
                                "Failed to generate RFC 8785 canonical manifest JCS");
  }
  json::Writer w;
  w.BeginObject()
      .Member("certificate_id", cert->certificate_id)
      .Member("asset_id", cert->certificate_id)
      .Member("manifest_jcs", *canonical)
      .EndObject();
  WriteBody(resp, w);
}

}  // namespace orva::handler
