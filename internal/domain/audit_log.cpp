/*
 * Serialises one audit record into the caller's writer, which the caller must still finish.
 */
#include "internal/domain/audit_log.h"

#include "internal/platform/timefmt/rfc3339.h"

namespace orva::domain {

void WriteAuditLogJSON(platform::json::Writer& w, const AuditLog& a) {
  w.BeginObject();
  w.Member("id", a.id)
      .Member("operation_type", a.operation_type)
      .Member("certificate_id", a.certificate_id)
      .Member("operator_identity", a.operator_identity);
  if (!a.request_id.empty()) w.Member("request_id", a.request_id);
  if (!a.details.empty()) w.Member("details", a.details);
  // The fraction is trimmed here, while the Merkle leaf uses nine fixed digits, so this text
  // cannot stand in for leaf data.
  w.Member("created_at", platform::timefmt::FormatRFC3339Nano(a.created_at));
  w.EndObject();
}

}  // namespace orva::domain
