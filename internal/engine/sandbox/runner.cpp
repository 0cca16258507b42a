/*
 * Takes a command through session lookup, profile lookup, environment reduction and adapter
 * configuration. Run stops at the first failure, so an unknown session is reported before the
 * adapter is used. The default runner is built over the same broker object that DefaultBroker()
 * returns, so sessions opened there are visible to it.
 */
#include "internal/engine/sandbox/runner.h"

#include <array>
#include <string_view>

namespace orva::engine::sandbox {

using platform::errors::Status;

Status LinuxPlatformAdapter::ConfigureCmd(SandboxCommand& /*cmd*/,
                                          const PolicyProfile& /*profile*/) {
  return ErrSandboxNotSupported;
}

std::string LinuxPlatformAdapter::PlatformName() const { return "linux"; }

std::vector<std::string> LinuxPlatformAdapter::SanitizeEnvironment(
    const std::vector<std::string>& env) const {
  static constexpr std::array<std::string_view, 4> kKept = {"PATH", "LANG", "LC_ALL", "TZ"};
  std::vector<std::string> out;
  for (const auto& entry : env) {
    // An entry without '=' ("TZ") or with an empty name ("=x") is dropped. The name ends at the
    // first '=' and must match in full, so PATHX=1 does not pass as PATH.
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string_view name(entry.data(), eq);
    for (auto kept : kKept) {
      if (name == kept) {
        out.push_back(entry);
        break;
      }
    }
  }
  return out;
}

Status SandboxProcessRunner::Run(std::string_view session_id, SandboxCommand cmd) {
  auto session = broker_->GetSession(session_id);
  if (!session.ok()) return session.error();
  const PolicyProfile profile = broker_->evaluator()->ProfileFor(session->identity.component_id);
  // cmd is a by-value copy, so the caller's list stays unchanged while the adapter sees only the
  // reduced one.
  cmd.env = adapter_->SanitizeEnvironment(cmd.env);
  return adapter_->ConfigureCmd(cmd, profile);
}

namespace {
const std::shared_ptr<SandboxBroker>& DefaultBrokerShared() {
  static const std::shared_ptr<SandboxBroker> broker =
      std::make_shared<SandboxBroker>(std::make_shared<PolicyEvaluator>());
  return broker;
}
}  // namespace

SandboxBroker& DefaultBroker() { return *DefaultBrokerShared(); }

SandboxProcessRunner& DefaultRunner() {
  static const std::shared_ptr<SandboxProcessRunner> runner =
      std::make_shared<SandboxProcessRunner>(DefaultBrokerShared(),
                                             std::make_shared<LinuxPlatformAdapter>());
  return *runner;
}

}  // namespace orva::engine::sandbox
