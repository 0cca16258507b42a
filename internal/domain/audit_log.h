// AuditLog: one record per certificate operation (issue, refresh, revoke), stored with the
// certificates and never changed afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/json/writer.h"
#include "internal/platform/timefmt/time.h"

namespace orva::domain {

inline constexpr std::string_view kOperationIssue = "ISSUE";
inline constexpr std::string_view kOperationRefresh = "REFRESH";
inline constexpr std::string_view kOperationRevoke = "REVOKE";
// The operator of automatic operations.
inline constexpr std::string_view kOperatorSystem = "system";

struct AuditLog {
  int64_t id = 0;              // assigned by the store
  std::string operation_type;  // "ISSUE", "REFRESH" or "REVOKE"
  std::string certificate_id;
  std::string operator_identity;  // "system" or the revoking operator
  std::string request_id;         // left out of JSON when empty
  std::string details;            // a JSON object as text, "{}" when none; left out when empty
  platform::timefmt::Time created_at;
};

// Writes the record's JSON object: id, operation_type, certificate_id, operator_identity,
// request_id (when not empty), details (when not empty, as the text it holds), created_at
// (RFC 3339, trailing fraction zeros trimmed).
void WriteAuditLogJSON(platform::json::Writer& w, const AuditLog& a);

}  // namespace orva::domain
