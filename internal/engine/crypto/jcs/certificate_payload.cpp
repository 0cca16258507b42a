/*
 * Builds the signing text by appending fixed member names and quoted values, so nothing is sorted
 * at run time. Signer and verifier need identical bytes, so changing a name, the order or the
 * quoting breaks the check of signatures already issued.
 */
#include "internal/engine/crypto/jcs/certificate_payload.h"

#include "internal/platform/json/writer.h"

namespace orva::engine::crypto::jcs {

namespace {

std::string Quote(std::string_view text) {
  return platform::json::Quote(text, /*escape_html=*/false);
}

}  // namespace

std::string CertificatePayload(std::string_view certificate_id, std::string_view issued_at,
                               std::string_view issuer, std::string_view status,
                               std::string_view valid_until, std::string_view creator_public_key) {
  std::string out;
  out.reserve(256 + creator_public_key.size());
  out += "{\"certificate_id\":";
  out += Quote(certificate_id);
  // The last parameter is written second, because creator_public_key sorts before issued_at.
  out += ",\"creator_public_key\":";
  out += Quote(creator_public_key);
  out += ",\"issued_at\":";
  out += Quote(issued_at);
  out += ",\"issuer\":";
  out += Quote(issuer);
  out += ",\"status\":";
  out += Quote(status);
  out += ",\"valid_until\":";
  out += Quote(valid_until);
  out += '}';
  return out;
}

}  // namespace orva::engine::crypto::jcs
