/*
 * Writes manifests as JSON and reads them back. Both DecodeManifest overloads end in the one
 * taking a parsed value, which works on a copy and replaces the caller's record only after every
 * member, the time included, has been accepted.
 */
#include "internal/domain/manifest.h"

#include "internal/platform/json/decoder.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/timefmt/rfc3339.h"

namespace orva::domain {

namespace json = platform::json;
namespace timefmt = platform::timefmt;
using platform::errors::Ok;
using platform::errors::Status;

void WriteManifestJSON(json::Writer& w, const Manifest& m) {
  w.BeginObject();
  w.Member("asset_name", m.asset_name)
      .Member("asset_size", m.asset_size)
      .Member("asset_hash", m.asset_hash)
      .Member("creator", m.creator)
      .Member("issuer", m.issuer)
      .Member("created_at", timefmt::FormatRFC3339Nano(m.created_at))
      .Member("payload_format", m.payload_format);
  // Absence means false, so the member is only ever written as true.
  if (m.usage_opt_in) w.Member("usage_opt_in", true);
  if (!m.publisher_opt_in_proof.empty())
    w.Member("publisher_opt_in_proof", m.publisher_opt_in_proof);
  w.EndObject();
}

Status DecodeManifest(const json::Value& value, Manifest* m) {
  // Null decodes to the record unchanged, as it does for every member: decoding is not
  // validation.
  if (value.is_null()) return Ok();
  // Starting from the current record, not an empty one, lets absent members keep their values.
  Manifest staged = *m;
  // The optional separates an absent or null time, which keeps the old value, from a present one.
  // Even an empty text is handed to the time parser.
  std::optional<std::string> created_at;
  json::ObjectDecoder d(value);
  d.Field("asset_name", &staged.asset_name)
      .Field("asset_size", &staged.asset_size)
      .Field("asset_hash", &staged.asset_hash)
      .Field("creator", &staged.creator)
      .Field("issuer", &staged.issuer)
      .Field("created_at", &created_at)
      .Field("payload_format", &staged.payload_format)
      .Field("usage_opt_in", &staged.usage_opt_in)
      .Field("publisher_opt_in_proof", &staged.publisher_opt_in_proof);
  ORVA_RETURN_IF_ERROR(d.Finish());
  if (created_at.has_value()) {
    // A time that does not parse returns here, before the copy is stored, so the caller's record
    // stays whole.
    ORVA_ASSIGN_OR_RETURN(staged.created_at, timefmt::ParseRFC3339(*created_at));
  }
  *m = std::move(staged);
  return Ok();
}

Status DecodeManifest(std::string_view data, Manifest* m) {
  ORVA_ASSIGN_OR_RETURN(json::Value value, json::Parse(data));
  return DecodeManifest(value, m);
}

}  // namespace orva::domain
