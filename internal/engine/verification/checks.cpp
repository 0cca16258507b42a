/*
 * Turns outcomes that the caller has already established into a code, a pass flag and a sentence;
 * no signature, hash or registry lookup is done here. Each function returns a fresh Check whose
 * code views a constant and whose message is its own string. Flags select fixed sentences, while
 * the certificate state and publisher key sentences also carry dates, a reason or an issuer.
 */
#include "internal/engine/verification/checks.h"

#include "internal/platform/json/writer.h"
#include "internal/platform/strings/ascii.h"
#include "internal/platform/timefmt/rfc3339.h"

namespace orva::engine::verification {
namespace {

// Converts to UTC before formatting, so a time held in another zone reads the same in every
// sentence: 13:00 at +01:00 becomes 12:00:00Z.
std::string Date(const platform::timefmt::Time& t) {
  return platform::timefmt::FormatRFC3339(t.UTC());
}

}  // namespace

Check CreatorSignatureCheck(bool checked, bool valid) {
  // Tested first because `valid` means nothing without a key: (false, true) still gives the
  // unchecked outcome, not a pass.
  if (!checked) {
    return {kCreatorSignatureUnchecked, false,
            "The creator's signature could not be checked: no key is known for this issuer."};
  }
  if (valid) {
    return {kCreatorSignatureValid, true,
            "The creator's signature is valid: the manifest is exactly what the creator signed."};
  }
  return {kCreatorSignatureInvalid, false,
          "The creator's signature is invalid: the manifest was changed after signing, or another "
          "key signed it."};
}

Check PayloadHashCheck(bool matches) {
  if (matches) {
    return {kPayloadHashMatches, true,
            "The payload hash matches: the content is the one the manifest describes."};
  }
  return {kPayloadHashDiffers, false,
          "The payload hash differs: the content was changed or replaced after the manifest was "
          "signed."};
}

Check CertificateFoundCheck(bool found) {
  if (found) return {kCertificateFound, true, "The registry holds a certificate for this file."};
  return {kCertificateNotFound, false,
          "The registry holds no certificate for this file: it was never registered here."};
}

Check CertificateStateCheck(std::string_view status, std::string_view reason_code,
                            const platform::timefmt::Time& revoked_at,
                            const platform::timefmt::Time& valid_until) {
  // Each state reads just its own time: revoked_at here, valid_until for expired. The dates do not
  // decide the state; a past valid_until with status "active" still gives the active outcome.
  if (platform::strings::EqualsIgnoreAsciiCase(status, "revoked")) {
    return {kCertificateRevoked, false,
            "The certificate was revoked on " + Date(revoked_at) +
                " (reason: " + std::string(reason_code.empty() ? "none" : reason_code) + ")."};
  }
  if (platform::strings::EqualsIgnoreAsciiCase(status, "expired")) {
    return {kCertificateExpired, false, "The certificate expired on " + Date(valid_until) + "."};
  }
  return {kCertificateActive, true, "The certificate is active."};
}

Check RegistrySignatureCheck(bool valid) {
  if (valid) {
    return {kRegistrySignatureValid, true,
            "The registry's signature over the certificate is valid."};
  }
  return {kRegistrySignatureInvalid, false,
          "The registry's signature over the certificate is invalid: the certificate's data was "
          "altered."};
}

Check PublisherKeyCheck(bool known, std::string_view issuer) {
  // JSON quoting escapes quotes and line breaks inside the issuer, so its end stays clear in the
  // sentence. With HTML escaping off, a&b is shown as "a&b".
  const std::string quoted = platform::json::Quote(issuer, /*escape_html=*/false);
  if (known) {
    return {kPublisherKeyKnown, true,
            "The registry knows the publisher key for issuer " + quoted + "."};
  }
  return {kPublisherKeyUnknown, false,
          "The registry knows no publisher key for issuer " + quoted + "."};
}

}  // namespace orva::engine::verification
