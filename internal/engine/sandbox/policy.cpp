/*
 * Decides which requested capabilities a component receives and writes profiles, grants and
 * identities as JSON. Evaluation picks the component's override, or else the default profile, and
 * sorts each request into granted or denied. The overrides are shared state under a reader-writer
 * lock, which is held only while a profile is copied or changed.
 */
#include "internal/engine/sandbox/policy.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "internal/platform/timefmt/rfc3339.h"

namespace orva::engine::sandbox {

namespace json = platform::json;

PolicyProfile DefaultPolicyProfile() {
  PolicyProfile p;
  p.profile_id = "default_fail_closed";
  // 536,870,912 bytes is 512 * 1024 * 1024, or 512 MiB; the timeout below is 30 seconds.
  p.max_memory_bytes = 536'870'912;
  p.execution_timeout_ms = 30'000;
  p.allow_network = false;
  p.host_launch_allowed = true;
  p.child_spawn_allowed = false;
  p.allow_process_spawn = false;
  p.allowed_capabilities = {Capability(kCapabilityMediaDecode),
                            Capability(kCapabilityFSReadBrokered),
                            Capability(kCapabilityIPCBroker)};
  return p;
}

namespace {
// Writes one named array inside the object the caller has open; an empty list still gives the key
// with an empty array.
void WriteList(json::Writer& w, std::string_view name, const std::vector<std::string>& list) {
  w.Key(name).BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}
}  // namespace

void WritePolicyProfileJSON(json::Writer& w, const PolicyProfile& p) {
  w.BeginObject();
  w.Member("profile_id", p.profile_id)
      .Member("max_memory_bytes", p.max_memory_bytes)
      .Member("execution_timeout_ms", p.execution_timeout_ms)
      .Member("allow_network", p.allow_network)
      .Member("host_launch_allowed", p.host_launch_allowed)
      .Member("child_spawn_allowed", p.child_spawn_allowed)
      .Member("allow_process_spawn", p.allow_process_spawn);
  WriteList(w, "allowed_capabilities", p.allowed_capabilities);
  w.EndObject();
}

void WriteCapabilityGrantJSON(json::Writer& w, const CapabilityGrant& g) {
  w.BeginObject();
  w.Member("component_id", g.component_id);
  WriteList(w, "granted_capabilities", g.granted_capabilities);
  WriteList(w, "denied_capabilities", g.denied_capabilities);
  w.Member("is_fail_closed", g.is_fail_closed)
      .Member("evaluated_at", platform::timefmt::FormatRFC3339Nano(g.evaluated_at));
  w.EndObject();
}

void WriteComponentIdentityJSON(json::Writer& w, const ComponentIdentity& c) {
  w.BeginObject();
  w.Member("component_id", c.component_id)
      .Member("name", c.name)
      .Member("version", c.version)
      .Member("plugin_class", c.plugin_class)
      .Member("binary_hash", c.binary_hash)
      .Member("signature_status", c.signature_status)
      .Member("signer_identity", c.signer_identity);
  w.EndObject();
}

// Returns a copy, so the caller can go on using the profile after the lock is released, even if
// the override is replaced meanwhile.
PolicyProfile PolicyEvaluator::ProfileFor(std::string_view component_id) const {
  std::shared_lock lock(mu_);
  auto it = overrides_.find(component_id);
  return it == overrides_.end() ? default_policy_ : it->second;
}

// Replaces the whole profile for this component; nothing is merged with the default or an earlier
// override.
void PolicyEvaluator::SetOverride(const std::string& component_id, PolicyProfile profile) {
  std::unique_lock lock(mu_);
  overrides_[component_id] = std::move(profile);
}

// The component falls back to the default profile; an id without an override is ignored.
void PolicyEvaluator::RemoveOverride(std::string_view component_id) {
  std::unique_lock lock(mu_);
  auto it = overrides_.find(component_id);
  if (it != overrides_.end()) overrides_.erase(it);
}

// Only allowed_capabilities decides the outcome; the profile's limits and flags are not consulted.
// Order and duplicates are kept: under the default profile, a request for media decode, an
// unlisted capability and media decode again yields two granted entries and one denied.
CapabilityGrant PolicyEvaluator::Evaluate(const ComponentIdentity& component,
                                          const std::vector<Capability>& requested,
                                          platform::timefmt::Time now) const {
  const PolicyProfile profile = ProfileFor(component.component_id);
  CapabilityGrant g;
  g.component_id = component.component_id;
  for (const auto& cap : requested) {
    const bool allowed =
        std::find(profile.allowed_capabilities.begin(), profile.allowed_capabilities.end(), cap) !=
        profile.allowed_capabilities.end();
    (allowed ? g.granted_capabilities : g.denied_capabilities).push_back(cap);
  }
  // Set on every grant, even when nothing was denied, so it does not tell whether a request was
  // refused.
  g.is_fail_closed = true;
  g.evaluated_at = now;
  return g;
}

}  // namespace orva::engine::sandbox
