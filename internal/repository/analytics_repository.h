// The analytics store: playback events deduplicated per (organization, asset, nonce digest) in
// `usage_events_dedup` and counted into one daily aggregate per (organization, asset, UTC day) in
// `usage_stats_daily`; and those aggregates read back, keyset-paged.
//
// Writing.
// A batch is written wholly or not at all, in one transaction. Its statements take their row
// locks in one global order, the same for every batch: first every dedup insert, sorted by
// (asset, nonce digest), the key of the dedup table; then one aggregate upsert per asset that
// gained events, sorted by aggregate identifier. A transaction waiting in the second phase waits
// only for aggregate rows held by others in that phase, which take them in the same order, and a
// transaction in the first phase holds no aggregate row; so overlapping batches wait for each
// other but never deadlock. (Interleaving each event's dedup insert with its upsert does: batch
// {w, z} holding the aggregate while waiting for z, which batch {z} inserted and now waits for
// the aggregate.)
//
// AnalyticsBatchWrite is that ordered sequence of statements, exposed so that tests can drive two
// transactions statement by statement; PgAnalyticsRepository, the PostgreSQL implementation of
// the AnalyticsStore interface the analytics service works with, runs it in a transaction.
//
// Reading. ListDailyAggregates pages an organization's aggregates of a window of days in
// (bucket_start, aggregate_id) order, one statement per page.
//
// Errors (analytics_store.h), each recognisable by identity through the cause they wrap:
// ErrAnalyticsBeginFailed, ErrAnalyticsDedupFailed, ErrAnalyticsAggregateFailed,
// ErrAnalyticsCommitFailed when writing, ErrAnalyticsQueryFailed when reading.
//
// Thread-safety: the repository is safe for concurrent use; an AnalyticsBatchWrite belongs to one
// transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/pg/pool.h"
#include "internal/platform/timefmt/time.h"
#include "internal/repository/analytics_store.h"

namespace orva::repository {

// The statements of one batch in lock order: Steps() of them, each run once, in order, through
// RunStep on the batch's transaction. The first Dedup() steps are the dedup inserts; the rest
// are the aggregate upserts, whose counts come from the inserts (an asset without new events
// runs no statement).
class AnalyticsBatchWrite {
 public:
  explicit AnalyticsBatchWrite(const AnalyticsBatch& batch);

  [[nodiscard]] size_t Steps() const { return dedup_.size() + aggregates_.size(); }
  [[nodiscard]] size_t Dedup() const { return dedup_.size(); }
  [[nodiscard]] platform::errors::Status RunStep(size_t i, platform::pg::Queryer& q,
                                                 const platform::pg::QueryOptions& opts);
  // Events this batch inserted (so far).
  [[nodiscard]] int64_t Processed() const { return processed_; }

 private:
  struct DedupRow {
    std::string asset_id, hashed_nonce, dedup_hash;
    size_t aggregate = 0;  // index into aggregates_
  };
  struct AggregateRow {
    std::string aggregate_id, asset_id;
    int64_t new_events = 0;
  };
  std::string subject_;
  platform::timefmt::Time now_, bucket_start_;
  std::vector<DedupRow> dedup_;
  std::vector<AggregateRow> aggregates_;
  int64_t processed_ = 0;
};

class PgAnalyticsRepository final : public AnalyticsStore {
 public:
  explicit PgAnalyticsRepository(std::shared_ptr<platform::pg::Pool> db) : db_(std::move(db)) {}

  // Records the batch in one transaction.
  [[nodiscard]] platform::errors::Result<int64_t> RecordEvents(
      const platform::context::Context& ctx, const AnalyticsBatch& batch) override;

  // One statement per page.
  [[nodiscard]] platform::errors::Result<std::vector<DailyAggregate>> ListDailyAggregates(
      const platform::context::Context& ctx, const std::string& subject,
      const platform::timefmt::Time& start, const platform::timefmt::Time& end,
      const std::optional<DailyAggregateKey>& after, int64_t limit) override;

 private:
  std::shared_ptr<platform::pg::Pool> db_;
};

}  // namespace orva::repository
