/*
 * Opens, looks up and closes sandbox sessions held in one map under a reader-writer lock. Opening
 * draws the random values, asks the evaluator for a grant and only then takes the lock to store
 * the record. Callers receive copies, so a session already handed out does not change when it is
 * closed here.
 */
#include "internal/engine/sandbox/broker.h"

#include <mutex>
#include <utility>

#include "internal/platform/encoding/random.h"

namespace orva::engine::sandbox {

using platform::errors::Result;
using platform::errors::Status;

SandboxBroker::SandboxBroker(std::shared_ptr<PolicyEvaluator> evaluator,
                             const platform::timefmt::Clock& clock)
    : evaluator_(evaluator ? std::move(evaluator) : std::make_shared<PolicyEvaluator>()),
      clock_(clock) {}

Result<SandboxSession> SandboxBroker::OpenSession(const ComponentIdentity& identity,
                                                  const std::vector<Capability>& requested,
                                                  std::string allowed_root) {
  // Both random values are drawn before anything is stored, so a failure here leaves the map
  // untouched.
  auto id = platform::encoding::RandomHex(16);
  if (!id.ok()) return id.error().Wrap("failed to create sandbox session");
  auto token = platform::encoding::RandomHex(16);
  if (!token.ok()) return token.error().Wrap("failed to create sandbox session");
  SandboxSession s;
  s.session_id = std::move(id).value();
  s.session_token = std::move(token).value();
  s.identity = identity;
  s.created_at = clock_.Now();
  // The grant is fixed at opening: a later override affects new sessions only. Its evaluation time
  // equals created_at.
  s.grant = evaluator_->Evaluate(identity, requested, s.created_at);
  s.allowed_root = std::move(allowed_root);
  s.active = true;
  std::unique_lock lock(mu_);
  sessions_[s.session_id] = s;
  return s;
}

Result<SandboxSession> SandboxBroker::GetSession(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return ErrSessionNotFound;
  return it->second;
}

Status SandboxBroker::CloseSession(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return ErrSessionNotFound;
  // Erasing ends the session, so closing the same id again gives ErrSessionNotFound.
  sessions_.erase(it);
  return platform::errors::Ok();
}

size_t SandboxBroker::SessionCount() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

}  // namespace orva::engine::sandbox
