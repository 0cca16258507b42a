// AnalyticsStore: the analytics store as the analytics service sees it — playback events recorded
// once per (organization, asset, nonce digest) and counted into one daily aggregate per
// (organization, asset, UTC day), and those aggregates read back, keyset-paged — with the records
// it takes and answers and the named errors of its failures. The PostgreSQL implementation is
// PgAnalyticsRepository (analytics_repository.h).
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/result.h"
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
  std::string asset_id;      // a certificate identifier
  std::string hashed_nonce;  // SHA-256 of the client nonce, lowercase hexadecimal
};

// One organization's batch, read at one clock instant.
struct AnalyticsBatch {
  std::string subject;  // the organization's subject identifier
  platform::timefmt::Time now;
  std::vector<AnalyticsEvent> events;
};

// One organization's count of one asset on one UTC day.
struct DailyAggregate {
  std::string aggregate_id;
  std::string asset_id;
  platform::timefmt::Time bucket_start;  // midnight UTC
  int64_t usage_count = 0;
  platform::timefmt::Time updated_at;  // the last time events were counted into it
};

// A position in the (bucket_start, aggregate_id) order of the aggregates.
struct DailyAggregateKey {
  platform::timefmt::Time bucket_start;
  std::string aggregate_id;
};

class AnalyticsStore {
 public:
  virtual ~AnalyticsStore() = default;

  // Records the batch wholly or not at all; returns the number of events new to the store (an
  // event already recorded for the subject, asset and nonce digest is not counted again).
  [[nodiscard]] virtual platform::errors::Result<int64_t> RecordEvents(
      const platform::context::Context& ctx, const AnalyticsBatch& batch) = 0;

  // The subject's aggregates with `start` <= bucket start <= `end` that come after `after` (from
  // the first when absent), in (bucket start, aggregate identifier) order, at most `limit`.
  [[nodiscard]] virtual platform::errors::Result<std::vector<DailyAggregate>> ListDailyAggregates(
      const platform::context::Context& ctx, const std::string& subject,
      const platform::timefmt::Time& start, const platform::timefmt::Time& end,
      const std::optional<DailyAggregateKey>& after, int64_t limit) = 0;
};

}  // namespace orva::repository
