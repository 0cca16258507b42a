// Tx: a database transaction on one pooled connection.
//
//   ORVA_ASSIGN_OR_RETURN(pg::Tx tx, pool->Begin());
//   ORVA_RETURN_IF_ERROR(tx.Exec(kInsert, {a, b}));
//   ORVA_RETURN_IF_ERROR(tx.Commit());
//
// A Tx that goes out of scope without Commit or Rollback is rolled back, so every early return
// leaves nothing behind. After Commit or Rollback every statement fails with ErrTxDone. Commit of
// a transaction in which a statement failed reports ErrTxCommitRollback (the server rolled it
// back), never success.
//
// Thread-safety: one thread at a time.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/platform/errors/result.h"
#include "internal/platform/pg/conn.h"
#include "internal/platform/pg/queryer.h"

namespace orva::platform::pg {

class Tx final : public Queryer {
 public:
  // Starts a transaction on `conn`, which the Tx then owns.
  [[nodiscard]] static errors::Result<Tx> Begin(Conn conn,
                                                std::optional<Deadline> deadline = std::nullopt);

  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx() override;

  // Conn::Pipeline inside this transaction: a failed statement aborts the transaction (or, under
  // a savepoint, that savepoint) as any failed statement does.
  [[nodiscard]] errors::Result<std::vector<errors::Result<Rows>>> Pipeline(
      std::span<const Statement> statements, const QueryOptions& opts = {});

  [[nodiscard]] errors::Status Commit();
  [[nodiscard]] errors::Status Rollback();

 protected:
  errors::Result<Rows> Run(std::string_view sql, std::span<const Param> params,
                           const QueryOptions& opts) override;

 private:
  explicit Tx(Conn conn);
  errors::Status Finish(std::string_view statement);

  std::optional<Conn> conn_;  // empty once committed or rolled back
};

}  // namespace orva::platform::pg
