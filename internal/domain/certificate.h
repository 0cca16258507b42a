// Certificate: the registry's signed statement about one creator-signed asset, and its JSON form.
//
// The JSON form has eleven members in a fixed order: certificate_id, issuer, status, issued_at,
// valid_until, issuer_signature, manifest_signature, creator_public_key, reason_code (only when
// present; an empty present code is written as ""), created_at, updated_at. Times are written in
// UTC with exactly nine fraction digits; a time never set is written as year 0001. usage_opt_in is
// never written and never read.
//
// A Certificate is a plain value; one read from a store belongs to the request that read it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/result.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/timefmt/time.h"

namespace orva::domain {

inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusRevoked = "revoked";

struct Certificate {
  std::string certificate_id;  // 64 lowercase hexadecimal characters
  std::string issuer;
  std::string status;  // "active" or "revoked"
  bool usage_opt_in = false;
  platform::timefmt::Time issued_at;
  platform::timefmt::Time valid_until;
  std::string issuer_signature;
  std::string manifest_signature;
  std::string creator_public_key;
  std::optional<std::string> reason_code;
  platform::timefmt::Time created_at;
  platform::timefmt::Time updated_at;
};

// Writes the certificate's JSON object (no trailing line feed) into `w`.
void WriteCertificateJSON(platform::json::Writer& w, const Certificate& cert);

// The compact JSON form of the certificate (HTML escaping on, no trailing line feed).
[[nodiscard]] std::string MarshalJSON(const Certificate& cert);

// Reads the JSON form into `cert`. A malformed object or a member of the wrong JSON type fails
// and changes nothing. Then the texts are copied, and the four times parsed in the order
// issued_at, valid_until, created_at, updated_at (each keeping its zone offset; an empty or
// absent member leaves the field unchanged); the first unparsable time ends the read with its
// error, leaving earlier fields set and the failing field at the zero time. Unknown members,
// "usage_opt_in" included, are ignored.
[[nodiscard]] platform::errors::Status UnmarshalJSON(std::string_view data, Certificate* cert);
[[nodiscard]] platform::errors::Status UnmarshalJSON(const platform::json::Value& value,
                                                     Certificate* cert);

}  // namespace orva::domain
