/*
 * Decides whether a token or scope grant counts at a given time, recognises the scope names and
 * writes the records as JSON objects. Both IsActiveAt methods hand their own fields to one shared
 * window test, so tokens and grants follow the same rule for status and time. The WriteJSON
 * overloads send times through one formatter and append to the caller's writer, which the caller
 * finishes.
 */
#include "internal/model/credentials.h"

#include "internal/platform/timefmt/rfc3339.h"

namespace orva::model {

namespace {

namespace timefmt = platform::timefmt;

bool ActiveWindow(std::string_view status, const Time& issued_at,
                  const std::optional<Time>& expires_at, const Time& at) {
  if (status != kStatusActive) return false;
  if (at < issued_at) return false;
  // The end is exclusive: at equal to expires_at is already inactive. Without expires_at only the
  // start bounds the window.
  return !expires_at.has_value() || at < *expires_at;
}

std::string FormatTime(const Time& t) { return timefmt::FormatRFC3339Nano(t.UTC()); }

}  // namespace

bool IsKnownScope(std::string_view scope) {
  return scope == kScopeRegistryRead || scope == kScopeAnalyticsWrite ||
         scope == kScopeAnalyticsRead;
}

bool OpaqueBearerToken::IsActiveAt(const Time& at) const {
  return ActiveWindow(status, issued_at, expires_at, at);
}

bool APIScopeGrant::IsActiveAt(const Time& at) const {
  return ActiveWindow(status, issued_at, expires_at, at);
}

void WriteJSON(platform::json::Writer& w, const OpaqueBearerToken& token) {
  w.BeginObject()
      .Member("token_hash", token.token_hash)
      .Member("subject_id", token.subject_id)
      .Member("status", token.status)
      .Member("issued_at", FormatTime(token.issued_at));
  // The object stays open across these statements so that the optional member lands between
  // issued_at and created_at.
  if (token.expires_at) w.Member("expires_at", FormatTime(*token.expires_at));
  w.Member("created_at", FormatTime(token.created_at)).EndObject();
}

void WriteJSON(platform::json::Writer& w, const APIScopeGrant& grant) {
  w.BeginObject()
      .Member("grant_id", grant.grant_id)
      .Member("grantee_subject_id", grant.grantee_subject_id)
      .Member("scope", grant.scope)
      .Member("status", grant.status)
      .Member("issued_at", FormatTime(grant.issued_at));
  if (grant.expires_at) w.Member("expires_at", FormatTime(*grant.expires_at));
  w.Member("created_at", FormatTime(grant.created_at)).EndObject();
}

void WriteJSON(platform::json::Writer& w, const Organization& org) {
  w.BeginObject()
      .Member("subject_id", org.subject_id)
      .Member("status", org.status)
      .Member("created_at", FormatTime(org.created_at))
      .Member("updated_at", FormatTime(org.updated_at))
      .EndObject();
}

}  // namespace orva::model
