/*
 * Converts usage records between JSON text and UsageRecord values, and builds the bytes a
 * signature covers. A batch body is parsed into a value tree first; its record count is checked on
 * that tree, and only then is each element decoded through DecodeUsageRecord. There are two output
 * forms that must not be mixed up: MarshalJCS gives the fixed signing text, WriteUsageRecord the
 * JSON form that also carries the signature.
 */
#include "internal/service/usage_record.h"

#include "internal/platform/jcs/jcs.h"
#include "internal/platform/json/decoder.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/timefmt/rfc3339.h"

namespace orva::service {
namespace {

namespace json = platform::json;
using platform::errors::Error;
using platform::errors::Result;
using platform::errors::Status;
using platform::timefmt::Time;

// The callback owns its copy of the name but holds only a pointer to the target, so `out` has to
// outlive the decoder that keeps the callback.
json::ObjectDecoder::Callback TimeField(std::string name, Time* out) {
  return [name = std::move(name), out](const json::Value& v) -> Status {
    if (!v.is_string()) return json::ObjectDecoder::TypeError(name, "string", v);
    ORVA_ASSIGN_OR_RETURN(*out, platform::timefmt::ParseRFC3339(v.string_value()));
    return platform::errors::Ok();
  };
}

}  // namespace

Result<std::string> UsageRecord::MarshalJCS() const {
  // Both periods are converted to UTC before formatting, so 02:00:00+02:00 and 00:00:00Z give the
  // same bytes and one signature holds for both.
  const json::Value form = json::Value::Object({
      {"asset_id", json::Value::String(asset_id)},
      {"period_end", json::Value::String(platform::timefmt::FormatNano9UTC(period_end))},
      {"period_start", json::Value::String(platform::timefmt::FormatNano9UTC(period_start))},
      {"publisher_opt_in_proof", json::Value::String(publisher_opt_in_proof)},
      {"usage_count", json::Value::Int(usage_count)},
  });
  return platform::jcs::CanonicalizeJCS(form);
}

Status DecodeUsageRecord(const json::Value& value, UsageRecord* out) {
  UsageRecord record;
  Time start;
  Time end;
  json::ObjectDecoder d(value);
  d.Field("asset_id", &record.asset_id)
      .Field("usage_count", &record.usage_count)
      .Field("period_start", TimeField("period_start", &start))
      .Field("period_end", TimeField("period_end", &end))
      .Field("publisher_opt_in_proof", &record.publisher_opt_in_proof)
      .Field("signature", &record.signature);
  // Decoding fills locals, and `*out` is assigned only after this check, so a refused record
  // leaves the caller's value as it was.
  ORVA_RETURN_IF_ERROR(d.Finish());
  record.period_start = start;
  record.period_end = end;
  *out = std::move(record);
  return platform::errors::Ok();
}

Result<UsageBatchSyncRequest> DecodeUsageBatchSyncRequest(std::string_view body,
                                                          const json::ParseOptions& options) {
  ORVA_ASSIGN_OR_RETURN(json::Value value, json::ParseFirst(body, nullptr, options));
  UsageBatchSyncRequest request;
  if (value.is_null()) return request;
  // Counted before any record is decoded; the last "records" member is the one decoded.
  if (const json::Value* records = value.Find("records");
      records != nullptr && records->size() > kMaxUsageRecords) {
    // The bound is inclusive: 10,000 elements pass, 10,001 are refused here.
    return ErrTooManyUsageRecords;
  }
  json::ObjectDecoder d(value);
  d.Array<std::optional<UsageRecord>>(
      "records", &request.records,
      [](const json::Value& v, std::optional<UsageRecord>* out) -> Status {
        UsageRecord record;
        ORVA_RETURN_IF_ERROR(DecodeUsageRecord(v, &record));
        *out = std::move(record);
        return platform::errors::Ok();
      });
  // One undecodable record refuses the entire batch, whereas in ProcessBatchSync a bad signature
  // costs only its own record.
  ORVA_RETURN_IF_ERROR(d.Finish());
  return request;
}

void WriteUsageRecord(json::Writer& w, const UsageRecord& record) {
  w.BeginObject()
      .Member("asset_id", record.asset_id)
      .Member("usage_count", record.usage_count)
      .Member("period_start", platform::timefmt::FormatRFC3339Nano(record.period_start))
      .Member("period_end", platform::timefmt::FormatRFC3339Nano(record.period_end));
  // Leaving out an empty proof does not disturb the signature: decoding gives "" again, and
  // MarshalJCS writes that "" as a member.
  if (!record.publisher_opt_in_proof.empty()) {
    w.Member("publisher_opt_in_proof", record.publisher_opt_in_proof);
  }
  if (!record.signature.empty()) w.Member("signature", record.signature);
  w.EndObject();
}

}  // namespace orva::service
