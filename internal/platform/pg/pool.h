// Pool: a thread-safe pool of PostgreSQL connections for one connection string.
//
// Opening a pool checks the connection string but does not connect; connections are opened on
// demand, at most max_open at once. Acquire hands out an idle connection or opens a new one, and
// blocks (until an optional deadline) while all max_open are in use. A returned connection is
// kept idle (at most max_idle of them) unless it is broken, still inside a transaction, or older
// than max_lifetime; an idle connection that the server closed meanwhile is noticed at Acquire
// and replaced. Statement helpers on the pool itself (Query, QueryRow, Exec, ExecScript) run on a
// connection acquired for that one call.
//
// Pools are always held by std::shared_ptr (Open returns one); every Conn keeps its pool alive.
// Close() ends the pool: idle connections close at once, connections in use when they come back,
// and every waiting or later Acquire fails with ErrPoolClosed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/result.h"
#include "internal/platform/pg/conn.h"
#include "internal/platform/pg/queryer.h"
#include "internal/platform/pg/tx.h"

namespace orva::platform::pg {

struct PoolOptions {
  int max_open = 25;
  int max_idle = 5;
  std::chrono::steady_clock::duration max_lifetime = std::chrono::minutes(5);
};

struct PoolStats {
  int open = 0;     // connections open or being opened
  int idle = 0;     // of those, waiting in the pool
  int waiting = 0;  // Acquire calls blocked for a free connection
  // Totals since the pool opened: Acquire calls that had to wait, the time they waited, and
  // connections opened.
  uint64_t wait_count = 0;
  std::chrono::steady_clock::duration wait_duration{};
  uint64_t opened = 0;
};

class Pool final : public Queryer, public std::enable_shared_from_this<Pool> {
 public:
  // Checks `dsn` (key=value or URI form) without connecting.
  [[nodiscard]] static errors::Result<std::shared_ptr<Pool>> Open(std::string dsn,
                                                                  PoolOptions options = {});
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Values below 1 are raised to 1; max_idle is capped by max_open.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetConnMaxLifetime(std::chrono::steady_clock::duration d);

  [[nodiscard]] errors::Result<Conn> Acquire(std::optional<Deadline> deadline = std::nullopt);
  // Acquires a connection and runs a trivial statement, all before `deadline`.
  [[nodiscard]] errors::Status Ping(Deadline deadline);
  [[nodiscard]] errors::Status ExecScript(std::string_view script,
                                          std::optional<Deadline> deadline = std::nullopt);
  [[nodiscard]] errors::Result<Tx> Begin(std::optional<Deadline> deadline = std::nullopt);

  void Close();
  [[nodiscard]] PoolStats Stats() const;

 protected:
  errors::Result<Rows> Run(std::string_view sql, std::span<const Param> params,
                           const QueryOptions& opts) override;

 private:
  friend class Conn;
  Pool(std::string dsn, PoolOptions options);
  void Release(std::unique_ptr<internal::Session> session);
  bool Expired(const internal::Session& s) const;  // mu_ held
  // Moves the oldest idle connections beyond `allowance` into `surplus`, to be closed outside
  // the lock. mu_ held.
  void TrimIdle(int allowance, std::vector<std::unique_ptr<internal::Session>>& surplus);

  const std::string dsn_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  PoolOptions options_;
  std::vector<std::unique_ptr<internal::Session>> idle_;
  int open_ = 0;
  int waiting_ = 0;
  uint64_t wait_count_ = 0;
  std::chrono::steady_clock::duration wait_duration_{};
  uint64_t opened_ = 0;
  bool closed_ = false;
};

}  // namespace orva::platform::pg
