// PgUsageRepository: the usage totals in the PostgreSQL table `usage_stats`
// (migrations/002_usage_stats.sql), one row per asset.
//
// Every operation runs on the shared pool, which is safe for concurrent use. An addition is an
// insert-or-update, so concurrent additions to one asset, the first one included, serialise in
// the database and none is lost. Concurrent batches are combined in the process into one
// transaction (UsageBatchCombiner), so that batches over the same assets do not queue on each
// other's row locks, each waiting for the previous one's flush to disk. Beyond that queue the
// store keeps no state of its own; the pool belongs to the entry point, which closes it. Every
// call must have returned before the store is destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/pg/pool.h"
#include "internal/platform/timefmt/clock.h"
#include "internal/repository/usage_batch_combiner.h"
#include "internal/repository/usage_repository.h"

namespace orva::repository {

class PgUsageRepository final : public UsageRepository {
 public:
  // The store over `db` (the pool from InitDB); `clock` (the system clock by default) stamps the
  // additions and must outlive the store.
  explicit PgUsageRepository(
      std::shared_ptr<platform::pg::Pool> db,
      const platform::timefmt::Clock& clock = platform::timefmt::DefaultClock());

  // Errors: domain::ErrUsageStatNotFound (unwrapped) when no row exists, otherwise
  // "failed to query usage stat from postgres: <cause>".
  [[nodiscard]] platform::errors::Result<UsageStat> GetUsageStat(
      const platform::context::Context& ctx, const std::string& asset_id) override;
  // Errors: "failed to increment usage stat in postgres: <cause>" (an unreachable server, a
  // total beyond the bigint range, a text holding a NUL byte, which PostgreSQL text cannot hold).
  [[nodiscard]] platform::errors::Result<UsageStat> IncrementUsageStat(
      const platform::context::Context& ctx, const std::string& asset_id, int64_t increment,
      const std::string& opt_in_proof) override;
  // Concurrent calls are combined: the batches queued while a group is being applied form the
  // next group (arrival order, whole batches, up to UsageBatchCombiner::kDefaultMaxGroupAdditions
  // additions), which is applied as one batch of their concatenation, as follows, under the
  // earliest deadline among its members (which, passing, fails the whole group); each
  // addition's outcome is as if the group's additions had been made one by one in that order. A
  // call still queued when its deadline passes fails each of its additions with "failed to
  // increment usage stat in postgres: waiting for the batches before it: deadline exceeded"
  // (pg::ErrDeadlineExceeded).
  //
  // The additions are summed per asset and applied by one insert-or-update of all the batch's
  // assets in asset order (two when an asset's additions before its first non-empty proof must
  // report the proof stored before them), sent in one round trip that the server runs as one
  // transaction and commits at its end: one flush to disk per batch, concurrent batches lock
  // rows in the same order and hold each from its statement through the commit only. Each
  // addition's own result is worked back from the rows returned. A batch that statement cannot
  // take whole (a total leaving the bigint range, even on the way; a text PostgreSQL refuses;
  // any failure of the statement) is rolled back and made again one addition at a time in one
  // transaction, each under a savepoint (pipelined), so that a failed addition is rolled back
  // alone. A failed BEGIN or COMMIT, or a round trip that fails as a whole, fails every
  // addition of the batch with its cause; a process that dies before the commit leaves none
  // of them behind. A combined batch is one batch here: its failed commit fails every call of
  // the group.
  [[nodiscard]] std::vector<platform::errors::Result<UsageStat>> IncrementUsageStats(
      const platform::context::Context& ctx, std::span<const UsageIncrement> additions) override;

  // Calls of IncrementUsageStats waiting for a later group (not those being applied).
  [[nodiscard]] size_t QueuedBatches() const;

 private:
  // One batch (a combined group) as described above.
  [[nodiscard]] std::vector<platform::errors::Result<UsageStat>> ApplyBatch(
      const platform::context::Context& ctx, std::span<const UsageIncrement> additions);

  std::shared_ptr<platform::pg::Pool> db_;
  const platform::timefmt::Clock& clock_;
  UsageBatchCombiner combiner_;
};

}  // namespace orva::repository
