#include "internal/engine/crypto/jcs/certificate_payload.h"

#include "internal/engine/crypto/jcs/quote_json.h"

namespace orva::engine::crypto::jcs {

std::string CertificateSigningPayload(std::string_view certificate_id, std::string_view issued_at,
                                      std::string_view issuer, std::string_view status,
                                      std::string_view valid_until,
                                      std::string_view creator_public_key) {
  std::string out;
  out.reserve(256 + creator_public_key.size());
  out += "{\"certificate_id\":";
  out += quoteJSON(certificate_id);
  out += ",\"creator_public_key\":";
  out += quoteJSON(creator_public_key);
  out += ",\"issued_at\":";
  out += quoteJSON(issued_at);
  out += ",\"issuer\":";
  out += quoteJSON(issuer);
  out += ",\"status\":";
  out += quoteJSON(status);
  out += ",\"valid_until\":";
  out += quoteJSON(valid_until);
  out += '}';
  return out;
}

}  // namespace orva::engine::crypto::jcs
