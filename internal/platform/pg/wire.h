// Wire helpers shared by the blocking Session and the event-loop AsyncConn: the fixed session
// settings, statement parameters in the arrays libpq takes, sending one statement by name or by
// text, the prepared-statement cache key, and the conversion of libpq's messages and server
// errors into error values. Internal to the pg module.
//
// Thread-safety: plain functions over the caller's connection.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/result.h"
#include "internal/platform/pg/queryer.h"

struct pg_conn;
struct pg_result;

namespace orva::platform::pg::internal {

// Run once on every new connection, before any statement, so that stores parse times and texts
// the same way whatever the server's or role's defaults are.
extern const char* const kSessionSetup;

// A statement's parameters in the arrays libpq takes. Borrows the parameters' bytes.
struct WireParams {
  std::vector<unsigned> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

// Checks `sql` and `params` (no NUL bytes in texts, sizes libpq can send) and lays them out.
[[nodiscard]] errors::Result<WireParams> ToWire(std::string_view sql,
                                                std::span<const Param> params);

// Sends one statement: by `name` when it is prepared, otherwise with its text. libpq's verdict
// (0: not sent; PQerrorMessage says why).
int SendStatement(pg_conn* conn, const std::string& name, std::string_view sql, const WireParams& w,
                  ResultFormat format);

// The prepared-statement cache key of `sql` with parameter types `types`: one character per
// parameter (the types are part of a prepared statement), then the text.
[[nodiscard]] std::string PreparedKey(std::string_view sql, std::span<const unsigned> types);

// libpq's message on one line, without the trailing newline.
[[nodiscard]] std::string TrimmedMessage(const char* text);
// A failed result as an error carrying its SQLSTATE identity when the server sent one.
[[nodiscard]] errors::Error ServerError(const pg_result* res);
// Routes libpq's notices through the process log (PQsetNoticeProcessor).
void LogNotice(void* arg, const char* message);

}  // namespace orva::platform::pg::internal
