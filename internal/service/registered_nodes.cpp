#include "internal/service/registered_nodes.h"

#include <algorithm>

#include "internal/domain/errors.h"

namespace orva::service {

platform::errors::Result<std::vector<config::RegistryTarget>> GetRegisteredNodes(
    const Context& ctx, Service& service, const config::Config& cfg, int64_t limit,
    const std::string& lastNodeID) {
  ORVA_ASSIGN_OR_RETURN(domain::RegistryIdentity identity, service.GetRegistryIdentity(ctx));
  std::vector<config::RegistryTarget> nodes;
  nodes.reserve(1 + cfg.Federation.Registries.size());
  nodes.push_back({.RegistryID = identity.RegistryID,
                   .URL = identity.EndpointURL,
                   .PublicKey = identity.PublicKey});
  nodes.insert(nodes.end(), cfg.Federation.Registries.begin(), cfg.Federation.Registries.end());

  if (!lastNodeID.empty()) {
    const bool known = std::any_of(nodes.begin(), nodes.end(),
                                   [&](const auto& n) { return n.RegistryID == lastNodeID; });
    if (!known) return domain::ErrInvalidCursor;
    std::erase_if(nodes, [&](const auto& n) { return !(n.RegistryID > lastNodeID); });
  }
  if (limit > 0 && nodes.size() > static_cast<uint64_t>(limit)) nodes.resize(limit);
  return nodes;
}

}  // namespace orva::service
