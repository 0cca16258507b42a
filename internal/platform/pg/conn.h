// Conn: one connection taken from a Pool for exclusive use.
//
// A Conn is a move-only handle. Destroying it (or calling Release) gives the connection back to
// its pool, which keeps it for reuse only when it is healthy, idle (no open transaction) and not
// past its lifetime; otherwise the pool closes it and a later Acquire opens a fresh one.
//
// Thread-safety: one thread at a time. A Conn keeps its pool alive.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/platform/errors/result.h"
#include "internal/platform/pg/queryer.h"

namespace orva::platform::pg {

class Pool;
namespace internal {
class Session;
}

class Conn final : public Queryer {
 public:
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  ~Conn() override;

  // Runs a whole script of statements separated by semicolons as one simple-protocol command,
  // without parameters. For schema migrations; never pass outside input here.
  [[nodiscard]] errors::Status ExecScript(std::string_view script,
                                          std::optional<Deadline> deadline = std::nullopt);

  // Runs `statements` in order in one round trip (libpq pipeline mode), as part of the open
  // transaction or, when none is open, together as one implicit transaction. One result per
  // statement; after the first failure the server skips the rest, which report
  // ErrPipelineAborted. The outer error means nothing ran: a statement could not be sent (a
  // refused parameter, a text the server cannot prepare), the connection failed, or the
  // deadline passed (the last two leave the connection unusable).
  // Keep pipelines to a few hundred small statements: both directions must fit the sockets'
  // buffers, since nothing is read before everything is sent.
  [[nodiscard]] errors::Result<std::vector<errors::Result<Rows>>> Pipeline(
      std::span<const Statement> statements, const QueryOptions& opts = {});

  // The server process serving this connection (for diagnostics and tests).
  [[nodiscard]] int BackendPid() const;
  // False once a failure has made the connection unusable.
  [[nodiscard]] bool Usable() const;

  // Gives the connection back to the pool now; the handle is empty afterwards.
  void Release();

 protected:
  errors::Result<Rows> Run(std::string_view sql, std::span<const Param> params,
                           const QueryOptions& opts) override;

 private:
  friend class Pool;
  Conn(std::shared_ptr<Pool> pool, std::unique_ptr<internal::Session> session);

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<internal::Session> session_;
};

}  // namespace orva::platform::pg
