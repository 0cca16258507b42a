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
// transactions statement by statement; pgAnalyticsRepository, the PostgreSQL implementation of
// the AnalyticsStore interface the analytics service works with, runs it in a transaction.
//
// Reading. ListDailyAggregates pages an organization's aggregates of a window of days in
// (bucket_start, aggregate_id) order, one statement per page.
//
// Errors, each recognisable by identity through the cause they wrap: ErrAnalyticsBeginFailed,
// ErrAnalyticsDedupFailed, ErrAnalyticsAggregateFailed, ErrAnalyticsCommitFailed when writing,
// ErrAnalyticsQueryFailed when reading.
//
// Thread-safety: the repository is safe for concurrent use; an AnalyticsBatchWrite belongs to one
// transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/errors/result.h"
#include "internal/platform/pg/pool.h"
#include "internal/platform/timefmt/time.h"
#include "internal/repository/certificate_repository.h"

namespace orva::repository {

inline const platform::errors::Error ErrAnalyticsBeginFailed =
    platform::errors::Error::New("failed to start database transaction");
inline const platform::errors::Error ErrAnalyticsDedupFailed =
    platform::errors::Error::New("database dedup query failed");
inline const platform::errors::Error ErrAnalyticsAggregateFailed =
    platform::errors::Error::New("database daily aggregate query failed");
inline const platform::errors::Error ErrAnalyticsCommitFailed =
    platform::errors::Error::New("failed to commit database transaction");
inline const platform::errors::Error ErrAnalyticsQueryFailed =
    platform::errors::Error::New("failed to query usage statistics");

// One checked event, as the store sees it: the raw nonce never reaches it.
struct AnalyticsEvent {
  std::string AssetID;      // a certificate identifier
  std::string HashedNonce;  // SHA-256 of the client nonce, lowercase hexadecimal
};

// One organization's batch, read at one clock instant.
struct AnalyticsBatch {
  std::string Subject;  // the organization's subject identifier
  platform::timefmt::Time Now;
  std::vector<AnalyticsEvent> Events;
};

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

// One organization's count of one asset on one UTC day.
struct DailyAggregate {
  std::string AggregateID;
  std::string AssetID;
  platform::timefmt::Time BucketStart;  // midnight UTC
  int64_t UsageCount = 0;
  platform::timefmt::Time UpdatedAt;  // the last time events were counted into it
};

// A position in the (bucket_start, aggregate_id) order of the aggregates.
struct DailyAggregateKey {
  platform::timefmt::Time BucketStart;
  std::string AggregateID;
};

// The analytics store as the analytics service sees it. Implementations are safe for
// concurrent use; the PostgreSQL one below is the registry's.
class AnalyticsStore {
 public:
  virtual ~AnalyticsStore() = default;

  // Records the batch wholly or not at all; returns the number of events new to the store (an
  // event already recorded for the subject, asset and nonce digest is not counted again).
  [[nodiscard]] virtual platform::errors::Result<int64_t> RecordEvents(
      const Context& ctx, const AnalyticsBatch& batch) = 0;

  // The subject's aggregates with `start` <= bucket start <= `end` that come after `after` (from
  // the first when absent), in (bucket start, aggregate identifier) order, at most `limit`.
  [[nodiscard]] virtual platform::errors::Result<std::vector<DailyAggregate>> ListDailyAggregates(
      const Context& ctx, const std::string& subject, const platform::timefmt::Time& start,
      const platform::timefmt::Time& end, const std::optional<DailyAggregateKey>& after,
      int64_t limit) = 0;
};

class pgAnalyticsRepository final : public AnalyticsStore {
 public:
  explicit pgAnalyticsRepository(std::shared_ptr<platform::pg::Pool> db) : db_(std::move(db)) {}

  // Records the batch in one transaction.
  [[nodiscard]] platform::errors::Result<int64_t> RecordEvents(
      const Context& ctx, const AnalyticsBatch& batch) override;

  // One statement per page.
  [[nodiscard]] platform::errors::Result<std::vector<DailyAggregate>> ListDailyAggregates(
      const Context& ctx, const std::string& subject, const platform::timefmt::Time& start,
      const platform::timefmt::Time& end, const std::optional<DailyAggregateKey>& after,
      int64_t limit) override;

 private:
  std::shared_ptr<platform::pg::Pool> db_;
};

}  // namespace orva::repository
