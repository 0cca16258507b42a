// Session: one libpq connection and the blocking-with-deadline protocol loop around it. Internal
// to the pg module; users see it only through Conn.
//
// Thread-safety: none; a Session is used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/errors/result.h"
#include "internal/platform/pg/queryer.h"

struct pg_conn;

namespace orva::platform::pg::internal {

struct ConnDeleter {
  void operator()(pg_conn* conn) const;
};

class Session {
 public:
  // Connects to `dsn` and prepares the session (UTC time zone, ISO dates, UTF-8).
  static errors::Result<std::unique_ptr<Session>> Connect(const std::string& dsn,
                                                          std::optional<Deadline> deadline);

  // One statement with parameters (extended protocol).
  errors::Result<Rows> Run(std::string_view sql, std::span<const Param> params,
                           const QueryOptions& opts);
  // Any number of statements without parameters (simple protocol). Returns the last result, or
  // the first error.
  errors::Result<Rows> RunScript(std::string_view script, std::optional<Deadline> deadline);

  // False once the connection has failed or was left in an unknown state (timed-out statement);
  // such a session is closed rather than reused.
  [[nodiscard]] bool Usable() const;
  // True when an idle connection turns out dead (the server closed it meanwhile). Does not block.
  [[nodiscard]] bool CheckIdleAlive();
  [[nodiscard]] bool InTransaction() const;
  [[nodiscard]] int BackendPid() const;
  [[nodiscard]] std::chrono::steady_clock::time_point created_at() const { return created_at_; }

 private:
  explicit Session(std::unique_ptr<pg_conn, ConnDeleter> conn);
  errors::Result<Rows> Collect(std::optional<Deadline> deadline);
  errors::Status WaitSocket(bool for_write, std::optional<Deadline> deadline);
  errors::Error ConnectionError(std::string_view what);
  void CancelAndBreak();

  std::unique_ptr<pg_conn, ConnDeleter> conn_;
  std::chrono::steady_clock::time_point created_at_;
  bool broken_ = false;
};

}  // namespace orva::platform::pg::internal
