// Queryer: the statement interface shared by Pool, Conn and Tx, so a store can run the same code
// on the pool, on one held connection or inside a transaction.
//
//   Result<Rows>    Query(sql, {p1, p2}, opts)     all rows
//   Result<Row>     QueryRow(sql, {p1}, opts)      first row, or ErrNoRows when none
//   Result<int64_t> Exec(sql, {p1, p2}, opts)      rows affected
//
// Placeholders are PostgreSQL's positional $1, $2, ...; parameters go separately from the SQL
// text (extended protocol), so no value can change what a statement does. Parameters may also be
// passed as a std::span / std::vector of Param (for IN-lists built at run time).
//
// Thread-safety: Pool is thread-safe; a Conn or Tx belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "internal/platform/errors/result.h"
#include "internal/platform/pg/errors.h"
#include "internal/platform/pg/param.h"
#include "internal/platform/pg/rows.h"

namespace orva::platform::pg {

using Deadline = std::chrono::steady_clock::time_point;

enum class ResultFormat { kText = 0, kBinary = 1 };

struct QueryOptions {
  // kBinary returns every column in binary format (bytea as raw bytes, no hex decoding).
  ResultFormat result_format = ResultFormat::kText;
  // Past the deadline the statement is cancelled on the server and ErrDeadlineExceeded returned;
  // the connection is then discarded. Also bounds the wait for a pooled connection.
  std::optional<Deadline> deadline;
};

// One statement of a pipeline (Conn::Pipeline, Tx::Pipeline). Borrows its text and parameters,
// which must outlive the call.
struct Statement {
  std::string_view sql;
  std::span<const Param> params;
};

class Queryer {
 public:
  virtual ~Queryer() = default;

  [[nodiscard]] errors::Result<Rows> Query(std::string_view sql, std::span<const Param> params,
                                           const QueryOptions& opts = {}) {
    return Run(sql, params, opts);
  }
  [[nodiscard]] errors::Result<Rows> Query(std::string_view sql,
                                           std::initializer_list<Param> params = {},
                                           const QueryOptions& opts = {}) {
    return Run(sql, std::span<const Param>(params.begin(), params.size()), opts);
  }

  [[nodiscard]] errors::Result<Row> QueryRow(std::string_view sql, std::span<const Param> params,
                                             const QueryOptions& opts = {}) {
    ORVA_ASSIGN_OR_RETURN(Rows rows, Run(sql, params, opts));
    if (rows.empty()) return ErrNoRows;
    return rows.row(0);
  }
  [[nodiscard]] errors::Result<Row> QueryRow(std::string_view sql,
                                             std::initializer_list<Param> params = {},
                                             const QueryOptions& opts = {}) {
    return QueryRow(sql, std::span<const Param>(params.begin(), params.size()), opts);
  }

  [[nodiscard]] errors::Result<int64_t> Exec(std::string_view sql, std::span<const Param> params,
                                             const QueryOptions& opts = {}) {
    ORVA_ASSIGN_OR_RETURN(Rows rows, Run(sql, params, opts));
    return rows.RowsAffected();
  }
  [[nodiscard]] errors::Result<int64_t> Exec(std::string_view sql,
                                             std::initializer_list<Param> params = {},
                                             const QueryOptions& opts = {}) {
    return Exec(sql, std::span<const Param>(params.begin(), params.size()), opts);
  }

 protected:
  virtual errors::Result<Rows> Run(std::string_view sql, std::span<const Param> params,
                                   const QueryOptions& opts) = 0;
};

}  // namespace orva::platform::pg
