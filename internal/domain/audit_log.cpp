#include "internal/domain/audit_log.h"

#include "internal/platform/timefmt/rfc3339.h"

namespace orva::domain {

void WriteAuditLogJSON(platform::json::Writer& w, const AuditLog& a) {
  w.BeginObject();
  w.Member("id", a.ID)
      .Member("operation_type", a.OperationType)
      .Member("certificate_id", a.CertificateID)
      .Member("operator_identity", a.OperatorIdentity);
  if (!a.RequestID.empty()) w.Member("request_id", a.RequestID);
  if (!a.Details.empty()) w.Member("details", a.Details);
  w.Member("created_at", platform::timefmt::FormatRFC3339Nano(a.CreatedAt));
  w.EndObject();
}

}  // namespace orva::domain
