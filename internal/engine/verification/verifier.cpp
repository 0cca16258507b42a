/*
 * Turns a signed container, whole or as an excerpt, into a VerificationResult in two stages. Both
 * entry points frame their input into sections and hand them to VerifyFramed, which decodes the
 * manifest, checks signature and payload digest and then, given a registry address, takes over the
 * registry fields from VerifyRegistryCertOnly. On that path errors come only from framing and
 * manifest decoding; later problems become fields of the result. Nothing is kept between calls.
 */
#include "internal/engine/verification/verifier.h"

#include <fmt/format.h>

#include <utility>

#include "internal/engine/container/container.h"
#include "internal/engine/crypto/crypto.h"
#include "internal/engine/crypto/jcs/certificate_payload.h"
#include "internal/engine/evidence/evidence.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/json/decoder.h"
#include "internal/platform/json/reader.h"

namespace orva::engine::verification {

namespace http = platform::http;
namespace json = platform::json;
using platform::errors::Result;

// Members are bound in one chain and the outcome is asked for once, at Finish; on failure the
// partly filled `cert` is dropped and only the error goes back.
Result<RegistryCert> DecodeRegistryCert(std::string_view body) {
  auto value = json::Parse(body);
  if (!value.ok()) return value.error();
  RegistryCert cert;
  json::ObjectDecoder d(*value);
  d.Field("certificate_id", &cert.certificate_id)
      .Field("issuer", &cert.issuer)
      .Field("status", &cert.status)
      .Field("issued_at", &cert.issued_at)
      .Field("valid_until", &cert.valid_until)
      .Field("issuer_signature", &cert.issuer_signature)
      .Field("creator_public_key", &cert.creator_public_key)
      .Field("reason_code", &cert.reason_code)
      .Field("updated_at", &cert.updated_at);
  auto done = d.Finish();
  if (!done.ok()) return done.error();
  return cert;
}

namespace {

// What both entry points hand over once the container is framed: the manifest and signature
// sections, and the payload, either itself (whole container) or only as its SHA-256 digest
// (excerpt). The payload is hashed only after the manifest has decoded.
struct FramedContainer {
  // The bytes as they stand in the container: the signature is checked over these, not over a
  // re-encoding of the decoded manifest.
  std::string_view manifest;
  std::string_view signature;
  std::string_view payload;         // empty when only the digest is known
  std::string_view payload_sha256;  // 32 raw bytes; empty: hash `payload`
};

// A failed signature or hash check does not stop the registry step, so a result can carry
// signature_valid false next to registry_verified true; callers have to read each flag on its own.
Result<VerificationResult> VerifyFramed(const FramedContainer& c, std::string_view pub_key,
                                        std::string_view registry_url,
                                        std::string_view registry_pub_key) {
  domain::Manifest manifest;
  // Comes first because asset_hash is needed for the comparison below, and an unreadable manifest
  // ends the call before any hashing or network request.
  auto decoded = domain::DecodeManifest(c.manifest, &manifest);
  if (!decoded.ok()) return decoded.error().Wrap("failed to deserialize manifest");

  VerificationResult r;
  r.signature_valid = evidence::Evidence{.manifest = manifest,
                                         .manifest_bytes = c.manifest,
                                         .signature = c.signature,
                                         .public_key = pub_key}
                          .Validate();
  // A given digest is only re-encoded, 32 raw bytes to 64 hex characters. An empty one selects
  // hashing, which is also right for a whole container whose payload is empty.
  r.sha256_hash = platform::encoding::HexEncode(
      c.payload_sha256.empty() ? crypto::Hash(c.payload) : std::string(c.payload_sha256));
  // A plain text comparison: an empty asset_hash can never match, as the left side has 64
  // characters.
  r.hash_valid = r.sha256_hash == manifest.asset_hash;
  // Moved only now, since the comparison above still reads manifest.asset_hash.
  r.manifest = std::move(manifest);
  r.manifest_bytes = c.manifest;
  r.payload = c.payload;
  r.certificate_id = platform::encoding::HexEncode(crypto::Hash(c.signature));

  if (!registry_url.empty()) {
    // `reg` is a fresh result whose local fields are at their defaults. Only the registry fields
    // are taken over, because assigning it whole would wipe out the flags and the manifest set
    // above. A registry field added to VerificationResult needs a line here too.
    VerificationResult reg =
        VerifyRegistryCertOnly(r.certificate_id, registry_url, registry_pub_key);
    r.certificate_status = std::move(reg.certificate_status);
    r.registry_verified = reg.registry_verified;
    r.registry_error = std::move(reg.registry_error);
    r.creator_public_key = std::move(reg.creator_public_key);
    r.certificate = std::move(reg.certificate);
  }
  return r;
}

}  // namespace

Result<VerificationResult> Verifier::VerifyAsset(std::string_view data,
                                                 std::string_view pub_key) const {
  return VerifyWithRegistry(data, pub_key, registry_url, registry_pub);
}

Result<VerificationResult> Verifier::VerifyAssetExcerpt(const container::Excerpt& excerpt,
                                                        std::string_view pub_key) const {
  return VerifyExcerpt(excerpt, pub_key, registry_url, registry_pub);
}

Result<VerificationResult> VerifyWithRegistry(std::string_view data, std::string_view pub_key,
                                              std::string_view registry_url,
                                              std::string_view registry_pub_key) {
  auto sections = container::Unpack(data);
  if (!sections.ok()) return sections.error().Wrap("failed to unpack container");
  return VerifyFramed({.manifest = sections->manifest,
                       .signature = sections->signature,
                       .payload = sections->payload,
                       .payload_sha256 = {}},
                      pub_key, registry_url, registry_pub_key);
}

Result<VerificationResult> VerifyExcerpt(const container::Excerpt& excerpt,
                                         std::string_view pub_key, std::string_view registry_url,
                                         std::string_view registry_pub_key) {
  auto sections = container::UnpackExcerpt(excerpt);
  if (!sections.ok()) return sections.error().Wrap("failed to unpack container");
  // VerifyFramed reads an empty digest as "hash the payload". Without this check the excerpt would
  // be judged by the digest of zero bytes instead of being reported as unreadable.
  if (sections->payload_sha256.empty()) {
    return platform::errors::Error::New(
        "failed to unpack container: container excerpt holds no payload digest");
  }
  return VerifyFramed({.manifest = sections->manifest,
                       .signature = sections->signature,
                       .payload = {},
                       .payload_sha256 = sections->payload_sha256},
                      pub_key, registry_url, registry_pub_key);
}

VerificationResult VerifyRegistryCertOnly(std::string_view cert_id, std::string_view registry_url,
                                          std::string_view registry_pub_key) {
  return VerifyRegistryCertOnly(cert_id, registry_url, registry_pub_key,
                                http::ClientOptions{.timeout = kRegistryTimeout,
                                                    .max_body_bytes = kMaxRegistryResponseBytes});
}

// Works from transport to HTTP status to decoding to signature, returning at the first step that
// fails with status and text set for it, so each step can rely on the ones before.
VerificationResult VerifyRegistryCertOnly(std::string_view cert_id, std::string_view registry_url,
                                          std::string_view registry_pub_key,
                                          const http::ClientOptions& options) {
  VerificationResult r;
  r.certificate_id = std::string(cert_id);
  r.certificate_status = "none";
  if (registry_url.empty()) return r;

  std::string_view base = registry_url;
  // Removes one slash, so "host/" and "host" both lead to "host/v1/certificates/...".
  if (base.ends_with('/')) base.remove_suffix(1);
  const std::string url = fmt::format("{}/v1/certificates/{}", base, cert_id);

  auto response = http::Get(url, options);
  if (!response.ok()) {
    r.certificate_status = "unknown";
    r.registry_error = "Registry unreachable: " + response.error().message();
    return r;
  }
  // A 404 is a definite answer, hence "none"; the other failures leave the question open and give
  // "unknown".
  if (response->status == 404) {
    r.certificate_status = "none";
    r.registry_error = "Certificate not registered on Orva registry";
    return r;
  }
  if (response->status != 200) {
    r.certificate_status = "unknown";
    r.registry_error = fmt::format("Registry returned unexpected status: {}", response->status);
    return r;
  }
  auto cert = DecodeRegistryCert(response->body);
  if (!cert.ok()) {
    r.certificate_status = "unknown";
    r.registry_error = "Failed to decode registry response: " + cert.error().message();
    return r;
  }

  // Filled in before the signature check, so the failures below overwrite only certificate_status
  // and registry_error. Read registry_verified before relying on creator_public_key or
  // `certificate`.
  r.certificate_status = cert->status;
  r.creator_public_key = cert->creator_public_key;
  r.certificate = *cert;
  // Without a key the status is passed on as received, with registry_verified false and no error
  // text.
  if (registry_pub_key.empty()) return r;

  // The size is taken after decoding: 126 hex characters give 63 bytes and are refused here.
  auto signature = platform::encoding::HexDecode(cert->issuer_signature);
  if (!signature.ok() || signature->size() != 64) {
    r.certificate_status = "unknown";
    r.registry_error = "Invalid registry signature format";
    return r;
  }
  // All six arguments are texts, so a swapped pair would still compile but make genuine signatures
  // fail. reason_code and updated_at are not among them, so registry_verified says nothing about
  // those two.
  const std::string payload =
      crypto::jcs::CertificatePayload(cert->certificate_id, cert->issued_at, cert->issuer,
                                      cert->status, cert->valid_until, cert->creator_public_key);
  if (!crypto::Verify(registry_pub_key, payload, *signature)) {
    r.certificate_status = "unknown";
    r.registry_error = "Registry signature verification failed (tampered certificate metadata)";
    return r;
  }
  r.registry_verified = true;
  return r;
}

}  // namespace orva::engine::verification
