// The certificate signing payload and the creator-key parser of the certificate service.
//
// The payload is a JSON object of six text members in this fixed order, without whitespace, each
// value a JSON string literal (engine::crypto::jcs::CertificatePayload, the one body of it):
//   {"certificate_id":..,"creator_public_key":..,"issued_at":..,"issuer":..,"status":..,
//    "valid_until":..}
// with both times in the nine-digit UTC form. The registry signs its UTF-8 bytes with plain
// Ed25519; verifiers rebuild it from a certificate's JSON form, whose times are already in that
// form. Manifest signature, reason code, created_at and updated_at are not covered.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/domain/certificate.h"
#include "internal/platform/errors/result.h"

namespace orva::service {

// The payload of `cert` (its times converted to UTC and written with nine fraction digits).
[[nodiscard]] std::string CertificatePayload(const domain::Certificate& cert);

// The 128-character lower-case hexadecimal signature of CertificatePayload(cert) under the
// 64-byte Ed25519 `private_key`. Fails only for a key of the wrong length.
[[nodiscard]] platform::errors::Result<std::string> SignCertificate(
    std::string_view private_key, const domain::Certificate& cert);

// The longest creator-key text taken: an Ed25519 key's PEM form is 113 bytes and its hexadecimal
// form 64, so this leaves ample room for surrounding white space and comment lines while no
// request can make the registry store (and re-send on every read) an unbounded text.
inline constexpr size_t kMaxCreatorPublicKeyBytes = 4096;

// The raw 32-byte Ed25519 key of a creator-key text: a PEM SubjectPublicKeyInfo when the text
// contains "-----BEGIN PUBLIC KEY-----" anywhere, otherwise 64 hexadecimal digits. Errors:
// "key text of N bytes exceeds the limit of 4096 bytes" (checked first), "failed to decode PEM
// block", "failed to parse PKIX public key: ...", "key is not an Ed25519
// public key", "failed to decode hex public key: ...", "invalid public key length: expected 32
// bytes, got N".
[[nodiscard]] platform::errors::Result<std::string> ParseEd25519PublicKey(std::string_view text);

}  // namespace orva::service
