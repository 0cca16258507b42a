// Error values of the PostgreSQL client.
//
// Failures come back as errors::Error values. A server-reported failure renders as
// "ERROR: <primary message> (SQLSTATE <code>)" and carries the identity of its SQLSTATE code, so
// a store can recognise a condition through any depth of wrapping:
//
//   if (errors::Is(err, pg::ErrUniqueViolation)) ...        // named, for common conditions
//   if (pg::SqlState(err) == "23505") ...                      // any code
//
// Failures of the connection itself (lost socket, server shutdown of the session, refused
// connect) are recognised by IsConnectionFailure; the pool never hands such a connection out
// again.
//
// Thread-safety: every function here may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace orva::platform::pg {

using errors::Error;

// A single-row query matched no row.
inline const Error ErrNoRows = Error::New("no rows in result set");
// The pool was closed; no connection can be acquired any more.
inline const Error ErrPoolClosed = Error::New("database pool is closed");
// A deadline passed while waiting for a connection, connecting or waiting for a result.
inline const Error ErrDeadlineExceeded = Error::New("deadline exceeded");
// The connection to the server failed or was lost (no SQLSTATE from the server).
inline const Error ErrConnectionFailure = Error::New("connection to the database server failed");
// A statement was sent through a transaction that was already committed or rolled back.
inline const Error ErrTxDone = Error::New("transaction has already been committed or rolled back");
// COMMIT of a transaction that had failed earlier: the server rolled it back instead.
inline const Error ErrTxCommitRollback = Error::New("commit unexpectedly resulted in rollback");

// A pipelined statement that the server skipped because an earlier one of the pipeline failed.
inline const Error ErrPipelineAborted =
    Error::New("statement skipped: an earlier statement of the pipeline failed");

// The identity error of a SQLSTATE code (five characters). The same code always yields the same
// identity; its text is "SQLSTATE <code>".
[[nodiscard]] Error SqlStateError(std::string_view code);

// Named SQLSTATE conditions that stores commonly map.
inline const Error ErrUniqueViolation = SqlStateError("23505");
inline const Error ErrForeignKeyViolation = SqlStateError("23503");
inline const Error ErrNotNullViolation = SqlStateError("23502");
inline const Error ErrCheckViolation = SqlStateError("23514");
inline const Error ErrSerializationFailure = SqlStateError("40001");
inline const Error ErrDeadlockDetected = SqlStateError("40P01");
inline const Error ErrQueryCanceled = SqlStateError("57014");
inline const Error ErrUndefinedTable = SqlStateError("42P01");

// The SQLSTATE code carried by `err` or any error it wraps; empty when it has none.
[[nodiscard]] std::string SqlState(const Error& err);

// True when `err` reports a broken or unusable connection: ErrConnectionFailure, SQLSTATE class
// 08 (connection exception) or an administrator/crash shutdown of the session (57P01..57P03).
[[nodiscard]] bool IsConnectionFailure(const Error& err);

}  // namespace orva::platform::pg
