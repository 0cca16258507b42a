// AuditLogStore: the audit log's Merkle tree in PostgreSQL (migrations/006_audit_merkle_log.sql,
// 007_audit_merkle_cursor.sql and 008_audit_merkle_chunks.sql) — the appender's cursor over the
// committed audit rows not yet in the tree, the leaves (64 to a row), the hashes of complete
// subtrees of 64 leaves and more, and the signed checkpoints.
//
// AppendPending is the only writer of the tree. It runs one transaction that first takes a
// transaction-scoped advisory lock without waiting (so at most one appender across all
// registries works at a time, and writers of audit_logs never wait for it), then takes the rows
// of committed transactions it has not taken yet (see audit_append_cursor.h) into the tree,
// moves the cursor and stores a checkpoint signed over the new root; a crash or a failed
// statement rolls all of it back, so every committed row enters the tree exactly once.
//
// The readers serve the public routes and `orvactl audit verify`; a proof reads only the O(log n)
// subtree hashes it needs (engine/merkle) — a subtree of fewer than 64 leaves hashed from the one
// row that holds its leaves — never all leaves.
//
// Thread-safe (every call takes its own pooled connection).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/domain/audit_log.h"
#include "internal/domain/audit_trail.h"
#include "internal/engine/merkle/merkle.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/pg/pool.h"

namespace orva::repository {

// The advisory lock key of the appender (distinct from the migrations' key).
inline constexpr int64_t kAuditAppendLockKey = 5131170421;

// The appender found the stored tree inconsistent with its last checkpoint and appends nothing.
inline const platform::errors::Error ErrAuditTreeDamaged =
    platform::errors::Error::New("audit tree damaged");

// One leaf in tree order with the row it was made from; `record` is absent when the row no
// longer exists.
struct AuditLeafRow {
  uint64_t index = 0;
  int64_t audit_log_id = 0;
  std::string leaf_hash;  // 32 raw bytes as stored
  std::optional<domain::AuditLog> record;
};

// Signs a checkpoint over `root` (32 raw bytes) of `tree_size` leaves.
using CheckpointSigner =
    std::function<platform::errors::Result<domain::AuditCheckpoint>(uint64_t, std::string)>;

struct AppendOutcome {
  bool locked = false;     // false: another appender holds the lock; nothing was done
  uint64_t appended = 0;   // rows moved into the tree
  uint64_t tree_size = 0;  // after this step (when locked)
  bool signed_checkpoint = false;
};

class AuditLogStore {
 public:
  explicit AuditLogStore(std::shared_ptr<platform::pg::Pool> pool) : db_(std::move(pool)) {}

  // Moves the rows of committed transactions not yet taken into the tree, whole transactions in
  // id order, about `max_records` rows a step (more when one transaction has more), and stores
  // a new checkpoint. With nothing to take, stores a checkpoint only when `resign` is set and the
  // newest one is missing or was signed by another key than `public_key`. Fails with
  // ErrAuditTreeDamaged when the leaves do not end where the newest checkpoint says.
  [[nodiscard]] platform::errors::Result<AppendOutcome> AppendPending(
      const platform::context::Context& ctx, size_t max_records, std::string_view public_key,
      bool resign, const CheckpointSigner& sign);

  // The newest checkpoint; nullopt when none was stored yet.
  [[nodiscard]] platform::errors::Result<std::optional<domain::AuditCheckpoint>> LatestCheckpoint(
      const platform::context::Context& ctx);

  // Every public key a stored checkpoint was signed with (32 raw bytes each).
  [[nodiscard]] platform::errors::Result<std::vector<std::string>> CheckpointKeys(
      const platform::context::Context& ctx);

  // The leaves [start, end) that exist, in order, with their rows.
  [[nodiscard]] platform::errors::Result<std::vector<AuditLeafRow>> Leaves(
      const platform::context::Context& ctx, uint64_t start, uint64_t end);

  // The tree hash of each range (see merkle::RangeHashes), from stored subtree hashes.
  [[nodiscard]] platform::errors::Result<std::vector<std::string>> RangeHashes(
      const platform::context::Context& ctx, std::span<const engine::merkle::Range> ranges);

  // The number of stored leaves and the highest leaf index + 1 (equal in an intact tree).
  struct LeafCount {
    uint64_t count = 0;
    uint64_t end = 0;
  };
  [[nodiscard]] platform::errors::Result<LeafCount> CountLeaves(
      const platform::context::Context& ctx);

  // Up to `limit` ids of audit rows that are not leaves and that the appender will not take
  // either (written without their transaction id, or behind the cursor), lowest first.
  [[nodiscard]] platform::errors::Result<std::vector<int64_t>> UnloggedRecordIDs(
      const platform::context::Context& ctx, size_t limit);

 private:
  std::shared_ptr<platform::pg::Pool> db_;
};

}  // namespace orva::repository
