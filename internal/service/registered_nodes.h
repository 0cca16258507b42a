// GetRegisteredNodes: the registries of the trust network as the node listing pages them.
//
// The list is built fresh on every call: first this registry itself (identifier, endpoint and
// key from its signed identity), then the federated registries of the configuration
// (Config::Federation.Registries) in configuration order. It is not sorted; a page after
// `lastNodeID` keeps, in list order, the entries whose identifier is greater (byte order) than
// it. An unknown `lastNodeID` is domain::ErrInvalidCursor.
//
// Thread-safety: reads the configuration (never changed after start) and the service only.
#pragma once

#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/errors/result.h"
#include "internal/service/service.h"

namespace orva::service {

// `limit` <= 0: no limit. Empty `lastNodeID`: from the start.
[[nodiscard]] platform::errors::Result<std::vector<config::RegistryTarget>> GetRegisteredNodes(
    const Context& ctx, Service& service, const config::Config& cfg, int64_t limit,
    const std::string& lastNodeID);

}  // namespace orva::service
