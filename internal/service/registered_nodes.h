// The paging rule of the node listing (Service::GetRegisteredNodes), over a list built fresh
// on every call: first this registry itself (identifier, endpoint and key from its signed
// identity), then the federated registries of the configuration in configuration order. The list
// is not sorted; a page after `last_node_id` keeps, in list order, the entries whose identifier is
// greater (byte order) than it. An unknown `last_node_id` is domain::ErrInvalidCursor.
//
// Pure: reads only its arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/domain/registry_identity.h"
#include "internal/platform/errors/result.h"

namespace orva::service {

// `limit` <= 0: no limit. Empty `last_node_id`: from the start.
[[nodiscard]] platform::errors::Result<std::vector<config::RegistryTarget>> PageRegisteredNodes(
    const domain::RegistryIdentity& own, const std::vector<config::RegistryTarget>& federated,
    int64_t limit, const std::string& last_node_id);

}  // namespace orva::service
