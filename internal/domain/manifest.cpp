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
  w.Member("asset_name", m.AssetName)
      .Member("asset_size", m.AssetSize)
      .Member("asset_hash", m.AssetHash)
      .Member("creator", m.Creator)
      .Member("issuer", m.Issuer)
      .Member("created_at", timefmt::FormatRFC3339Nano(m.CreatedAt))
      .Member("payload_format", m.PayloadFormat);
  if (m.UsageOptIn) w.Member("usage_opt_in", true);
  if (!m.PublisherOptInProof.empty()) w.Member("publisher_opt_in_proof", m.PublisherOptInProof);
  w.EndObject();
}

Status DecodeManifest(const json::Value& value, Manifest* m) {
  // Null decodes to the record unchanged, as it does for every member: decoding is not
  // validation.
  if (value.is_null()) return Ok();
  Manifest staged = *m;
  std::optional<std::string> created_at;
  json::ObjectDecoder d(value);
  d.Field("asset_name", &staged.AssetName)
      .Field("asset_size", &staged.AssetSize)
      .Field("asset_hash", &staged.AssetHash)
      .Field("creator", &staged.Creator)
      .Field("issuer", &staged.Issuer)
      .Field("created_at", &created_at)
      .Field("payload_format", &staged.PayloadFormat)
      .Field("usage_opt_in", &staged.UsageOptIn)
      .Field("publisher_opt_in_proof", &staged.PublisherOptInProof);
  ORVA_RETURN_IF_ERROR(d.Finish());
  if (created_at.has_value()) {
    ORVA_ASSIGN_OR_RETURN(staged.CreatedAt, timefmt::ParseRFC3339(*created_at));
  }
  *m = std::move(staged);
  return Ok();
}

Status DecodeManifest(std::string_view data, Manifest* m) {
  ORVA_ASSIGN_OR_RETURN(json::Value value, json::Parse(data));
  return DecodeManifest(value, m);
}

}  // namespace orva::domain
