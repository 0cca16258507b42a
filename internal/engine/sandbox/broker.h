// SandboxBroker: keeps the sessions of sandboxed decoder components.
//
// A session binds a component to the capability grant its profile allows and to the one
// directory tree it may read through the broker. Opening a session evaluates the policy and
// records the session; it starts nothing. Session identifiers and tokens are random (128 bits,
// hexadecimal). The broker owns its sessions and shares its evaluator.
//
// Thread-safe: the session map is guarded by a reader-writer lock.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/sandbox/policy.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/timefmt/clock.h"

namespace orva::engine::sandbox {

inline const platform::errors::Error ErrSessionNotFound =
    platform::errors::Error::New("sandbox session not found");

struct SandboxSession {
  std::string session_id;
  std::string session_token;
  ComponentIdentity identity;
  CapabilityGrant grant;
  std::string allowed_root;
  platform::timefmt::Time created_at;
  bool active = false;
};

class SandboxBroker {
 public:
  // A broker over `evaluator`, or over a new default evaluator when it is null; no sessions.
  explicit SandboxBroker(std::shared_ptr<PolicyEvaluator> evaluator,
                         const platform::timefmt::Clock& clock = platform::timefmt::DefaultClock());

  // Evaluates the component's requested capabilities and records an active session.
  [[nodiscard]] platform::errors::Result<SandboxSession> OpenSession(
      const ComponentIdentity& identity, const std::vector<Capability>& requested,
      std::string allowed_root);
  // The session, while it is open.
  [[nodiscard]] platform::errors::Result<SandboxSession> GetSession(std::string_view id) const;
  // Ends the session; ErrSessionNotFound when it is not open.
  [[nodiscard]] platform::errors::Status CloseSession(std::string_view id);

  [[nodiscard]] const std::shared_ptr<PolicyEvaluator>& evaluator() const { return evaluator_; }
  [[nodiscard]] size_t SessionCount() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<PolicyEvaluator> evaluator_;
  const platform::timefmt::Clock& clock_;
  std::map<std::string, SandboxSession, std::less<>> sessions_;
};

}  // namespace orva::engine::sandbox
