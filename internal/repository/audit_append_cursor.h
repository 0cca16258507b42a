// AuditAppendCursor: which transactions' audit rows the appender has already put in the tree.
//
// Every audit row carries the id of the top-level transaction that inserted it (audit_logs.xact,
// see migrations/007_audit_merkle_cursor.sql). A transaction's rows become visible together when
// it commits, so the appender takes them one whole transaction at a time: in one statement it
// takes a snapshot and reads the visible rows of every transaction the cursor has not taken; the
// snapshot says which transactions were still running, and those stay untaken. A row that rolled
// back is never visible; a transaction that ran for a long time is looked at again each step
// until it has ended, and holds up nobody else's rows meanwhile.
//
// Untaken are the transactions with an id of at least `next_xact`, and those in `pending`. A
// transaction with more rows than one step takes is taken over several: `partial` names it and
// the last of its rows (in id order) already in the tree. A plain value; the store keeps it in
// audit_merkle_cursor, updated in the transaction that stores the leaves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/result.h"
#include "internal/repository/array_literal.h"

namespace orva::repository {

// What a snapshot says about transactions (pg_current_snapshot()): every id below `xmax` has
// ended except those in `running`; none from `xmax` on had ended.
struct TransactionSnapshot {
  uint64_t xmax = 0;
  std::vector<uint64_t> running;  // ascending
};

struct PartialTransaction {
  uint64_t xact = 0;
  int64_t last_id = 0;
  friend bool operator==(const PartialTransaction&, const PartialTransaction&) = default;
};

struct AuditAppendCursor {
  uint64_t next_xact = 0;
  std::vector<uint64_t> pending;  // ascending, no duplicates
  std::optional<PartialTransaction> partial;

  // The cursor once the rows visible in `snapshot` of the untaken transactions have entered the
  // tree: of all of them when `last_taken` is nullopt, else of those with an id of at most
  // `last_taken` (the appender takes rows in transaction order and stopped after that
  // transaction's), and then, when `partial` is set, the rows of transaction `partial->xact` up
  // to `partial->last_id`.
  [[nodiscard]] AuditAppendCursor After(const TransactionSnapshot& snapshot,
                                        std::optional<uint64_t> last_taken,
                                        std::optional<PartialTransaction> partial) const;

  friend bool operator==(const AuditAppendCursor&, const AuditAppendCursor&) = default;
};

// A PostgreSQL array of transaction ids in its text form ("{}", "{1,2,3}"), read ascending and
// without duplicates.
[[nodiscard]] platform::errors::Result<std::vector<uint64_t>> ParseIdArray(std::string_view text);

}  // namespace orva::repository
