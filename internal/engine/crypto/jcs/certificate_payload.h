// The certificate signing payload: the text the registry signs for a certificate and a verifier
// checks that signature over. Six members in ascending name order, each value the JSON string
// literal of the text exactly as served (platform::json::Quote without HTML escaping), no
// whitespace:
//
//   {"certificate_id":..,"creator_public_key":..,"issued_at":..,"issuer":..,"status":..,
//    "valid_until":..}
//
// The one body and the one name of this fact: the certificate service (signing, from a
// certificate record) and the verification engine (checking, from a certificate's JSON form)
// both build it here.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace orva::engine::crypto::jcs {

[[nodiscard]] std::string CertificatePayload(std::string_view certificate_id,
                                             std::string_view issued_at, std::string_view issuer,
                                             std::string_view status, std::string_view valid_until,
                                             std::string_view creator_public_key);

}  // namespace orva::engine::crypto::jcs
