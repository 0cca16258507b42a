/*
 * Accepts batches of playback events and serves pages of daily statistics. A sync checks every
 * event before it records any, so one refused event keeps the whole batch out of the analytics
 * store; the certificate, the stored manifest and the publisher's key supply the facts for those
 * checks. A statistics request becomes a plan, built either from its parameters or from a signed
 * cursor, and both kinds then share one listing path. Without a store, a sync still checks its
 * events and statistics pages come back empty.
 */
#include "internal/service/analytics_service.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "internal/engine/container/container.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/metrics/registry.h"
#include "internal/platform/timefmt/rfc3339.h"
#include "internal/service/cursor.h"
#include "internal/service/paging.h"

namespace orva::service {

using platform::context::Context;

namespace {

namespace errors = platform::errors;
namespace json = platform::json;
namespace timefmt = platform::timefmt;

// Written into each cursor. Resuming after the last record works only while the store lists
// aggregates in this order.
constexpr std::string_view kStatsSort = "bucket_start:asc,aggregate_id:asc";
constexpr std::chrono::hours kDay{24};

errors::Error Refuse(const errors::Error& kind, std::string message) {
  return errors::Error::WithCause(std::move(message), kind);
}

// A window limit: RFC 3339, exactly UTC midnight, written with "Z".
std::optional<timefmt::Time> ParseMidnight(std::string_view text) {
  auto t = timefmt::ParseRFC3339(text);
  // Both tests are needed: the offset refuses "+02:00", while "+00:00" also has offset zero and is
  // caught only by the missing "Z".
  if (!t.ok() || t->Offset() != 0 || !text.ends_with('Z')) return std::nullopt;
  const auto c = t->Civil();
  if (c.hour != 0 || c.minute != 0 || c.second != 0 || c.nanosecond != 0) return std::nullopt;
  return *t;
}

// Whole seconds in UTC: 2025-03-01T00:00:00Z.
std::string FormatUTC(const timefmt::Time& t) { return timefmt::FormatRFC3339(t.UTC()); }

// Hashes the texts rather than the parsed times, so PlanFromCursor can recompute the value from
// the cursor's filter alone.
std::string QueryHash(const std::string& start, const std::string& end) {
  return platform::crypto::Sha256Hex(start + ":" + end);
}

// Where a page of statistics starts: the window, the page size and the position after which
// the page begins (absent: the window's first aggregate).
struct StatsPlan {
  timefmt::Time start, end;
  std::string start_text, end_text, query_hash;
  int64_t page_size = 0;
  std::optional<repository::DailyAggregateKey> after;
};

// The plan of a first page: the window of the query (the last kMaxStatsWindowDays days up to
// today by default).
errors::Result<StatsPlan> PlanFirstPage(const StatsRequest& request, timefmt::Time now,
                                        int64_t page_size) {
  StatsPlan plan{.page_size = page_size};
  plan.end = now.Truncate(kDay);
  if (!request.end_time.empty()) {
    auto parsed = ParseMidnight(request.end_time);
    if (!parsed) {
      return Refuse(ErrInvalidTimeRange,
                    "end_time must be formatted in UTC midnight (YYYY-MM-DDT00:00:00Z)");
    }
    plan.end = *parsed;
  }
  // Both end days count, hence the minus one: with 90 days, an end of 2025-03-31 gives a start of
  // 2025-01-01. The default start follows a given end_time, whereas a start_time given alone is
  // measured against today.
  plan.start = plan.end - (kMaxStatsWindowDays - 1) * kDay;
  if (!request.start_time.empty()) {
    auto parsed = ParseMidnight(request.start_time);
    if (!parsed) {
      return Refuse(ErrInvalidTimeRange,
                    "start_time must be formatted in UTC midnight (YYYY-MM-DDT00:00:00Z)");
    }
    plan.start = *parsed;
  }
  // Equal limits are allowed and mean a single day. This has to come before the length check,
  // where a negative span would pass.
  if (plan.start > plan.end) {
    return Refuse(ErrInvalidTimeRange, "start_time cannot be after end_time");
  }
  // Both limits are midnights, so the division is exact; the plus one counts the end day as well.
  if ((plan.end - plan.start) / kDay + 1 > kMaxStatsWindowDays) {
    return Refuse(ErrQueryWindowExceeded,
                  "Query time window exceeds maximum limit of 90 calendar days");
  }
  // The texts are formatted from the parsed times, not copied from the request, so "00:00:00.000Z"
  // and "00:00:00Z" lead to the same text and the same hash.
  plan.start_text = FormatUTC(plan.start);
  plan.end_text = FormatUTC(plan.end);
  plan.query_hash = QueryHash(plan.start_text, plan.end_text);
  return plan;
}

// The plan a "stats" cursor of the organization resumes: the window it was issued for (recorded
// in its filter and bound by its query hash), its page size and its last position.
errors::Result<StatsPlan> PlanFromCursor(std::string_view cursor, const std::string& organization,
                                         const timefmt::Clock& clock) {
  // Every mismatch below gives this one answer, so the caller does not learn which part of the
  // cursor failed.
  const auto invalid = [] {
    return Refuse(ErrAnalyticsInvalidCursor, "Invalid or tampered pagination cursor");
  };
  auto payload = ParseCursor(cursor, "stats", "", "", organization, 0, "", clock);
  if (!payload.ok()) {
    // Expiry is the one failure told apart, so that a client can see it needs to start again from
    // the first page.
    if (errors::Is(payload.error(), ErrExpiredCursor)) {
      return Refuse(ErrExpiredCursor, "Pagination cursor has expired (>900s)");
    }
    return invalid();
  }
  const std::string& filter = payload->filter;
  // Splits "start=S&end=E"; 6 and 5 are the lengths of "start=" and "&end=". For S =
  // "2025-03-01T00:00:00Z" the separator is at 26, so S is the 20 characters from 6. Once the
  // filter is known to begin with "start=", the separator cannot lie before 6 and the subtraction
  // cannot wrap.
  const size_t amp = filter.find("&end=");
  if (!filter.starts_with("start=") || amp == std::string::npos) return invalid();
  StatsPlan plan{.start_text = filter.substr(6, amp - 6), .end_text = filter.substr(amp + 5)};
  auto start = ParseMidnight(plan.start_text);
  auto end = ParseMidnight(plan.end_text);
  if (!start || !end || QueryHash(plan.start_text, plan.end_text) != payload->query_hash) {
    return invalid();
  }
  // The limit becomes the page size, and Stats later reads the record at page_size - 1, so it must
  // be at least 1.
  if (payload->limit < 1 || payload->limit > kMaxPageSize) return invalid();
  plan.start = *start;
  plan.end = *end;
  plan.query_hash = payload->query_hash;
  plan.page_size = payload->limit;
  timefmt::Time last_bucket_start;
  if (!payload->last_bucket_start.empty()) {
    auto parsed = timefmt::ParseRFC3339(payload->last_bucket_start);
    if (parsed.ok()) last_bucket_start = *parsed;
  }
  plan.after = repository::DailyAggregateKey{last_bucket_start, payload->last_id};
  return plan;
}

// The cursor of the page after `last`; empty when it cannot be signed.
std::string NextCursor(const StatsPlan& plan, const std::string& organization,
                       const repository::DailyAggregate& last, const timefmt::Clock& clock) {
  // The filter must keep the form that PlanFromCursor splits; change the two together. issued_at
  // is taken anew for each page, so a cursor's age counts from its own page and not from the first
  // one.
  auto token = SignCursor({.op = "stats",
                           .query_hash = plan.query_hash,
                           .filter = fmt::format("start={}&end={}", plan.start_text, plan.end_text),
                           .limit = plan.page_size,
                           .sort = std::string(kStatsSort),
                           .org_id = organization,
                           .issued_at = clock.Now().Unix(),
                           .last_bucket_start = FormatUTC(last.bucket_start),
                           .last_id = last.aggregate_id});
  return token.ok() ? std::move(token).value() : std::string();
}

// Counts a stored batch's events: those counted for the first time and the repeats.
void CountRecorded(int64_t processed, size_t events) {
  // Function-local statics register each counter once, on the first call, and their initialisation
  // is thread-safe.
  static platform::metrics::Counter& accepted = platform::metrics::Default().NewCounter(
      "orva_analytics_events_accepted_total", "Analytics events counted for the first time.");
  static platform::metrics::Counter& duplicates = platform::metrics::Default().NewCounter(
      "orva_analytics_events_deduplicated_total", "Analytics events already counted (same nonce).");
  accepted.Inc({}, static_cast<double>(processed));
  // The size is made signed before subtracting: 10 events with 7 processed give 3 repeats.
  duplicates.Inc({}, static_cast<double>(static_cast<int64_t>(events) - processed));
}

}  // namespace

AnalyticsService::AnalyticsService(AnalyticsServiceDependencies dependencies)
    : deps_(std::move(dependencies)) {}

errors::Result<int64_t> AnalyticsService::Sync(const Context& ctx, SyncRequest request) const {
  // Naming an organization is refused whatever its value; the one used further on is
  // request.organization.
  if (request.names_organization) {
    return Refuse(ErrOrganizationNamed,
                  "Caller organization_id property override attempt is prohibited");
  }
  if (request.events.empty()) {
    return Refuse(ErrAnalyticsEmptyBatch, "Analytics events batch cannot be empty");
  }
  if (request.events.size() > kMaxAnalyticsEvents) {
    return Refuse(ErrAnalyticsBatchTooLarge,
                  "Analytics events batch exceeds max limit of 1000 items");
  }
  // Read once, so the whole batch is recorded under a single time.
  const timefmt::Time now = deps_.clock->Now().UTC();
  PublisherKeys keys;  // one look-up per issuer for the whole batch
  for (size_t i = 0; i < request.events.size(); ++i) {
    // Returns at the first refused event, before Record has been reached for any of them.
    ORVA_RETURN_IF_ERROR(CheckEvent(ctx, i, request.events[i], keys));
  }
  // With no store to tell repeats apart, every checked event is reported as processed.
  if (deps_.store == nullptr) return static_cast<int64_t>(request.events.size());
  return Record(ctx, request.organization, now, std::move(request.events));
}

errors::Status AnalyticsService::CheckEvent(const Context& ctx, size_t index,
                                            const AnalyticsEventInput& event,
                                            PublisherKeys& keys) const {
  ORVA_RETURN_IF_ERROR(CheckEventFields(index, event));
  // The facts start out as "not read, not opted in". A failed certificate query therefore needs no
  // handling here: CheckEventOptIn refuses the event.
  EventOptInFacts facts;
  auto cert = deps_.certificates->QueryCertificate(ctx, event.asset_id, "");
  if (cert.ok()) {
    facts.certificate_read = true;
    facts.opted_in = OptedIn(ctx, *cert);
    // The key is resolved only for opted-in assets; for the others CheckEventOptIn refuses before
    // it looks at the key.
    if (facts.opted_in) {
      auto known = keys.find(cert->issuer);
      // The result is kept whether or not it carries a problem, so a failed resolution is not
      // retried for later events of the same issuer in this batch.
      if (known == keys.end()) {
        known = keys.emplace(cert->issuer, engine::verification::ResolvePublisherKey(
                                               deps_.publisher_keys.get(), ctx, cert->issuer))
                    .first;
      }
      facts.publisher_key = known->second;
    }
  }
  return CheckEventOptIn(index, event, facts);
}

// The stored manifest's "usage_opt_in", when the container can be read and says so, overrides
// the certificate's flag (a false one included). Only the container's header and manifest are
// read, never its payload.
bool AnalyticsService::OptedIn(const Context& ctx, const domain::Certificate& cert) const {
  const bool opted_in = cert.usage_opt_in;
  // Every step that fails from here on falls back to the certificate's flag, so an unreadable
  // container never refuses an event by itself.
  if (deps_.containers == nullptr) return opted_in;
  auto excerpt = deps_.containers->ReadExcerpt(ctx, cert.certificate_id,
                                               repository::ContainerStore::PayloadDigest::kSkip);
  if (!excerpt.ok()) return opted_in;
  auto sections = engine::container::UnpackExcerpt(*excerpt);
  if (!sections.ok()) return opted_in;
  auto manifest = json::Parse(sections->manifest);
  if (!manifest.ok() || !manifest->is_object()) return opted_in;
  // A "usage_opt_in" that is not a boolean, such as the string "true", is ignored like a missing
  // one.
  if (const json::Value* flag = manifest->Find("usage_opt_in"); flag && flag->is_bool()) {
    return flag->bool_value();
  }
  return opted_in;
}

errors::Result<int64_t> AnalyticsService::Record(const Context& ctx,
                                                 const std::string& organization, timefmt::Time now,
                                                 std::vector<AnalyticsEventInput> events) const {
  // Only digests of the nonces go further; the raw nonces are dropped here.
  repository::AnalyticsBatch batch{organization, now, {}};
  batch.events.reserve(events.size());
  for (AnalyticsEventInput& e : events) {
    batch.events.push_back({e.asset_id, platform::crypto::Sha256Hex(e.client_nonce)});
    // Swapping with an empty string gives up the buffer, whereas clear() may keep it allocated.
    // The digest has to be taken first.
    std::string().swap(e.client_nonce);
  }
  auto processed = deps_.store->RecordEvents(ctx.Within(kAnalyticsDatabaseTimeout), batch);
  if (!processed.ok()) return processed.error();
  // Reached only after the store has succeeded, so failed batches do not move the counters.
  CountRecorded(*processed, events.size());
  return *processed;
}

errors::Result<StatsPage> AnalyticsService::Stats(const Context& ctx,
                                                  const StatsRequest& request) const {
  if (request.names_organization) {
    return Refuse(ErrOrganizationNamed,
                  "Caller organization_id parameter override attempt is prohibited");
  }
  const timefmt::Time now = deps_.clock->Now().UTC();
  // Checked before the cursor, so an invalid limit is reported as such even when a cursor is
  // present. With a valid cursor request the limit is empty and this value goes unused.
  auto page_size = ParsePageSize(request.limit, kDefaultPageSize);
  if (!page_size) {
    return Refuse(ErrInvalidPageSize, "Limit parameter must be an integer between 1 and 500");
  }
  const bool filtered =
      !request.start_time.empty() || !request.end_time.empty() || !request.limit.empty();
  // A cursor carries its own window and page size, which parameters sent beside it could
  // contradict.
  if (!request.cursor.empty() && filtered) {
    return Refuse(ErrAnalyticsInvalidCursor,
                  "Cursor cannot be combined with filter or limit parameters");
  }
  auto plan = request.cursor.empty()
                  ? PlanFirstPage(request, now, *page_size)
                  : PlanFromCursor(request.cursor, request.organization, *deps_.clock);
  if (!plan.ok()) return plan.error();
  // The page states the window and size actually used, defaults included, even when there is no
  // store to list from.
  StatsPage page{
      .start_time = plan->start_text, .end_time = plan->end_text, .page_size = plan->page_size};
  if (deps_.store == nullptr) return page;
  // Asks for one record more than the page holds, which shows whether another page follows without
  // a separate count. With a page size of 50, a 51st record means yes: the cursor is made from the
  // 50th, the 51st is cut off and opens the next page.
  auto records =
      deps_.store->ListDailyAggregates(ctx.Within(kAnalyticsDatabaseTimeout), request.organization,
                                       plan->start, plan->end, plan->after, plan->page_size + 1);
  if (!records.ok()) return records.error();
  page.records = std::move(records).value();
  if (page.records.size() > static_cast<size_t>(plan->page_size)) {
    page.next_cursor =
        NextCursor(*plan, request.organization, page.records[plan->page_size - 1], *deps_.clock);
    page.records.resize(plan->page_size);
  }
  return page;
}

}  // namespace orva::service
