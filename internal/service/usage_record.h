// UsageRecord: one signed usage report of a client application (how often it used one asset
// over a period), its canonical signing form, and the batch body that carries records to
// "POST /v1/usage/sync".
//
// The canonical form (MarshalJCS) is what a client signs with its Ed25519 key and what the
// usage service verifies; it is documented for client authors in the README ("Usage service").
// It is the RFC 8785 canonical text of an object with exactly these five members:
//   "asset_id"                text
//   "period_end"              RFC 3339 in UTC with exactly nine fraction digits and "Z"
//   "period_start"            as period_end (an absent period is 0001-01-01T00:00:00.000000000Z)
//   "publisher_opt_in_proof"  text, "" when the record has none (the member is always there)
//   "usage_count"             integer
// e.g. {"asset_id":"a1","period_end":"2024-05-01T23:59:59.000000000Z",
//       "period_start":"2024-05-01T00:00:00.000000000Z","publisher_opt_in_proof":"",
//       "usage_count":5}
// The signature travels in "signature" as the hexadecimal text of its 64 bytes.
//
// Records are plain values; every function here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/result.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/timefmt/time.h"

namespace orva::service {

struct UsageRecord {
  std::string asset_id;                  // "asset_id"
  int64_t usage_count = 0;               // "usage_count"
  platform::timefmt::Time period_start;  // "period_start", RFC 3339 text
  platform::timefmt::Time period_end;    // "period_end", RFC 3339 text
  std::string publisher_opt_in_proof;    // "publisher_opt_in_proof", left out when empty
  std::string signature;                 // "signature", left out when empty

  // The canonical bytes the signature covers (see above); never includes the signature.
  [[nodiscard]] platform::errors::Result<std::string> MarshalJCS() const;
};

// Bounds of one "POST /v1/usage/sync" batch. Every record costs a signature check (about 45 µs
// of CPU) and a store write, so a batch is bounded by records as well as by bytes: 10,000 records
// of the usual size (about 250 bytes each with their signature) take some 2.5 MiB, well inside
// the 8 MiB body bound, and half a second of signature checks at most.
inline constexpr size_t kMaxUsageRecords = 10000;
inline constexpr uint64_t kMaxUsageBodyBytes = 8u << 20;

// The body of "POST /v1/usage/sync". A JSON null element is a missing record (nullopt).
struct UsageBatchSyncRequest {
  std::vector<std::optional<UsageRecord>> records;  // "records"
};

// Reads one record from a JSON object. Member names match exactly, else without regard to
// case; other members are ignored; null leaves a member's default. Fails on a member of the
// wrong kind, a "usage_count" that is not an integer literal within the signed 64-bit range
// (a string, a fraction, an exponent form), or a period that is not RFC 3339 text.
[[nodiscard]] platform::errors::Status DecodeUsageRecord(const platform::json::Value& value,
                                                         UsageRecord* out);

// Reads the first JSON value of `body` (whatever follows it is not read) as a batch request.
// A top-level null, an absent or a null "records" give an empty batch. Fails on an empty body,
// malformed JSON, a top-level value other than an object or null, or a record that
// DecodeUsageRecord refuses. `options` bound the parse (see json/reader.h: json::ErrTooLarge and
// json::ErrNoMemory come back as they are); more than kMaxUsageRecords elements in "records" is
// ErrTooManyUsageRecords.
[[nodiscard]] platform::errors::Result<UsageBatchSyncRequest> DecodeUsageBatchSyncRequest(
    std::string_view body, const platform::json::ParseOptions& options = {});

inline const platform::errors::Error ErrTooManyUsageRecords =
    platform::errors::Error::New("too many usage records in one batch");

// Writes the record's JSON form: members in declared order, the periods as RFC 3339 in their
// own offset (fraction without trailing zeros), proof and signature only when not empty.
void WriteUsageRecord(platform::json::Writer& w, const UsageRecord& record);

}  // namespace orva::service
