// The federated registries of the configuration: FEDERATION_CONFIG_FILE names a JSON file in the
// FederationConfig form, read once at start after config::Load:
//
//   {"registries": [{"registry_id": "eu-1", "url": "https://eu.example", "public_key": "..."}],
//    "per_registry_timeout": "2s", "federation_deadline": 5000000000,
//    "require_all_consensus": false, "local_override_enabled": false,
//    "allow_unpinned_registries": false}
//
// Durations are either integer nanoseconds or a text of decimal numbers with units (ns, us, ms,
// s, m, h; "1m30s", "1.5s"). Members other than these are ignored, like every JSON the system
// reads. Each registry needs a non-empty "registry_id" and "url", and identifiers are unique
// (the node listing pages by them).
//
// Without the setting (unset or empty) there are no federated registries. A file named by the
// setting that cannot be read or is not valid is an error; the entry point makes it fatal.
#pragma once

#include <string_view>

#include "internal/config/config.h"
#include "internal/platform/errors/result.h"

namespace orva::config {

inline constexpr std::string_view kFederationConfigFileVariable = "FEDERATION_CONFIG_FILE";

// The federation settings named by FEDERATION_CONFIG_FILE (empty settings without it).
[[nodiscard]] platform::errors::Result<FederationConfig> LoadFederationConfig();

// Parses the JSON text of a federation file.
[[nodiscard]] platform::errors::Result<FederationConfig> ParseFederationConfig(
    std::string_view json_text);

// Parses a duration as described above.
[[nodiscard]] platform::errors::Result<std::chrono::nanoseconds> ParseFederationDuration(
    std::string_view text);

}  // namespace orva::config
