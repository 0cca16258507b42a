// RegistryIdentity and RegistryKeyRevocationList: the two signed documents in which a registry
// describes itself — who it is, where it answers, which Ed25519 key signs its certificates — and
// which of its keys it has withdrawn.
//
// Both are produced fresh per request by the certificate service and never stored. The signed
// texts (CanonicalJCS, KeyRevocationSignedText) cover only the members listed there:
// supported_features and revoked_keys are outside the signatures. Times are signed in the
// nine-digit UTC form (2025-03-01T12:00:00.000000000Z) but served in the writer's RFC 3339 form
// (2025-03-01T12:00:00Z), so verifiers reformat before rebuilding the signed text.
//
// Plain values; safe to share once built.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/json/writer.h"
#include "internal/platform/timefmt/time.h"

namespace orva::domain {

inline constexpr std::string_view kRegistryID = "orva-registry-primary";

struct RegistryIdentity {
  std::string registry_id;
  std::string public_key;  // 64 lower-case hexadecimal characters
  std::string endpoint_url;
  std::string api_version;
  std::vector<std::string> supported_features;
  platform::timefmt::Time issued_at;
  platform::timefmt::Time expires_at;
  std::string identity_signature;  // 128 lower-case hexadecimal characters

  // {"api_version":..,"endpoint_url":..,"expires_at":..,"issued_at":..,"public_key":..,
  //  "registry_id":..}: members in that fixed order, values JSON string literals
  // (platform::json::Quote, HTML characters raw), times in the nine-digit UTC form, no
  // whitespace.
  [[nodiscard]] std::string CanonicalJCS() const;

  // True when identity_signature is a valid Ed25519 signature of CanonicalJCS() under public_key.
  [[nodiscard]] bool VerifySignature() const;
};

struct RegistryKeyRevocationList {
  std::string registry_id;
  std::vector<std::string> revoked_keys;  // served as [] when empty, never null
  platform::timefmt::Time updated_at;
  std::string list_signature;  // 128 lower-case hexadecimal characters
};

// {"registry_id":"<id>","updated_at":"<nine-digit UTC>"}, the values inserted as they are.
[[nodiscard]] std::string KeyRevocationSignedText(const RegistryKeyRevocationList& list);

// The served JSON objects (members in declared order; times in RFC 3339 UTC, fraction only when
// not zero), without a trailing line feed.
void WriteRegistryIdentityJSON(platform::json::Writer& w, const RegistryIdentity& id);
void WriteRegistryKeyRevocationListJSON(platform::json::Writer& w,
                                        const RegistryKeyRevocationList& list);

}  // namespace orva::domain
