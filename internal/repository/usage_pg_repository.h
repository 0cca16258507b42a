// PgUsageRepository: the usage totals in the PostgreSQL table `usage_stats`
// (migrations/002_usage_stats.sql), one row per asset.
//
// Every operation is one statement on the shared pool, which is safe for concurrent use. An
// addition is a single insert-or-update, so concurrent additions to one asset, the first one
// included, serialise in the database and none is lost. The store keeps no state of its own;
// the pool belongs to the entry point, which closes it.
#pragma once

#include <memory>
#include <string>

#include "internal/platform/pg/pool.h"
#include "internal/platform/timefmt/clock.h"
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
  // One transaction for the whole batch, one savepoint per addition (a failed addition is rolled
  // back alone), the statements pipelined, and one commit, so the batch costs one flush to disk
  // instead of one per addition. Additions are applied in asset order (each asset's additions in
  // their given order), which fixes the order in which concurrent batches lock rows. A failed
  // BEGIN or COMMIT fails every addition of the batch with its cause; so does a broken
  // connection, and a process that dies before the commit leaves none of them behind.
  [[nodiscard]] std::vector<platform::errors::Result<UsageStat>> IncrementUsageStats(
      const platform::context::Context& ctx, std::span<const UsageIncrement> additions) override;

 private:
  std::shared_ptr<platform::pg::Pool> db_;
  const platform::timefmt::Clock& clock_;
};

}  // namespace orva::repository
