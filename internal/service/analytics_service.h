// AnalyticsService: the rules of the organization-scoped analytics of the ecosystem API, as the
// analytics handlers see them.
//
//   Sync   checks a batch of playback events (at most kMaxAnalyticsEvents) and refuses it whole
//          at the first bad event (analytics_event_checks.h: the fields, then the opt-in proof
//          against the asset's certificate, its stored manifest and the publisher's key); then
//          hands the store the batch with each nonce replaced by its SHA-256 (the raw nonces go
//          no further) and answers how many events were new.
//   Stats  one page of the organization's daily aggregates over a window of at most
//          kMaxStatsWindowDays UTC days, keyset-paged by (bucket_start, aggregate_id), with
//          "stats" cursors (cursor.h) bound to the organization and the window.
//
// The organization is always the caller's authenticated subject: a request that names one itself
// is refused (ErrOrganizationNamed). Certificates are read only through the certificate service
// (so each read refreshes and audits an active certificate); publisher keys come from the
// publisher-key store, stored manifests from the container store (an excerpt of each container,
// never the payload). Without an analytics store the service runs in its no-database mode: Sync
// answers the count of checked events and stores nothing, Stats answers empty pages.
//
// Errors: a refusal is one of the named errors below or of analytics_event_checks.h (or
// ErrExpiredCursor of cursor.h), and its text is the message of the answer; a store failure is
// the store's own error (repository/analytics_repository.h), returned unchanged. Each store call
// is bounded by kAnalyticsDatabaseTimeout.
//
// Built once at start and shared by every request thread; keeps no mutable state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/verification/publisher_key_repository.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/timefmt/clock.h"
#include "internal/repository/analytics_store.h"
#include "internal/repository/container_store.h"
#include "internal/service/analytics_event_checks.h"
#include "internal/service/cursor.h"
#include "internal/service/service.h"

namespace orva::service {

inline constexpr size_t kMaxAnalyticsEvents = 1000;
inline constexpr int64_t kMaxStatsWindowDays = 90;
// Bound on one request's database work (the transaction of a batch, the statistics query).
inline constexpr std::chrono::seconds kAnalyticsDatabaseTimeout{30};

// The request names an organization of its own instead of relying on the caller's.
inline const platform::errors::Error ErrOrganizationNamed =
    platform::errors::Error::New("organization named by the request");
inline const platform::errors::Error ErrAnalyticsEmptyBatch =
    platform::errors::Error::New("empty analytics batch");
inline const platform::errors::Error ErrAnalyticsBatchTooLarge =
    platform::errors::Error::New("analytics batch too large");
inline const platform::errors::Error ErrInvalidPageSize =
    platform::errors::Error::New("invalid page size");
// A cursor that cannot be used: combined with other parameters, tampered with, or not this
// organization's (an expired one is ErrExpiredCursor).
inline const platform::errors::Error ErrAnalyticsInvalidCursor =
    platform::errors::Error::New("invalid analytics cursor");
inline const platform::errors::Error ErrInvalidTimeRange =
    platform::errors::Error::New("invalid time range");
inline const platform::errors::Error ErrQueryWindowExceeded =
    platform::errors::Error::New("query window exceeded");

// What Sync sees of a request.
struct SyncRequest {
  std::string organization;         // the caller's authenticated subject
  bool names_organization = false;  // the body carries an "organization_id" of its own
  std::vector<AnalyticsEventInput> events;
};

// What Stats sees of a request: the query texts as sent, empty when absent.
struct StatsRequest {
  std::string organization;         // the caller's authenticated subject
  bool names_organization = false;  // the query carries an "organization_id" of its own
  std::string_view start_time, end_time, limit, cursor;
};

// One page of statistics.
struct StatsPage {
  std::string start_time, end_time;  // the window's first and last day, RFC 3339 midnight UTC
  std::vector<repository::DailyAggregate> records;
  int64_t page_size = 0;
  std::string next_cursor;  // empty on the last page
};

struct AnalyticsServiceDependencies {
  std::shared_ptr<Service> certificates;  // required
  // Null: no publisher key can be resolved (every proof is refused).
  std::shared_ptr<engine::verification::PublisherKeyRepository> publisher_keys;
  // Null: no certificate has a stored container (the certificate's own opt-in flag decides).
  std::shared_ptr<repository::ContainerStore> containers;
  // Null: the no-database mode.
  std::shared_ptr<repository::AnalyticsStore> store;
  // Issue and expiry times of cursors, the day of a batch; must outlive the service.
  const platform::timefmt::Clock* clock = &platform::timefmt::DefaultClock();
};

class AnalyticsService {
 public:
  explicit AnalyticsService(AnalyticsServiceDependencies dependencies);

  // The number of events new to the store (in the no-database mode: of checked events).
  [[nodiscard]] platform::errors::Result<int64_t> Sync(const platform::context::Context& ctx,
                                                       SyncRequest request) const;

  [[nodiscard]] platform::errors::Result<StatsPage> Stats(const platform::context::Context& ctx,
                                                          const StatsRequest& request) const;

 private:
  // The publisher keys a request has resolved, by issuer.
  using PublisherKeys = std::map<std::string, engine::verification::ResolvedPublisherKey>;
  [[nodiscard]] platform::errors::Status CheckEvent(const platform::context::Context& ctx,
                                                    size_t index, const AnalyticsEventInput& event,
                                                    PublisherKeys& keys) const;
  [[nodiscard]] bool OptedIn(const platform::context::Context& ctx,
                             const domain::Certificate& cert) const;
  [[nodiscard]] platform::errors::Result<int64_t> Record(
      const platform::context::Context& ctx, const std::string& organization,
      platform::timefmt::Time now, std::vector<AnalyticsEventInput> events) const;

  AnalyticsServiceDependencies deps_;
};

}  // namespace orva::service
