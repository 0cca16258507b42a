/*
 * Quotes through the platform JSON writer with HTML escaping off, the same call CertificatePayload
 * makes.
 */
#include "internal/engine/crypto/jcs/quote_json.h"

#include "internal/platform/json/writer.h"

namespace orva::engine::crypto::jcs {

std::string quoteJSON(std::string_view text) {
  return platform::json::Quote(text, /*escape_html=*/false);
}

}  // namespace orva::engine::crypto::jcs
