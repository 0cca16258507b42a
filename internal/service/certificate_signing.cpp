/*
 * Builds the text that a certificate signature covers, signs it, and turns a creator's key text
 * into raw key bytes. Signing always goes through CertificatePayload, so the signed bytes have a
 * single source.
 */
#include "internal/service/certificate_signing.h"

#include <fmt/format.h>

#include "internal/engine/crypto/jcs/certificate_payload.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/crypto/public_key.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/timefmt/rfc3339.h"

namespace orva::service {

namespace crypto = platform::crypto;
namespace encoding = platform::encoding;
namespace errors = platform::errors;

std::string CertificatePayload(const domain::Certificate& cert) {
  // Arguments are matched by position and several are plain strings, so swapping two could still
  // compile while changing the signed bytes.
  return engine::crypto::jcs::CertificatePayload(
      cert.certificate_id, platform::timefmt::FormatNano9UTC(cert.issued_at), cert.issuer,
      cert.status, platform::timefmt::FormatNano9UTC(cert.valid_until), cert.creator_public_key);
}

errors::Result<std::string> SignCertificate(std::string_view private_key,
                                            const domain::Certificate& cert) {
  ORVA_ASSIGN_OR_RETURN(std::string sig,
                        crypto::Ed25519Sign(private_key, CertificatePayload(cert)));
  return encoding::HexEncode(sig);
}

errors::Result<std::string> ParseEd25519PublicKey(std::string_view text) {
  if (text.size() > kMaxCreatorPublicKeyBytes) {
    return errors::Error::New(fmt::format("key text of {} bytes exceeds the limit of {} bytes",
                                          text.size(), kMaxCreatorPublicKeyBytes));
  }
  // This marker alone picks the format: text that contains it but fails to parse as PEM is not
  // tried again as hexadecimal.
  if (text.find(crypto::kPemPublicKeyBeginLine) != std::string_view::npos) {
    return crypto::ParseEd25519PublicKeyPem(text);
  }
  auto raw = encoding::HexDecode(text);
  if (!raw.ok()) return raw.error().Wrap("failed to decode hex public key");
  // Valid hexadecimal can still have the wrong length: 62 digits decode to 31 bytes and are
  // refused here, while 64 give the required 32.
  if (raw->size() != crypto::kEd25519PublicKeySize) {
    return errors::Error::New(
        fmt::format("invalid public key length: expected 32 bytes, got {}", raw->size()));
  }
  return raw;
}

}  // namespace orva::service
