/*
 * Converts certificates to and from their JSON form. Writing goes through WriteCertificateJSON,
 * which MarshalJSON wraps with a writer of its own. Reading parses the text, decodes all members
 * into a temporary record, and only then touches the caller's certificate: texts first, times
 * second. A failure while decoding therefore leaves the certificate as it was, whereas a bad time
 * leaves it partly updated.
 */
#include "internal/domain/certificate.h"

#include "internal/platform/json/decoder.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/timefmt/rfc3339.h"

namespace orva::domain {

namespace json = platform::json;
namespace timefmt = platform::timefmt;
using platform::errors::Ok;
using platform::errors::Status;

void WriteCertificateJSON(json::Writer& w, const Certificate& cert) {
  w.BeginObject();
  w.Member("certificate_id", cert.certificate_id)
      .Member("issuer", cert.issuer)
      .Member("status", cert.status)
      .Member("issued_at", timefmt::FormatNano9UTC(cert.issued_at))
      .Member("valid_until", timefmt::FormatNano9UTC(cert.valid_until))
      .Member("issuer_signature", cert.issuer_signature)
      .Member("manifest_signature", cert.manifest_signature)
      .Member("creator_public_key", cert.creator_public_key);
  // Presence decides, not content: a code that is present but empty is still written.
  if (cert.reason_code.has_value()) w.Member("reason_code", *cert.reason_code);
  w.Member("created_at", timefmt::FormatNano9UTC(cert.created_at))
      .Member("updated_at", timefmt::FormatNano9UTC(cert.updated_at));
  w.EndObject();
}

std::string MarshalJSON(const Certificate& cert) {
  json::Writer w;
  WriteCertificateJSON(w, cert);
  // Every member is a text, so the writer cannot fail on a certificate.
  auto text = w.Finish();
  return text.ok() ? std::move(text).value() : std::string();
}

Status UnmarshalJSON(std::string_view data, Certificate* cert) {
  ORVA_ASSIGN_OR_RETURN(json::Value value, json::Parse(data));
  return UnmarshalJSON(value, cert);
}

Status UnmarshalJSON(const json::Value& value, Certificate* cert) {
  // The intermediate record: eleven members, all texts except the optional reason code.
  struct {
    std::string certificate_id, issuer, status, issued_at, valid_until, issuer_signature,
        manifest_signature, creator_public_key, created_at, updated_at;
    std::optional<std::string> reason_code;
  } raw;
  json::ObjectDecoder d(value);
  d.Field("certificate_id", &raw.certificate_id)
      .Field("issuer", &raw.issuer)
      .Field("status", &raw.status)
      .Field("issued_at", &raw.issued_at)
      .Field("valid_until", &raw.valid_until)
      .Field("issuer_signature", &raw.issuer_signature)
      .Field("manifest_signature", &raw.manifest_signature)
      .Field("creator_public_key", &raw.creator_public_key)
      .Field("reason_code", &raw.reason_code)
      .Field("created_at", &raw.created_at)
      .Field("updated_at", &raw.updated_at);
  // Returning here on error is what keeps the certificate unchanged; nothing above writes to it.
  ORVA_RETURN_IF_ERROR(d.Finish());

  // These assignments are unconditional, so a member absent from the JSON clears the old text, and
  // an absent reason code resets the optional. Times behave differently and keep their old value.
  cert->certificate_id = std::move(raw.certificate_id);
  cert->issuer = std::move(raw.issuer);
  cert->status = std::move(raw.status);
  cert->issuer_signature = std::move(raw.issuer_signature);
  cert->manifest_signature = std::move(raw.manifest_signature);
  cert->creator_public_key = std::move(raw.creator_public_key);
  cert->reason_code = std::move(raw.reason_code);

  // The order of this table decides which times are already set when one fails: with a bad
  // valid_until, issued_at is new while created_at and updated_at keep their old values.
  const std::pair<const std::string*, timefmt::Time*> times[] = {
      {&raw.issued_at, &cert->issued_at},
      {&raw.valid_until, &cert->valid_until},
      {&raw.created_at, &cert->created_at},
      {&raw.updated_at, &cert->updated_at},
  };
  for (const auto& [text, field] : times) {
    // An absent member also arrives here as an empty text, so both cases leave the field alone.
    if (text->empty()) continue;
    auto parsed = timefmt::ParseRFC3339(*text);
    if (!parsed.ok()) {
      *field = timefmt::Time();
      return parsed.error();
    }
    *field = *parsed;
  }
  return Ok();
}

}  // namespace orva::domain
