#include "internal/model/credentials.h"

#include "internal/platform/timefmt/rfc3339.h"

namespace orva::model {

namespace {

namespace timefmt = platform::timefmt;

bool ActiveWindow(std::string_view status, const Time& issued_at,
                  const std::optional<Time>& expires_at, const Time& at) {
  if (status != kStatusActive) return false;
  if (at < issued_at) return false;
  return !expires_at.has_value() || at < *expires_at;
}

std::string FormatTime(const Time& t) { return timefmt::FormatRFC3339Nano(t.UTC()); }

}  // namespace

bool IsKnownScope(std::string_view scope) {
  return scope == kScopeRegistryRead || scope == kScopeAnalyticsWrite ||
         scope == kScopeAnalyticsRead;
}

bool OpaqueBearerToken::IsActiveAt(const Time& at) const {
  return ActiveWindow(Status, IssuedAt, ExpiresAt, at);
}

bool APIScopeGrant::IsActiveAt(const Time& at) const {
  return ActiveWindow(Status, IssuedAt, ExpiresAt, at);
}

void WriteJSON(platform::json::Writer& w, const OpaqueBearerToken& token) {
  w.BeginObject()
      .Member("token_hash", token.TokenHash)
      .Member("subject_id", token.SubjectID)
      .Member("status", token.Status)
      .Member("issued_at", FormatTime(token.IssuedAt));
  if (token.ExpiresAt) w.Member("expires_at", FormatTime(*token.ExpiresAt));
  w.Member("created_at", FormatTime(token.CreatedAt)).EndObject();
}

void WriteJSON(platform::json::Writer& w, const APIScopeGrant& grant) {
  w.BeginObject()
      .Member("grant_id", grant.GrantID)
      .Member("grantee_subject_id", grant.GranteeSubjectID)
      .Member("scope", grant.Scope)
      .Member("status", grant.Status)
      .Member("issued_at", FormatTime(grant.IssuedAt));
  if (grant.ExpiresAt) w.Member("expires_at", FormatTime(*grant.ExpiresAt));
  w.Member("created_at", FormatTime(grant.CreatedAt)).EndObject();
}

void WriteJSON(platform::json::Writer& w, const Organization& org) {
  w.BeginObject()
      .Member("subject_id", org.SubjectID)
      .Member("status", org.Status)
      .Member("created_at", FormatTime(org.CreatedAt))
      .Member("updated_at", FormatTime(org.UpdatedAt))
      .EndObject();
}

}  // namespace orva::model
