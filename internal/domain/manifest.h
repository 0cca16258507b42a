// Manifest: the asset description that a creator signs. The creator's signature covers the exact
// manifest bytes as submitted, so these helpers are for reading what the bytes say and for tools
// that produce manifests, never for re-encoding bytes before a signature check.
//
// JSON members: asset_name, asset_size, asset_hash, creator, issuer, created_at (RFC 3339 with a
// zone), payload_format, usage_opt_in (left out when false), publisher_opt_in_proof (left out when
// empty).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/errors/result.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/timefmt/time.h"

namespace orva::domain {

struct Manifest {
  std::string asset_name;
  int64_t asset_size = 0;
  std::string asset_hash;  // lowercase hexadecimal SHA-256 of the payload
  std::string creator;
  std::string issuer;
  platform::timefmt::Time created_at;
  std::string payload_format;
  bool usage_opt_in = false;
  std::string publisher_opt_in_proof;
};

// Writes the manifest's JSON object; created_at in RFC 3339 with the time's own offset and the
// fraction trimmed of trailing zeros.
void WriteManifestJSON(platform::json::Writer& w, const Manifest& m);

// Reads a manifest object with the shared rules (exact, then case-insensitive member names;
// unknown members ignored; a wrong-typed member fails; null leaves a field unchanged).
[[nodiscard]] platform::errors::Status DecodeManifest(const platform::json::Value& value,
                                                      Manifest* m);
// Parses `data` as one JSON value and decodes it.
[[nodiscard]] platform::errors::Status DecodeManifest(std::string_view data, Manifest* m);

}  // namespace orva::domain
