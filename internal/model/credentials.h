// The records of the protected ecosystem API: organizations, the opaque bearer tokens they
// authenticate with and the scope grants that open one protected route each.
//
// A token is stored only as the SHA-256 of its raw bytes (token_hash, 64 lower-case hexadecimal
// characters); the raw token exists only in the hands of its holder. A token or grant counts
// while its status is exactly "ACTIVE" and the evaluation time lies in [issued_at, expires_at)
// (no expires_at: no end); an organization counts while its status is exactly "ACTIVE".
//
// Plain values; safe to share once built.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/json/writer.h"
#include "internal/platform/timefmt/time.h"

namespace orva::model {

using platform::timefmt::Time;

// The only status text that makes a token, grant or organization count. Compared exactly.
inline constexpr std::string_view kStatusActive = "ACTIVE";

// Scope names, one per protected route.
inline constexpr std::string_view kScopeRegistryRead = "SCOPE_API_REGISTRY_READ";      // nodes
inline constexpr std::string_view kScopeAnalyticsWrite = "SCOPE_API_ANALYTICS_WRITE";  // sync
inline constexpr std::string_view kScopeAnalyticsRead = "SCOPE_API_ANALYTICS_READ";    // stats

// True for one of the three scope names above.
[[nodiscard]] bool IsKnownScope(std::string_view scope);

struct OpaqueBearerToken {
  std::string token_hash;          // "token_hash"
  std::string subject_id;          // "subject_id"
  std::string status;              // "status"
  Time issued_at;                  // "issued_at"
  std::optional<Time> expires_at;  // "expires_at", left out when absent
  Time created_at;                 // "created_at"

  // status is "ACTIVE", issued_at <= at and (no expires_at or at < expires_at).
  [[nodiscard]] bool IsActiveAt(const Time& at) const;
};

struct APIScopeGrant {
  std::string grant_id;            // "grant_id"
  std::string grantee_subject_id;  // "grantee_subject_id"
  std::string scope;               // "scope"
  std::string status;              // "status"
  Time issued_at;                  // "issued_at"
  std::optional<Time> expires_at;  // "expires_at", left out when absent
  Time created_at;                 // "created_at"

  [[nodiscard]] bool IsActiveAt(const Time& at) const;
};

struct Organization {
  std::string subject_id;  // "subject_id"
  std::string status;      // "status"
  Time created_at;         // "created_at"
  Time updated_at;         // "updated_at"
};

// A record that may not exist is active only when it exists.
template <typename T>
[[nodiscard]] bool IsActiveAt(const std::optional<T>& record, const Time& at) {
  return record.has_value() && record->IsActiveAt(at);
}

// JSON objects with the keys above, members in declared order, times in RFC 3339 UTC.
void WriteJSON(platform::json::Writer& w, const OpaqueBearerToken& token);
void WriteJSON(platform::json::Writer& w, const APIScopeGrant& grant);
void WriteJSON(platform::json::Writer& w, const Organization& org);

}  // namespace orva::model
