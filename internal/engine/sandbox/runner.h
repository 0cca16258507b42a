// Running a decoder component as a sandboxed process, and the package's default objects.
//
//   PlatformRunnerAdapter  the platform side: configure a command under a profile, name the
//                          platform, and reduce the environment passed to the child
//   LinuxPlatformAdapter   the Linux implementation (no data)
//   SandboxProcessRunner   an adapter plus the broker whose sessions the processes run under
//
// Decoding runs in the calling process (see decoder_boundary.h); nothing in the system starts a
// sandboxed process yet, so ConfigureCmd and Run answer ErrSandboxNotSupported rather than run
// a decoder without confinement. SanitizeEnvironment is fail-closed: it keeps only a short list
// of harmless variables.
//
// DefaultBroker() and DefaultRunner() are built when the program starts (before main), over a
// new default evaluator and a LinuxPlatformAdapter, and never change afterwards. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/engine/sandbox/broker.h"
#include "internal/engine/sandbox/policy.h"
#include "internal/platform/errors/result.h"

namespace orva::engine::sandbox {

inline const platform::errors::Error ErrSandboxNotSupported =
    platform::errors::Error::New("sandboxed process execution is not supported");

// A process to be started: program path, arguments and environment entries ("NAME=value").
struct SandboxCommand {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

class PlatformRunnerAdapter {
 public:
  virtual ~PlatformRunnerAdapter() = default;
  [[nodiscard]] virtual platform::errors::Status ConfigureCmd(SandboxCommand& cmd,
                                                              const PolicyProfile& profile) = 0;
  [[nodiscard]] virtual std::string PlatformName() const = 0;
  [[nodiscard]] virtual std::vector<std::string> SanitizeEnvironment(
      const std::vector<std::string>& env) const = 0;
};

class LinuxPlatformAdapter final : public PlatformRunnerAdapter {
 public:
  // ErrSandboxNotSupported: confinement (namespaces, seccomp, rlimits) is not built.
  [[nodiscard]] platform::errors::Status ConfigureCmd(SandboxCommand& cmd,
                                                      const PolicyProfile& profile) override;
  // "linux".
  [[nodiscard]] std::string PlatformName() const override;
  // Keeps PATH, LANG, LC_ALL and TZ; drops every other entry and anything malformed.
  [[nodiscard]] std::vector<std::string> SanitizeEnvironment(
      const std::vector<std::string>& env) const override;
};

class SandboxProcessRunner {
 public:
  SandboxProcessRunner(std::shared_ptr<SandboxBroker> broker,
                       std::shared_ptr<PlatformRunnerAdapter> adapter)
      : adapter_(std::move(adapter)), broker_(std::move(broker)) {}

  // Would start `cmd` under the session's profile; ErrSandboxNotSupported until the adapter
  // can confine a process. The session must be open (ErrSessionNotFound otherwise).
  [[nodiscard]] platform::errors::Status Run(std::string_view session_id, SandboxCommand cmd);

  [[nodiscard]] const std::shared_ptr<PlatformRunnerAdapter>& adapter() const { return adapter_; }
  [[nodiscard]] const std::shared_ptr<SandboxBroker>& broker() const { return broker_; }

 private:
  std::shared_ptr<PlatformRunnerAdapter> adapter_;
  std::shared_ptr<SandboxBroker> broker_;
};

// The package-wide objects built at start.
[[nodiscard]] SandboxBroker& DefaultBroker();
[[nodiscard]] SandboxProcessRunner& DefaultRunner();

}  // namespace orva::engine::sandbox
