#include "internal/engine/sandbox/policy.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "internal/platform/timefmt/rfc3339.h"

namespace orva::engine::sandbox {

namespace json = platform::json;

PolicyProfile DefaultPolicyProfile() {
  PolicyProfile p;
  p.ProfileID = "default_fail_closed";
  p.MaxMemoryBytes = 536'870'912;
  p.ExecutionTimeoutMs = 30'000;
  p.AllowNetwork = false;
  p.HostLaunchAllowed = true;
  p.ChildSpawnAllowed = false;
  p.AllowProcessSpawn = false;
  p.AllowedCapabilities = {Capability(kCapabilityMediaDecode),
                           Capability(kCapabilityFSReadBrokered), Capability(kCapabilityIPCBroker)};
  return p;
}

namespace {
void WriteList(json::Writer& w, std::string_view name, const std::vector<std::string>& list) {
  w.Key(name).BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}
}  // namespace

void WritePolicyProfileJSON(json::Writer& w, const PolicyProfile& p) {
  w.BeginObject();
  w.Member("profile_id", p.ProfileID)
      .Member("max_memory_bytes", p.MaxMemoryBytes)
      .Member("execution_timeout_ms", p.ExecutionTimeoutMs)
      .Member("allow_network", p.AllowNetwork)
      .Member("host_launch_allowed", p.HostLaunchAllowed)
      .Member("child_spawn_allowed", p.ChildSpawnAllowed)
      .Member("allow_process_spawn", p.AllowProcessSpawn);
  WriteList(w, "allowed_capabilities", p.AllowedCapabilities);
  w.EndObject();
}

void WriteCapabilityGrantJSON(json::Writer& w, const CapabilityGrant& g) {
  w.BeginObject();
  w.Member("component_id", g.ComponentID);
  WriteList(w, "granted_capabilities", g.GrantedCapabilities);
  WriteList(w, "denied_capabilities", g.DeniedCapabilities);
  w.Member("is_fail_closed", g.IsFailClosed)
      .Member("evaluated_at", platform::timefmt::FormatRFC3339Nano(g.EvaluatedAt));
  w.EndObject();
}

void WriteComponentIdentityJSON(json::Writer& w, const ComponentIdentity& c) {
  w.BeginObject();
  w.Member("component_id", c.ComponentID)
      .Member("name", c.Name)
      .Member("version", c.Version)
      .Member("plugin_class", c.PluginClass)
      .Member("binary_hash", c.BinaryHash)
      .Member("signature_status", c.SignatureStatus)
      .Member("signer_identity", c.SignerIdentity);
  w.EndObject();
}

PolicyProfile PolicyEvaluator::ProfileFor(std::string_view component_id) const {
  std::shared_lock lock(mu_);
  auto it = overrides_.find(component_id);
  return it == overrides_.end() ? defaultPolicy_ : it->second;
}

void PolicyEvaluator::SetOverride(const std::string& component_id, PolicyProfile profile) {
  std::unique_lock lock(mu_);
  overrides_[component_id] = std::move(profile);
}

void PolicyEvaluator::RemoveOverride(std::string_view component_id) {
  std::unique_lock lock(mu_);
  auto it = overrides_.find(component_id);
  if (it != overrides_.end()) overrides_.erase(it);
}

CapabilityGrant PolicyEvaluator::Evaluate(const ComponentIdentity& component,
                                          const std::vector<Capability>& requested,
                                          platform::timefmt::Time now) const {
  const PolicyProfile profile = ProfileFor(component.ComponentID);
  CapabilityGrant g;
  g.ComponentID = component.ComponentID;
  for (const auto& cap : requested) {
    const bool allowed =
        std::find(profile.AllowedCapabilities.begin(), profile.AllowedCapabilities.end(), cap) !=
        profile.AllowedCapabilities.end();
    (allowed ? g.GrantedCapabilities : g.DeniedCapabilities).push_back(cap);
  }
  g.IsFailClosed = true;
  g.EvaluatedAt = now;
  return g;
}

std::unique_ptr<PolicyEvaluator> NewPolicyEvaluator() {
  return std::make_unique<PolicyEvaluator>(DefaultPolicyProfile());
}

}  // namespace orva::engine::sandbox
