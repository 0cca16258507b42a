// The policy model of the decoder sandbox: what a sandboxed decoder component may do.
//
//   PolicyProfile      limits and capability list of one kind of sandbox; DefaultPolicyProfile()
//                      is the fail-closed profile every component gets unless overridden
//   ComponentIdentity  a decoder component (binary, version, signer)
//   CapabilityGrant    the outcome of evaluating a component's requested capabilities
//   PolicyEvaluator    the default profile plus per-component overrides, under a
//                      reader-writer lock
//
// Evaluation is fail-closed: a capability is granted only when the component's profile lists
// it; everything else requested is denied, so every grant has is_fail_closed set.
//
// Records are values. PolicyEvaluator is thread-safe.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/json/writer.h"
#include "internal/platform/timefmt/time.h"

namespace orva::engine::sandbox {

using Capability = std::string;
using PluginClass = std::string;
using SignatureStatus = std::string;

inline constexpr std::string_view kCapabilityMediaDecode = "MEDIA_DECODE";
inline constexpr std::string_view kCapabilityFSReadBrokered = "FS_READ_BROKERED";
inline constexpr std::string_view kCapabilityIPCBroker = "IPC_BROKER";

struct PolicyProfile {
  std::string profile_id;                        // "profile_id"
  int64_t max_memory_bytes = 0;                  // "max_memory_bytes"
  int execution_timeout_ms = 0;                  // "execution_timeout_ms"
  bool allow_network = false;                    // "allow_network"
  bool host_launch_allowed = false;              // "host_launch_allowed"
  bool child_spawn_allowed = false;              // "child_spawn_allowed"
  bool allow_process_spawn = false;              // "allow_process_spawn"
  std::vector<Capability> allowed_capabilities;  // "allowed_capabilities"
};

struct CapabilityGrant {
  std::string component_id;                      // "component_id"
  std::vector<Capability> granted_capabilities;  // "granted_capabilities"
  std::vector<Capability> denied_capabilities;   // "denied_capabilities"
  bool is_fail_closed = false;                   // "is_fail_closed"
  platform::timefmt::Time evaluated_at;          // "evaluated_at"
};

struct ComponentIdentity {
  std::string component_id;                   // "component_id"
  std::string name;                           // "name"
  std::string version;                        // "version"
  sandbox::PluginClass plugin_class;          // "plugin_class"
  std::string binary_hash;                    // "binary_hash"
  sandbox::SignatureStatus signature_status;  // "signature_status"
  std::string signer_identity;                // "signer_identity"
};

// "default_fail_closed": 512 MiB, 30 s, no network, host launch allowed, no child or process
// spawning, capabilities MEDIA_DECODE, FS_READ_BROKERED, IPC_BROKER in this order.
[[nodiscard]] PolicyProfile DefaultPolicyProfile();

// JSON forms, members in declared order; times in RFC 3339 with nanoseconds.
void WritePolicyProfileJSON(platform::json::Writer& w, const PolicyProfile& p);
void WriteCapabilityGrantJSON(platform::json::Writer& w, const CapabilityGrant& g);
void WriteComponentIdentityJSON(platform::json::Writer& w, const ComponentIdentity& c);

class PolicyEvaluator {
 public:
  // An evaluator with the default profile (DefaultPolicyProfile()) and no overrides.
  PolicyEvaluator() : PolicyEvaluator(DefaultPolicyProfile()) {}
  explicit PolicyEvaluator(PolicyProfile default_policy)
      : default_policy_(std::move(default_policy)) {}

  // The profile that applies to `component_id`: its override, else the default.
  [[nodiscard]] PolicyProfile ProfileFor(std::string_view component_id) const;
  void SetOverride(const std::string& component_id, PolicyProfile profile);
  void RemoveOverride(std::string_view component_id);

  // Grants the requested capabilities the component's profile lists, denies the rest, in
  // request order.
  [[nodiscard]] CapabilityGrant Evaluate(const ComponentIdentity& component,
                                         const std::vector<Capability>& requested,
                                         platform::timefmt::Time now) const;

 private:
  mutable std::shared_mutex mu_;
  const PolicyProfile default_policy_;
  std::map<std::string, PolicyProfile, std::less<>> overrides_;
};

}  // namespace orva::engine::sandbox
