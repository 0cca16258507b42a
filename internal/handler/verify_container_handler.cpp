// POST /v1/verify/container: a person's own copy of a signed container, judged as the registry
// judges the container it stores for the certificate (GET /v1/verify), with the checks behind
// the verdict in the shared vocabulary of engine/verification/checks.h.
//
// The body is read against the route's bound (kMaxVerifyContainerBodyBytes) inside the server's
// body budget; the container is split in place (views into the body, no copy) and nothing of it
// is stored. The certificate is read through the service like every ecosystem read, so an
// active certificate is refreshed (and freshly signed) by it, exactly as GET /v1/verify does.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/errors.h"
#include "internal/engine/container/container.h"
#include "internal/engine/crypto/crypto.h"
#include "internal/engine/evidence/evidence.h"
#include "internal/engine/verification/checks.h"
#include "internal/engine/verification/publisher_key_repository.h"
#include "internal/engine/verification/verifier.h"
#include "internal/handler/body_json.h"
#include "internal/handler/error_response.h"
#include "internal/handler/request_logger.h"
#include "internal/handler/server.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/log/log.h"
#include "internal/platform/strings/ascii.h"
#include "internal/platform/timefmt/rfc3339.h"
#include "internal/service/certificate_signing.h"

namespace orva::handler {
namespace {

namespace errors = platform::errors;
namespace http = platform::http;
namespace json = platform::json;
namespace verification = engine::verification;

constexpr std::string_view kMalformed = "ERR_API_MALFORMED_REQUEST";

// The registry's signature over the certificate, checked under the registry's own public key
// (the second half of its 64-byte private key) over the certificate's signing payload.
bool RegistrySignatureValid(const domain::Certificate& cert, std::string_view registry_key) {
  auto signature = platform::encoding::HexDecode(cert.issuer_signature);
  return signature.ok() && signature->size() == 64 &&
         engine::crypto::Verify(registry_key, service::CertificatePayload(cert), *signature);
}

void WriteManifest(json::Writer& w, const domain::Manifest& m) {
  w.BeginObject()
      .Member("asset_name", m.asset_name)
      .Member("creator", m.creator)
      .Member("issuer", m.issuer)
      .Member("created_at", platform::timefmt::FormatRFC3339Nano(m.created_at))
      .Member("asset_size", m.asset_size)
      .Member("payload_format", m.payload_format)
      .Member("asset_hash", m.asset_hash)
      .EndObject();
}

// Answers 413 (or 503 when the body budget is spent) when the container's manifest is too large
// to decode within the body's tree bound, and returns true; false when the handler goes on.
//
// A manifest may fill the whole body, and its JSON tree may take many times its text: it is
// parsed once under the body's tree bound, reserved in the body budget, before the engine
// decodes it. The reservation lasts (with `document`) while the engine builds the same tree
// again, so that tree is paid for too; a syntax error is left for the engine to report.
bool RefuseOversizedManifest(BodyDocument& document, std::string_view manifest,
                             http::Response& resp) {
  auto tree = document.Parse(manifest);
  if (tree.ok() || !(errors::Is(tree.error(), json::ErrTooLarge) ||
                     errors::Is(tree.error(), json::ErrNoMemory))) {
    return false;
  }
  if (BodyDocument::PrepareAnswer(resp, tree.error()) == 503) {
    WriteFailureEnvelope(resp, 503, "ERR_API_SERVER_BUSY", kServerBusy);
  } else {
    WriteFailureEnvelope(resp, 413, "ERR_API_REQUEST_TOO_LARGE",
                         "Container manifest is too large to decode");
  }
  return true;
}

// The checks behind the verdict and the verdict itself (the answer's trust_state).
struct Verdict {
  std::vector<verification::Check> checks;
  std::string_view trust_state = "UNKNOWN";
};

Verdict Judge(const verification::VerificationResult& r,
              const std::optional<domain::Certificate>& cert, const std::string& issuer,
              bool key_known, bool signature_valid, std::string_view registry_private_key) {
  Verdict v;
  v.checks.push_back(verification::CreatorSignatureCheck(key_known, signature_valid));
  v.checks.push_back(verification::PayloadHashCheck(r.hash_valid));
  v.checks.push_back(verification::CertificateFoundCheck(cert.has_value()));
  if (cert) {
    const auto state = verification::CertificateStateCheck(
        cert->status, cert->reason_code.value_or(""), cert->updated_at, cert->valid_until);
    const std::string_view registry_key =
        registry_private_key.size() == 64 ? registry_private_key.substr(32) : std::string_view();
    const bool registry_valid = RegistrySignatureValid(*cert, registry_key);
    v.checks.push_back(state);
    v.checks.push_back(verification::RegistrySignatureCheck(registry_valid));
    if (state.code == verification::kCertificateRevoked) {
      v.trust_state = "REVOKED";
    } else if (state.code == verification::kCertificateExpired) {
      v.trust_state = "EXPIRED";
    } else {
      const bool trusted = key_known && signature_valid && r.hash_valid && registry_valid;
      v.trust_state = trusted ? "VERIFIED" : "UNTRUSTED";
    }
  }
  v.checks.push_back(verification::PublisherKeyCheck(key_known, issuer));
  return v;
}

void WriteVerdict(http::Response& resp, const Verdict& v,
                  const verification::VerificationResult& r) {
  json::Writer w;
  w.BeginObject().Member("trust_state", v.trust_state).Member("certificate_id", r.certificate_id);
  w.Key("checks").BeginArray();
  for (const auto& check : v.checks) {
    w.BeginObject()
        .Member("code", check.code)
        .Member("passed", check.passed)
        .Member("message", check.message)
        .EndObject();
  }
  w.EndArray().Key("manifest");
  WriteManifest(w, r.manifest);
  w.EndObject();
  auto out = w.FinishDocument();
  resp.set_status(200);
  resp.set_body(out.ok() ? std::move(out).value() : std::string());
}

}  // namespace

void Server::HandleVerifyContainer(http::Request& req, http::Response& resp) const {
  resp.SetHeader("Content-Type", "application/json");
  auto body = req.ReadBody();
  if (!body.ok()) {
    switch (http::PrepareBodyErrorAnswer(resp, body.error())) {
      case 413:
        return WriteFailureEnvelope(resp, 413, "ERR_API_REQUEST_TOO_LARGE",
                                    "Container exceeds the 32 MiB limit of this endpoint");
      case 503:
        return WriteFailureEnvelope(resp, 503, "ERR_API_SERVER_BUSY", kServerBusy);
      default:
        return WriteFailureEnvelope(resp, 400, kMalformed, "Failed to read request body");
    }
  }
  const std::string_view data = *body;

  BodyDocument document(req);
  auto sections = engine::container::Unpack(data);
  if (sections.ok() && RefuseOversizedManifest(document, sections->manifest, resp)) return;

  // Framing, manifest and payload digest, without a key yet: the key depends on the issuer the
  // certificate (or, without one, the manifest) names.
  auto local = verification::VerifyWithRegistry(data, {}, {}, {});
  if (!local.ok() || !sections.ok()) {
    return WriteFailureEnvelope(
        resp, 400, kMalformed,
        "The body is not a readable signed container: " +
            (local.ok() ? sections.error().message() : local.error().message()));
  }
  const verification::VerificationResult& r = *local;

  std::optional<domain::Certificate> cert;
  if (auto found = service_->QueryCertificate(req.context(), r.certificate_id, RequestIDOf(req));
      found.ok()) {
    cert = std::move(found).value();
  } else if (!errors::Is(found.error(), domain::ErrCertificateNotFound)) {
    platform::log::Printf("[ERROR] Verify container failed: {}", found.error().message());
    return WriteFailureEnvelope(resp, 500, kMalformed, "Failed to query certificate asset");
  }

  // The publisher key of the certificate's issuer, as GET /v1/verify uses it; without a
  // certificate, of the issuer the manifest names.
  const std::string issuer = cert ? cert->issuer : r.manifest.issuer;
  const auto key = verification::ResolvePublisherKey(publisher_keys_.get(), req.context(), issuer);
  const bool key_known = key.problem == verification::PublisherKeyProblem::kNone;
  const bool signature_valid =
      key_known && engine::evidence::Evidence{.manifest = r.manifest,
                                              .manifest_bytes = sections->manifest,
                                              .signature = sections->signature,
                                              .public_key = key.key}
                       .Validate();

  WriteVerdict(resp, Judge(r, cert, issuer, key_known, signature_valid, cfg_.issuer_private_key),
               r);
}

}  // namespace orva::handler
