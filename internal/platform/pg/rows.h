// Rows and Row: the result of one statement.
//
// Rows owns the server's result (a PGresult) and shares it with every Row taken from it, so a Row
// stays valid on its own after the Rows it came from is gone. Values are read by zero-based column
// index. Columns arrive in text format unless the query asked for binary results
// (QueryOptions::result_format); the typed readers accept both formats for the types they name.
//
//   ORVA_ASSIGN_OR_RETURN(pg::Rows rows, db.Query(kSelect, {org, start, end}));
//   for (const pg::Row& row : rows) {
//     ORVA_ASSIGN_OR_RETURN(int64_t count, row.Int64(3));
//   }
//
// Reading a column index outside the result is a programming error and aborts.
//
// Thread-safety: Rows and Row are immutable views and may be read from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/result.h"
#include "internal/platform/pg/param.h"

struct pg_result;

namespace orva::platform::pg {

namespace internal {
struct ResultDeleter {
  void operator()(pg_result* res) const;
};
using ResultPtr = std::shared_ptr<pg_result>;
}  // namespace internal

class Row {
 public:
  [[nodiscard]] bool IsNull(int col) const;
  // The value as the server sent it: text, or raw bytes for a binary-format column. Empty for
  // NULL. Valid as long as any Row or Rows of this result lives.
  [[nodiscard]] std::string_view Raw(int col) const;
  // The text value; absent for NULL.
  [[nodiscard]] std::optional<std::string> OptionalText(int col) const;
  // A text value that must not be NULL.
  [[nodiscard]] errors::Result<std::string> Text(int col) const;
  // A bytea value, decoded from either format; absent for NULL.
  [[nodiscard]] errors::Result<std::optional<std::string>> Bytea(int col) const;
  // smallint, integer or bigint (or any text holding a decimal integer); NULL is an error.
  [[nodiscard]] errors::Result<int64_t> Int64(int col) const;
  [[nodiscard]] errors::Result<bool> Bool(int col) const;
  // timestamptz (or timestamp, read as UTC); NULL, infinity and BC dates are errors.
  [[nodiscard]] errors::Result<Timestamp> Time(int col) const;

 private:
  friend class Rows;
  Row(internal::ResultPtr res, int row) : res_(std::move(res)), row_(row) {}
  void CheckColumn(int col) const;
  [[nodiscard]] errors::Error ColumnError(int col, std::string_view what) const;

  internal::ResultPtr res_;
  int row_;
};

class Rows {
 public:
  class Iterator {
   public:
    Iterator(const Rows* rows, int i) : rows_(rows), i_(i) {}
    Row operator*() const { return rows_->row(i_); }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return i_ != other.i_; }

   private:
    const Rows* rows_;
    int i_;
  };

  explicit Rows(internal::ResultPtr res) : res_(std::move(res)) {}

  [[nodiscard]] int size() const;
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] int ColumnCount() const;
  [[nodiscard]] std::string_view ColumnName(int col) const;
  // Rows inserted, updated, deleted, selected... by the statement (0 when it reports none).
  [[nodiscard]] int64_t RowsAffected() const;
  // The command tag, e.g. "INSERT 0 1" or "COMMIT".
  [[nodiscard]] std::string_view CommandTag() const;

  [[nodiscard]] Row row(int i) const;
  [[nodiscard]] Iterator begin() const { return Iterator(this, 0); }
  [[nodiscard]] Iterator end() const { return Iterator(this, size()); }

 private:
  internal::ResultPtr res_;
};

// Parses PostgreSQL's ISO text form of timestamptz ("2025-03-01 12:00:00.5+00", offsets
// +HH[:MM[:SS]]); a text without offset is taken as UTC.
[[nodiscard]] errors::Result<Timestamp> ParseTimestamp(std::string_view text);

}  // namespace orva::platform::pg
