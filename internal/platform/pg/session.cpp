/*
 * Drives one libpq connection so that waiting on its socket obeys an absolute deadline. Connect
 * starts the connection and applies the session settings; after that a statement goes out through
 * a PQsend call, and its results are read by waiting in AwaitResult before each PQgetResult. Run
 * and PreparedName share Collect for that reading, as does RunScript, while RunPipeline has its
 * own loop because it keeps one result per statement. The shared state is broken_: once set it
 * stays set and Usable reports false. An error the server reports for a statement leaves the
 * session usable, whereas a lost connection, an expired deadline or an unfinished exchange does
 * not.
 */
#include "internal/platform/pg/session.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "internal/platform/pg/errors.h"
#include "internal/platform/pg/wire.h"

namespace orva::platform::pg::internal {
using errors::Error;
using errors::Result;
using errors::Status;

// PQfinish is also required for a connection whose attempt failed, since it frees the object as
// well as closing the socket.
void ConnDeleter::operator()(pg_conn* conn) const { PQfinish(conn); }

// The clock is read before the handshake, because Connect builds the Session first and polls
// afterwards; the age counted from created_at_ includes connecting.
Session::Session(std::unique_ptr<pg_conn, ConnDeleter> conn)
    : conn_(std::move(conn)), created_at_(std::chrono::steady_clock::now()) {}

// The Session is built before the connection is established so that WaitSocket and RunScript can
// be used on it. On an early return its destructor closes the half-open connection.
Result<std::unique_ptr<Session>> Session::Connect(const std::string& dsn,
                                                  std::optional<Deadline> deadline) {
  std::unique_ptr<pg_conn, ConnDeleter> conn(PQconnectStart(dsn.c_str()));
  // Null means only that libpq could not allocate; a bad connection string yields an object with
  // status CONNECTION_BAD, checked below.
  if (conn == nullptr) return Error::New("out of memory allocating a database connection");
  std::unique_ptr<Session> session(new Session(std::move(conn)));
  PGconn* raw = session->conn_.get();
  PQsetNoticeProcessor(raw, &LogNotice, nullptr);
  if (PQstatus(raw) == CONNECTION_BAD) {
    return Error::WithCause(TrimmedMessage(PQerrorMessage(raw)), ErrConnectionFailure);
  }
  // libpq's asynchronous start: wait for whatever the last poll asked for, starting with write.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) {
      return Error::WithCause(TrimmedMessage(PQerrorMessage(raw)), ErrConnectionFailure);
    }
    Status ready = session->WaitSocket(state == PGRES_POLLING_WRITING, deadline);
    if (!ready.ok()) return ready.error().Wrap("connecting to the database server");
    state = PQconnectPoll(raw);
  }
  // Needs the finished handshake, as RunScript refuses a connection that is not CONNECTION_OK. The
  // same deadline covers connecting and setup together.
  Result<Rows> setup = session->RunScript(kSessionSetup, deadline);
  if (!setup.ok()) return setup.error().Wrap("preparing the database session");
  return session;
}

// Returns Ok when poll reports any event, including an error or hang-up; the libpq call that
// follows then discovers the failure. An expired deadline is returned without setting broken_,
// which is left to the caller.
Status Session::WaitSocket(bool for_write, std::optional<Deadline> deadline) {
  // Asked for anew on each call, since libpq may switch sockets while connecting, for example when
  // it tries the next address.
  int fd = PQsocket(conn_.get());
  if (fd < 0) return ConnectionError("no socket");
  pollfd pfd{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      // Rounded up so that 0.3 ms left becomes a 1 ms wait; rounding down would give 0 and report
      // the deadline as passed too soon.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) return ErrDeadlineExceeded;
      // A wait longer than INT_MAX milliseconds is cut to that, and the loop then polls again for
      // the remainder.
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
    }
    int n = ::poll(&pfd, 1, timeout_ms);
    if (n > 0) return errors::Ok();
    if (n == 0) continue;  // re-check the deadline; poll may wake slightly early
    // A signal interrupted the wait; the next pass computes the remaining time afresh, so signals
    // do not extend the deadline.
    if (errno == EINTR) continue;
    return ConnectionError(std::strerror(errno));
  }
}

// Marks the session broken as well as building the error, so call it only when the connection must
// not be reused.
Error Session::ConnectionError(std::string_view what) {
  broken_ = true;
  return Error::WithCause(std::string(what), ErrConnectionFailure);
}

void Session::CancelAndBreak() {
  // Ask the server to stop the statement; the connection is then in an unknown state and is
  // dropped rather than drained.
  if (PGcancel* cancel = PQgetCancel(conn_.get()); cancel != nullptr) {
    // PQcancel writes its failure text here. It is ignored because the session is given up whether
    // or not the request got through.
    char buf[256];
    (void)PQcancel(cancel, buf, sizeof buf);
    PQfreeCancel(cancel);
  }
  broken_ = true;
}

// Once this returns Ok, PQgetResult does not block. Input may hold only part of a message, hence
// the loop back to PQisBusy after each read.
Status Session::AwaitResult(std::optional<Deadline> deadline) {
  PGconn* conn = conn_.get();
  while (PQisBusy(conn)) {
    Status ready = WaitSocket(false, deadline);
    if (!ready.ok()) {
      // Only an expired deadline leaves a statement running on a working connection; WaitSocket's
      // other failures have already set broken_.
      if (errors::Is(ready.error(), ErrDeadlineExceeded)) CancelAndBreak();
      return ready.error().Wrap("waiting for the statement result");
    }
    if (PQconsumeInput(conn) == 0) return ConnectionError(TrimmedMessage(PQerrorMessage(conn)));
  }
  return errors::Ok();
}

// Costs an extra round trip the first time a key is seen. Only a successful prepare is cached, so
// a failed one is tried again under a new number.
Result<std::string> Session::PreparedName(std::string_view sql, std::span<const Oid> types,
                                          std::optional<Deadline> deadline) {
  std::string key = PreparedKey(sql, types);
  // The types belong to the key: the same text with a bytes parameter first and a text one second
  // has the prefix "b-:", with two text parameters "--:", and each gets its own statement.
  if (auto it = prepared_.find(key); it != prepared_.end()) return it->second;
  // Nothing is evicted: with 256 entries held, a new key gets the empty name, which makes
  // SendStatement send the full text, while cached ones still run by name.
  if (prepared_.size() >= kMaxPreparedStatements) return std::string();

  std::string name = fmt::format("orva_{}", next_statement_++);
  const std::string text(sql);
  if (PQsendPrepare(conn_.get(), name.c_str(), text.c_str(), static_cast<int>(types.size()),
                    types.data()) == 0) {
    std::string message = TrimmedMessage(PQerrorMessage(conn_.get()));
    if (PQstatus(conn_.get()) != CONNECTION_OK) return ConnectionError(message);
    return Error::New(message);
  }
  // A statement the server cannot parse fails here with the error it would give when run.
  ORVA_RETURN_IF_ERROR(Collect(deadline));
  prepared_.emplace(std::move(key), name);
  return name;
}

// The wire arrays borrow the parameters' bytes, so `params` must stay alive until the statement is
// sent. Being absolute, the deadline spans both the prepare and the execution.
Result<Rows> Session::Run(std::string_view sql, std::span<const Param> params,
                          const QueryOptions& opts) {
  if (!Usable()) return ConnectionError("the database connection is no longer usable");
  ORVA_ASSIGN_OR_RETURN(WireParams w, ToWire(sql, params));
  ORVA_ASSIGN_OR_RETURN(std::string name, PreparedName(sql, w.types, opts.deadline));
  if (SendStatement(conn_.get(), name, sql, w, opts.result_format) == 0) {
    std::string message = TrimmedMessage(PQerrorMessage(conn_.get()));
    // If the connection is still good, libpq merely refused the call and the session stays usable.
    if (PQstatus(conn_.get()) != CONNECTION_OK) return ConnectionError(message);
    return Error::New(message);
  }
  return Collect(opts.deadline);
}

// Up to PQenterPipelineMode a failure has run none of the statements. From there on each error
// return leaves broken_ set, because the connection may still be in pipeline mode with results
// unread.
Result<std::vector<Result<Rows>>> Session::RunPipeline(std::span<const Statement> statements,
                                                       const QueryOptions& opts) {
  if (!Usable()) return ConnectionError("the database connection is no longer usable");
  std::vector<Result<Rows>> out;
  if (statements.empty()) return out;
  // Everything that can fail before sending is checked first, and the statements are prepared
  // outside the pipeline, so the pipeline itself only executes.
  std::vector<WireParams> wire;
  std::vector<std::string> names;
  wire.reserve(statements.size());
  names.reserve(statements.size());
  for (const Statement& st : statements) {
    ORVA_ASSIGN_OR_RETURN(WireParams w, ToWire(st.sql, st.params));
    ORVA_ASSIGN_OR_RETURN(std::string name, PreparedName(st.sql, w.types, opts.deadline));
    wire.push_back(std::move(w));
    names.push_back(std::move(name));
  }

  PGconn* conn = conn_.get();
  if (PQenterPipelineMode(conn) == 0) {
    return ConnectionError(TrimmedMessage(PQerrorMessage(conn)));
  }
  for (size_t i = 0; i < statements.size(); ++i) {
    // Part of a pipeline may already be on its way; the session cannot be trusted afterwards.
    if (SendStatement(conn, names[i], statements[i].sql, wire[i], opts.result_format) == 0) {
      return ConnectionError(TrimmedMessage(PQerrorMessage(conn)));
    }
  }
  if (PQpipelineSync(conn) == 0) return ConnectionError(TrimmedMessage(PQerrorMessage(conn)));

  // Each statement's results end with a null result; the pipeline ends with the sync marker.
  out.reserve(statements.size());
  // If the second of three statements fails, `out` receives rows, the server's error and
  // ErrPipelineAborted, in that order. A statement's failure is stored, not returned, so that
  // reading continues up to the sync marker.
  for (size_t i = 0; i < statements.size(); ++i) {
    std::optional<Error> error;
    ResultPtr last;
    for (;;) {
      ORVA_RETURN_IF_ERROR(AwaitResult(opts.deadline));
      PGresult* raw = PQgetResult(conn);
      if (raw == nullptr) break;
      ResultPtr res(raw, ResultDeleter{});
      switch (PQresultStatus(raw)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
          last = std::move(res);
          break;
        case PGRES_PIPELINE_ABORTED:
          if (!error) error = ErrPipelineAborted;
          break;
        case PGRES_FATAL_ERROR:
          if (!error) error = ServerError(raw);
          break;
        default:
          if (!error) error = Error::New(TrimmedMessage(PQresultErrorMessage(raw)));
          break;
      }
    }
    // A lost connection also ends the results with null, so without this check it could pass for a
    // statement that returned nothing.
    if (PQstatus(conn) != CONNECTION_OK) return ConnectionError("connection lost in a pipeline");
    if (error) {
      out.emplace_back(*error);
    } else if (last == nullptr) {
      out.emplace_back(Error::New("the server returned no result"));
    } else {
      out.emplace_back(Rows(std::move(last)));
    }
  }
  // The marker is a result of its own, outside any statement's null-terminated group. It must be
  // consumed before PQexitPipelineMode, which fails while results are pending.
  ORVA_RETURN_IF_ERROR(AwaitResult(opts.deadline));
  ResultPtr sync(PQgetResult(conn), ResultDeleter{});
  if (sync == nullptr || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
    return ConnectionError("the pipeline did not end where expected");
  }
  if (PQexitPipelineMode(conn) == 0) return ConnectionError(TrimmedMessage(PQerrorMessage(conn)));
  return out;
}

Result<Rows> Session::RunScript(std::string_view script, std::optional<Deadline> deadline) {
  if (!Usable()) return ConnectionError("the database connection is no longer usable");
  // PQsendQuery takes a C string, so text after a NUL would be silently left out.
  if (script.find('\0') != std::string_view::npos) {
    return Error::New("script text contains a NUL byte");
  }
  std::string text(script);
  if (PQsendQuery(conn_.get(), text.c_str()) == 0) {
    std::string message = TrimmedMessage(PQerrorMessage(conn_.get()));
    if (PQstatus(conn_.get()) != CONNECTION_OK) return ConnectionError(message);
    return Error::New(message);
  }
  return Collect(deadline);
}

// Reads until the null result even after an error, since libpq accepts no new command before that.
// For a script "A; B" only B's rows are kept, and an error in either takes precedence over rows.
Result<Rows> Session::Collect(std::optional<Deadline> deadline) {
  PGconn* conn = conn_.get();
  std::optional<Error> first_error;
  ResultPtr last;
  for (;;) {
    ORVA_RETURN_IF_ERROR(AwaitResult(deadline));
    PGresult* raw = PQgetResult(conn);
    if (raw == nullptr) break;
    ResultPtr res(raw, ResultDeleter{});
    switch (PQresultStatus(raw)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      // Sent for a script without any statement, which therefore succeeds with an empty result.
      case PGRES_EMPTY_QUERY:
        last = std::move(res);
        break;
      case PGRES_FATAL_ERROR:
        if (!first_error) first_error = ServerError(raw);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // COPY needs a data exchange this client does not offer; leave the connection behind.
        return ConnectionError("COPY statements are not supported");
      default:
        if (!first_error) first_error = Error::New(TrimmedMessage(PQresultErrorMessage(raw)));
        break;
    }
  }
  if (PQstatus(conn) != CONNECTION_OK) broken_ = true;
  if (first_error) {
    // An error with a SQLSTATE keeps it even when the connection is gone, so callers can still see
    // the server's reason; otherwise it is reported as a connection failure.
    if (broken_ && SqlState(*first_error).empty()) {
      return Error::WithCause(first_error->message(), ErrConnectionFailure);
    }
    return *first_error;
  }
  if (last == nullptr) return Error::New("the server returned no result");
  return Rows(std::move(last));
}

bool Session::Usable() const { return !broken_ && PQstatus(conn_.get()) == CONNECTION_OK; }

// Returns true while the connection still looks alive. Meant for a session with no statement in
// progress, because pending results would count as unsolicited data and retire it.
bool Session::CheckIdleAlive() {
  if (!Usable()) return false;
  int fd = PQsocket(conn_.get());
  if (fd < 0) return false;
  pollfd pfd{fd, POLLIN, 0};
  // A zero timeout makes this a pure check. A poll error is treated like incoming data and retires
  // the connection too.
  int n = ::poll(&pfd, 1, 0);
  if (n == 0) return true;
  // An idle connection is sent nothing (this client never LISTENs) unless the server is ending
  // the session: the FATAL message may arrive before the close itself, so any unsolicited data
  // retires the connection. Reconnecting costs less than a failed statement.
  (void)PQconsumeInput(conn_.get());
  broken_ = true;
  return false;
}

// True also for a failed transaction awaiting rollback, for a command in progress and for a bad
// connection, whose status is unknown.
bool Session::InTransaction() const { return PQtransactionStatus(conn_.get()) != PQTRANS_IDLE; }

int Session::BackendPid() const { return PQbackendPID(conn_.get()); }

}  // namespace orva::platform::pg::internal
