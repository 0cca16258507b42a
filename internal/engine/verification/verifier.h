// The asset verification engine: is a signed container intact, and does a registry vouch for it?
//
//   intact     the creator's Ed25519 signature covers the manifest bytes (signature_valid) and
//              the payload's SHA-256, in lowercase hexadecimal, equals the manifest's asset_hash
//              byte for byte (hash_valid);
//   registry   GET {registry_url}/v1/certificates/{id}, where id is the SHA-256 of the 64
//              signature bytes (the registry's own naming rule), and, given the registry's
//              public key, the certificate's issuer_signature checked over the rebuilt signing
//              payload (crypto::jcs::CertificatePayload).
//
// A bad signature, a hash mismatch or any registry problem is a flag or a text in the result,
// never an error; errors are kept for containers that cannot be read at all ("failed to unpack
// container: ...", "failed to deserialize manifest: ..."). Registry outcomes:
//
//   no answer (refused, time-out)        "unknown"  "Registry unreachable: <transport error>"
//   404                                  "none"     "Certificate not registered on Orva registry"
//   200, body not a certificate object   "unknown"  "Failed to decode registry response: <err>"
//   200, certificate                     its status, then, with a registry key:
//        issuer_signature not 64 bytes of hex   "unknown"  "Invalid registry signature format"
//        signature does not verify              "unknown"  "Registry signature verification
//                                                           failed (tampered certificate metadata)"
//        signature verifies                     registry_verified = true
//   any other status                     "unknown"  "Registry returned unexpected status: <code>"
//
// The engine keeps no state and touches no database; each registry lookup is one GET through
// the platform HTTP client with its own 3-second time-out for the whole exchange. Safe to call
// from any number of threads.
//
// Ownership: VerificationResult::manifest_bytes and ::payload are views into the container bytes
// the caller passed in; keep those alive while the result is used.
//
// A container a store keeps need not be loaded whole: VerifyExcerpt takes what a store reads of
// it (container::Excerpt: header, manifest, signature and the payload's SHA-256 digest) and
// gives the same result or the same error as VerifyWithRegistry on the whole container, with an
// empty payload. Both run one code path after the framing check.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/manifest.h"
#include "internal/engine/container/container.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/http/client.h"

namespace orva::engine::verification {

// The whole-exchange time-out of a registry certificate query.
inline constexpr std::chrono::milliseconds kRegistryTimeout{3000};
// A certificate is a few hundred bytes; anything far larger is not an answer we want to hold.
inline constexpr uint64_t kMaxRegistryResponseBytes = 1 << 20;

// The members of a registry's certificate answer that the engine needs; texts kept exactly as
// received so the signing payload can be rebuilt byte for byte.
struct RegistryCert {
  std::string certificate_id;
  std::string issuer;
  std::string status;
  std::string issued_at;
  std::string valid_until;
  std::string issuer_signature;
  std::string creator_public_key;
  std::string reason_code;  // empty when absent or null
  std::string updated_at;   // kept as received; for a revoked certificate, when it was revoked
};

struct VerificationResult {
  bool signature_valid = false;
  bool hash_valid = false;
  domain::Manifest manifest;
  std::string_view manifest_bytes;          // view into the container
  std::string sha256_hash;                  // payload digest, 64 lowercase hex characters
  std::string_view payload;                 // view into the container; empty from an excerpt
  std::string certificate_id;               // lowercase hex SHA-256 of the 64 signature bytes
  std::string certificate_status = "none";  // "none", "unknown" or the registry's status text
  bool registry_verified = false;
  std::string registry_error;
  std::string creator_public_key;  // as the registry's certificate states it
  // The registry's certificate answer as decoded (before its signature is checked, so a status
  // lost to "unknown" above is still here); absent when the registry gave no certificate.
  std::optional<RegistryCert> certificate;
};

// Reads a certificate answer (one JSON object; unknown members ignored, a wrongly typed member
// fails). Exposed for the endpoints that relay certificates.
[[nodiscard]] platform::errors::Result<RegistryCert> DecodeRegistryCert(std::string_view body);

// The registry a verification consults: an empty registry_url means no lookup, an empty
// registry_pub means the registry's signature is not checked. Keys are raw 32-byte Ed25519 keys.
struct Verifier {
  std::string registry_url;
  std::string registry_pub;

  // VerifyWithRegistry with this verifier's registry.
  [[nodiscard]] platform::errors::Result<VerificationResult> VerifyAsset(
      std::string_view data, std::string_view pub_key) const;
  // VerifyExcerpt with this verifier's registry.
  [[nodiscard]] platform::errors::Result<VerificationResult> VerifyAssetExcerpt(
      const container::Excerpt& excerpt, std::string_view pub_key) const;
};

// Verifies the container `data` under the creator key `pub_key`; consults the registry at
// `registry_url` (when not empty) for the certificate named by the signature.
[[nodiscard]] platform::errors::Result<VerificationResult> VerifyWithRegistry(
    std::string_view data, std::string_view pub_key, std::string_view registry_url,
    std::string_view registry_pub_key);

// VerifyWithRegistry on an excerpt of the container (see above). An excerpt that frames a
// container but carries no payload digest fails with "failed to unpack container: container
// excerpt holds no payload digest".
[[nodiscard]] platform::errors::Result<VerificationResult> VerifyExcerpt(
    const container::Excerpt& excerpt, std::string_view pub_key, std::string_view registry_url,
    std::string_view registry_pub_key);

// The registry step alone: a result holding only certificate_id and the registry fields.
// Never fails; every problem lands in certificate_status and registry_error.
[[nodiscard]] VerificationResult VerifyRegistryCertOnly(std::string_view cert_id,
                                                        std::string_view registry_url,
                                                        std::string_view registry_pub_key);
// The same with explicit client options (tests shorten the time-out).
[[nodiscard]] VerificationResult VerifyRegistryCertOnly(
    std::string_view cert_id, std::string_view registry_url, std::string_view registry_pub_key,
    const platform::http::ClientOptions& options);

}  // namespace orva::engine::verification
