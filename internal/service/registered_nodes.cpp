/*
 * Builds the whole node list, removes what the cursor has passed, and only then applies the limit.
 */
#include "internal/service/registered_nodes.h"

#include <algorithm>

#include "internal/domain/errors.h"

namespace orva::service {

platform::errors::Result<std::vector<config::RegistryTarget>> PageRegisteredNodes(
    const domain::RegistryIdentity& own, const std::vector<config::RegistryTarget>& federated,
    int64_t limit, const std::string& last_node_id) {
  std::vector<config::RegistryTarget> nodes;
  nodes.reserve(1 + federated.size());
  nodes.push_back(
      {.registry_id = own.registry_id, .url = own.endpoint_url, .public_key = own.public_key});
  nodes.insert(nodes.end(), federated.begin(), federated.end());

  if (!last_node_id.empty()) {
    // Looked up before filtering, because the filter also removes the entry the cursor names.
    const bool known = std::any_of(nodes.begin(), nodes.end(),
                                   [&](const auto& n) { return n.registry_id == last_node_id; });
    if (!known) return domain::ErrInvalidCursor;
    // With m-own, p, q, a-before, r and the cursor p, only q and r remain.
    std::erase_if(nodes, [&](const auto& n) { return !(n.registry_id > last_node_id); });
  }
  // The cast is reached only for a positive limit.
  if (limit > 0 && nodes.size() > static_cast<uint64_t>(limit)) nodes.resize(limit);
  return nodes;
}

}  // namespace orva::service
