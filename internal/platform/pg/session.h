// Session: one libpq connection and the blocking-with-deadline protocol loop around it. Internal
// to the pg module; users see it only through Conn.
//
// A statement with parameters is prepared as a named statement the first time this connection
// runs it (keyed by its text and the types of its byte-string parameters) and executed by name
// afterwards, so the server parses and plans it once per connection instead of once per call.
// At most kMaxPreparedStatements are kept; statements beyond that run unnamed, as before.
//
// Thread-safety: none; a Session is used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/errors/result.h"
#include "internal/platform/pg/queryer.h"

struct pg_conn;

namespace orva::platform::pg::internal {

struct ConnDeleter {
  void operator()(pg_conn* conn) const;
};

class Session {
 public:
  static constexpr size_t kMaxPreparedStatements = 256;

  // Connects to `dsn` and prepares the session (UTC time zone, ISO dates, UTF-8).
  static errors::Result<std::unique_ptr<Session>> Connect(const std::string& dsn,
                                                          std::optional<Deadline> deadline);

  // One statement with parameters (extended protocol).
  errors::Result<Rows> Run(std::string_view sql, std::span<const Param> params,
                           const QueryOptions& opts);
  // The statements in order in pipeline mode: all are sent before the first result is read, so
  // they cost one round trip. They run as part of the open transaction, or together as one
  // implicit transaction when none is open. One result per statement; once a statement fails
  // the server skips the rest, which come back as ErrPipelineAborted. The outer error reports a
  // statement that could not be sent or prepared (nothing ran), or a failure of the connection
  // or the deadline, after which the session is unusable.
  errors::Result<std::vector<errors::Result<Rows>>> RunPipeline(
      std::span<const Statement> statements, const QueryOptions& opts);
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
  // The name of the prepared statement for `sql` with parameter types `types`, preparing it now
  // when this connection has not yet; "" when the cache is full (the caller runs it unnamed).
  errors::Result<std::string> PreparedName(std::string_view sql, std::span<const unsigned> types,
                                           std::optional<Deadline> deadline);
  // Waits for the end of the current result (PQisBusy false) under the deadline.
  errors::Status AwaitResult(std::optional<Deadline> deadline);
  errors::Status WaitSocket(bool for_write, std::optional<Deadline> deadline);
  errors::Error ConnectionError(std::string_view what);
  void CancelAndBreak();

  std::unique_ptr<pg_conn, ConnDeleter> conn_;
  std::chrono::steady_clock::time_point created_at_;
  bool broken_ = false;
  std::unordered_map<std::string, std::string> prepared_;  // key: types and text; value: name
  uint64_t next_statement_ = 0;
};

}  // namespace orva::platform::pg::internal
