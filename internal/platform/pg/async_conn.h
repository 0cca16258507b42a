// AsyncConn: one PostgreSQL connection driven by an Asio event loop instead of a blocked thread.
//
// libpq runs non-blocking in pipeline mode; the connection's socket is watched by the loop
// (never owned: libpq closes it). Statements from any number of callers are sent as they come,
// without waiting for earlier answers, and answered in order: each is followed by its own sync
// point, so each runs as its own implicit transaction and a failing statement affects no other.
// A statement with parameters is prepared the first time this connection runs it, as Session
// does, and executed by name afterwards.
//
// Failures. A statement that cannot be sent (a refused parameter) or finds the queue full
// (`max_pending` statements waiting or in flight: ErrQueueFull) fails alone. A statement past its
// deadline is answered with ErrDeadlineExceeded at once; when it is already running, the server
// is asked to cancel it (the connection stays in use: the sync point after it puts the pipeline
// back in step). A connection that breaks (the server ends the session, the socket fails) fails
// every statement in flight with an error wrapping ErrConnectionFailure and is closed; the next
// statement opens a new one (connecting without blocking). Statements queued while connecting
// fail with the connect error when it fails.
//
// Answers are delivered on the loop's thread, never from inside Run() itself. Destroying the
// AsyncConn drops the answers still due without calling them.
//
// Thread-safety: none. An AsyncConn belongs to the thread running its io_context; create, use and
// destroy it there (or destroy it once that loop has stopped).
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/result.h"
#include "internal/platform/pg/queryer.h"

namespace orva::platform::pg {

// Too many statements wait on one AsyncConn already.
inline const Error ErrQueueFull = Error::New("database connection queue is full");

struct AsyncConnOptions {
  // Statements waiting to be sent or in flight; beyond: ErrQueueFull.
  size_t max_pending = 4096;
};

class AsyncConn {
 public:
  using Callback = std::function<void(errors::Result<Rows>)>;

  // Connects lazily, with the first statement.
  AsyncConn(boost::asio::io_context& io, std::string dsn, AsyncConnOptions options = {});
  ~AsyncConn();
  AsyncConn(const AsyncConn&) = delete;
  AsyncConn& operator=(const AsyncConn&) = delete;

  // Queues one statement; `done` gets its result. `params` are kept until the statement is sent
  // (a borrowed Param::Bytes must stay valid until `done` runs).
  void Run(std::string_view sql, std::vector<Param> params, const QueryOptions& opts,
           Callback done);

  // The server process serving the connection; 0 while none is open.
  [[nodiscard]] int BackendPid() const;
  // Statements waiting or in flight.
  [[nodiscard]] size_t pending() const;

 private:
  class State;
  std::shared_ptr<State> state_;
};

// `per_loop` AsyncConns per event loop over the same connection string, each made when first
// needed, handed out in turn. Each lives as long as its io_context (it is destroyed with the
// context, whatever happens to this object), so the loops may belong to a server that stops
// before or after the group is gone. More than one per loop lets the server run more statements
// at once: a connection's statements run one after the other, each waiting for its commit.
//
// Thread-safety: For() may be called from any loop's own thread.
class AsyncConnGroup {
 public:
  explicit AsyncConnGroup(std::string dsn, int per_loop = 1, AsyncConnOptions options = {});

  // The next connection of `io`, which must be running on the calling thread.
  [[nodiscard]] AsyncConn& For(boost::asio::io_context& io) const;

 private:
  const uint64_t id_;  // the group's key among the connections of a context
  const std::string dsn_;
  const int per_loop_;
  const AsyncConnOptions options_;
};

}  // namespace orva::platform::pg
