// The organization-scoped analytics of the ecosystem API:
//
//   POST /v1/analytics/sync   handleSyncAnalytics: checks a batch of playback events (at most
//                             1000, body at most 8 MiB) and refuses it whole at the first bad
//                             event; then, in one transaction, records each distinct event once
//                             per (organization, asset, SHA-256 of the nonce) in
//                             usage_events_dedup and counts it into the organization's daily
//                             aggregate of the asset in usage_stats_daily.
//   GET  /v1/analytics/stats  handleGetAnalyticsStats: the caller's daily aggregates over a window
//                             of at most 90 UTC days, keyset-paged by (bucket_start,
//                             aggregate_id) with "stats" cursors bound to the organization and
//                             the window.
//
// The organization is always the subject the bearer-token layer put into the request context;
// a body or query that names one itself is refused. Certificates are read only through the
// certificate service (so each read refreshes and audits an active certificate); publisher keys
// come from the publisher-key store, stored manifests from the container store (an excerpt of
// each container, never the payload). Without a database pool both endpoints run in their
// no-database mode: sync answers the count of checked events and stores nothing, stats answers
// empty pages.
//
// Deduplication and counting rely on the transaction and the tables' unique constraints: two
// concurrent batches carrying the same event count it once. The writing is the analytics event
// store's (repository/analytics_repository.h), whose lock order keeps overlapping batches
// from deadlocking on each other.
//
// Built once at start and shared by every request thread; keeps no mutable state.
#pragma once

#include <chrono>
#include <memory>

#include "internal/engine/verification/publisher_key_repository.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/pg/pool.h"
#include "internal/platform/timefmt/clock.h"
#include "internal/repository/container_store.h"
#include "internal/service/service.h"

namespace orva::handler {

inline constexpr size_t kMaxAnalyticsBodyBytes = 8 * 1024 * 1024;
// The sync route reads at most this many body bytes: enough to tell a body over the limit.
inline constexpr size_t kAnalyticsBodyReadBytes = kMaxAnalyticsBodyBytes + 2;
inline constexpr size_t kMaxAnalyticsEvents = 1000;
inline constexpr size_t kMaxClientNonceBytes = 128;
inline constexpr size_t kMaxPublisherProofBytes = 4096;
inline constexpr int64_t kMaxStatsWindowDays = 90;
// Bound on one request's database work (the transaction of a batch, the statistics query).
inline constexpr std::chrono::seconds kAnalyticsDatabaseTimeout{30};

class AnalyticsHandlers {
 public:
  // `db` and `publisherKeys` may be null (see above). `clock` must outlive the handlers.
  // `containers` gives the stored manifests for the opt-in check; null: no stored container.
  AnalyticsHandlers(std::shared_ptr<service::Service> service,
                    std::shared_ptr<engine::verification::PublisherKeyRepository> publisherKeys,
                    std::shared_ptr<platform::pg::Pool> db,
                    const platform::timefmt::Clock& clock = platform::timefmt::DefaultClock(),
                    std::shared_ptr<repository::ContainerStore> containers = nullptr)
      : service_(std::move(service)),
        publisherKeys_(std::move(publisherKeys)),
        db_(std::move(db)),
        clock_(clock),
        containers_(std::move(containers)) {}

  void handleSyncAnalytics(platform::http::Request& req, platform::http::Response& resp) const;
  void handleGetAnalyticsStats(platform::http::Request& req, platform::http::Response& resp) const;

 private:
  std::shared_ptr<service::Service> service_;
  std::shared_ptr<engine::verification::PublisherKeyRepository> publisherKeys_;
  std::shared_ptr<platform::pg::Pool> db_;
  const platform::timefmt::Clock& clock_;
  std::shared_ptr<repository::ContainerStore> containers_;
};

}  // namespace orva::handler
