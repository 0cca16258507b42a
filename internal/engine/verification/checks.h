// The checks behind a verdict on a signed container, in the words a person reads: one stable
// code and one sentence per outcome. The registry's POST /v1/verify/container (and the page at
// /verify that shows its answer) and `orvactl verify` all build their checks here, so a code
// means the same thing, with the same sentence, wherever it appears.
//
//   code                          passed  when
//   CREATOR_SIGNATURE_VALID       yes     the creator's Ed25519 signature covers the manifest
//   CREATOR_SIGNATURE_INVALID     no      it does not (changed manifest, or another key signed)
//   CREATOR_SIGNATURE_UNCHECKED   no      no key was known to check it under
//   PAYLOAD_HASH_MATCHES          yes     the payload's SHA-256 equals the manifest's asset_hash
//   PAYLOAD_HASH_DIFFERS          no      it does not
//   CERTIFICATE_FOUND             yes     the registry holds the certificate the signature names
//   CERTIFICATE_NOT_FOUND         no      it does not
//   CERTIFICATE_ACTIVE            yes     that certificate is active
//   CERTIFICATE_REVOKED           no      revoked (the sentence names the reason code and date)
//   CERTIFICATE_EXPIRED           no      expired (the sentence names the date)
//   REGISTRY_SIGNATURE_VALID      yes     the registry's signature over the certificate verifies
//   REGISTRY_SIGNATURE_INVALID    no      it does not (the certificate's data was altered)
//   PUBLISHER_KEY_KNOWN           yes     the registry holds a publisher key for the issuer
//   PUBLISHER_KEY_UNKNOWN         no      it does not
//
// Dates in sentences are UTC, RFC 3339 with whole seconds ("2026-03-01T12:00:00Z").
//
// Pure functions over values; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/timefmt/time.h"

namespace orva::engine::verification {

struct Check {
  std::string_view code;  // one of the codes above (static storage)
  bool passed = false;
  std::string message;  // one sentence, ending with a full stop
};

inline constexpr std::string_view kCreatorSignatureValid = "CREATOR_SIGNATURE_VALID";
inline constexpr std::string_view kCreatorSignatureInvalid = "CREATOR_SIGNATURE_INVALID";
inline constexpr std::string_view kCreatorSignatureUnchecked = "CREATOR_SIGNATURE_UNCHECKED";
inline constexpr std::string_view kPayloadHashMatches = "PAYLOAD_HASH_MATCHES";
inline constexpr std::string_view kPayloadHashDiffers = "PAYLOAD_HASH_DIFFERS";
inline constexpr std::string_view kCertificateFound = "CERTIFICATE_FOUND";
inline constexpr std::string_view kCertificateNotFound = "CERTIFICATE_NOT_FOUND";
inline constexpr std::string_view kCertificateActive = "CERTIFICATE_ACTIVE";
inline constexpr std::string_view kCertificateRevoked = "CERTIFICATE_REVOKED";
inline constexpr std::string_view kCertificateExpired = "CERTIFICATE_EXPIRED";
inline constexpr std::string_view kRegistrySignatureValid = "REGISTRY_SIGNATURE_VALID";
inline constexpr std::string_view kRegistrySignatureInvalid = "REGISTRY_SIGNATURE_INVALID";
inline constexpr std::string_view kPublisherKeyKnown = "PUBLISHER_KEY_KNOWN";
inline constexpr std::string_view kPublisherKeyUnknown = "PUBLISHER_KEY_UNKNOWN";

// The creator signature checked under a key (`checked`), valid or not; unchecked when no key
// was known.
[[nodiscard]] Check CreatorSignatureCheck(bool checked, bool valid);
[[nodiscard]] Check PayloadHashCheck(bool matches);
[[nodiscard]] Check CertificateFoundCheck(bool found);
// The certificate's state by its status text, compared without regard to case: "revoked"
// (with its reason code, "none" when empty, and the revocation time), "expired" (with the end
// of its validity window), anything else active.
[[nodiscard]] Check CertificateStateCheck(std::string_view status, std::string_view reason_code,
                                          const platform::timefmt::Time& revoked_at,
                                          const platform::timefmt::Time& valid_until);
[[nodiscard]] Check RegistrySignatureCheck(bool valid);
[[nodiscard]] Check PublisherKeyCheck(bool known, std::string_view issuer);

}  // namespace orva::engine::verification
