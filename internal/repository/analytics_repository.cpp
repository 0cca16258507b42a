/*
 * Writes batches of usage events as an ordered list of SQL steps inside one transaction, and reads
 * the daily counts back a page at a time. Building an AnalyticsBatchWrite does the hashing,
 * grouping and sorting without touching the database. Its insert steps then find out which events
 * are new and leave those counts in memory for the later upsert steps, so the steps depend on
 * running in index order. Database errors come back wrapped in a named error for the stage that
 * failed.
 */
#include "internal/repository/analytics_repository.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "internal/platform/crypto/sha256.h"
#include "internal/platform/timefmt/rfc3339.h"
#include "internal/repository/ecosystem_store_util.h"

namespace orva::repository {

using platform::context::Context;

namespace {

namespace errors = platform::errors;
namespace pg = platform::pg;
namespace timefmt = platform::timefmt;
using ecosystem_internal::TimeParam;

// The event's dedup row; a row comes back only when this transaction inserted it.
constexpr std::string_view kInsertDedup =
    "INSERT INTO usage_events_dedup (dedup_hash, org_subject_id, asset_id, hashed_nonce, "
    "created_at) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (org_subject_id, asset_id, hashed_nonce) DO NOTHING "
    "RETURNING (xmax = 0) AS inserted";
// The batch's new events of one asset added to the organization's aggregate of the day.
// updated_at is kept current by the table (default on insert, trigger on update).
constexpr std::string_view kUpsertDaily =
    "INSERT INTO usage_stats_daily (aggregate_id, org_subject_id, asset_id, bucket_start, "
    "usage_count) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (aggregate_id) DO UPDATE "
    "SET usage_count = usage_stats_daily.usage_count + EXCLUDED.usage_count";

// Both ends of the window are included. Several assets can share a bucket_start, so aggregate_id
// breaks ties and gives the rows the fixed order that paging needs.
constexpr std::string_view kSelectFirstPage =
    "SELECT aggregate_id, asset_id, bucket_start, usage_count, updated_at "
    "FROM usage_stats_daily "
    "WHERE org_subject_id = $1 AND bucket_start >= $2 AND bucket_start <= $3 "
    "ORDER BY bucket_start ASC, aggregate_id ASC LIMIT $4";
// Resumes strictly after the last row seen: after (1 March, b) come (1 March, c) and (2 March, a),
// but not (1 March, a). The limit is $6 here, since $4 and $5 carry the key.
constexpr std::string_view kSelectNextPage =
    "SELECT aggregate_id, asset_id, bucket_start, usage_count, updated_at "
    "FROM usage_stats_daily "
    "WHERE org_subject_id = $1 AND bucket_start >= $2 AND bucket_start <= $3 "
    "AND (bucket_start > $4 OR (bucket_start = $4 AND aggregate_id > $5)) "
    "ORDER BY bucket_start ASC, aggregate_id ASC LIMIT $6";

// The named error is the one passed on as the cause, so callers can match on it; the underlying
// error contributes only its text.
errors::Error Failed(const errors::Error& named, const errors::Error& cause) {
  return errors::Error::WithCause(named.message() + ": " + cause.message(), named);
}

}  // namespace

AnalyticsBatchWrite::AnalyticsBatchWrite(const AnalyticsBatch& batch)
    : subject_(batch.subject),
      now_(batch.now),
      bucket_start_(batch.now.UTC().Truncate(std::chrono::hours(24))) {
  // This text is hashed into the aggregate identifier, so it must be the same for every batch of a
  // day. Truncate keeps the offset, hence the UTC() before it: 00:30+02:00 on 1 March 2025 gives
  // 2025-02-28T00:00:00Z, where a kept offset would write 2025-02-28T02:00:00+02:00 and hash to
  // another row.
  const std::string bucket_text = timefmt::FormatRFC3339(bucket_start_);
  std::map<std::string, size_t> aggregate_of_asset;
  for (const AnalyticsEvent& e : batch.events) {
    DedupRow row{e.asset_id, e.hashed_nonce,
                 platform::crypto::Sha256Hex(subject_ + ":" + e.asset_id + ":" + e.hashed_nonce)};
    // size() is the index that push_back below will give a new aggregate; for an asset already
    // seen, the stored index comes back instead.
    auto [it, fresh] = aggregate_of_asset.try_emplace(e.asset_id, aggregates_.size());
    if (fresh) {
      aggregates_.push_back(
          {platform::crypto::Sha256Hex(subject_ + ":" + e.asset_id + ":" + bucket_text),
           e.asset_id});
    }
    row.aggregate = it->second;
    dedup_.push_back(std::move(row));
  }
  // Lock order: dedup rows by their key (the subject is the batch's own), then aggregates by
  // theirs. Sorting aggregates renumbers them, so the dedup rows' indices are remapped.
  std::sort(dedup_.begin(), dedup_.end(), [](const DedupRow& a, const DedupRow& b) {
    // Equal keys end up side by side. When a batch repeats a nonce for an asset, the second insert
    // conflicts with the first and is not counted.
    return std::tie(a.asset_id, a.hashed_nonce) < std::tie(b.asset_id, b.hashed_nonce);
  });
  std::vector<size_t> order(aggregates_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return aggregates_[a].aggregate_id < aggregates_[b].aggregate_id;
  });
  // The inverse of order, from old index to new: order {2, 0, 1} gives position {1, 2, 0}, so a
  // dedup row that pointed at aggregate 0 now points at 1.
  std::vector<size_t> position(order.size());
  std::vector<AggregateRow> sorted;
  sorted.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    position[order[i]] = i;
    sorted.push_back(std::move(aggregates_[order[i]]));
  }
  aggregates_ = std::move(sorted);
  for (DedupRow& row : dedup_) row.aggregate = position[row.aggregate];
}

errors::Status AnalyticsBatchWrite::RunStep(size_t i, pg::Queryer& q,
                                            const pg::QueryOptions& opts) {
  if (i < dedup_.size()) {
    const DedupRow& row = dedup_[i];
    auto inserted =
        q.Query(kInsertDedup,
                {row.dedup_hash, subject_, row.asset_id, row.hashed_nonce, TimeParam(now_)}, opts);
    if (!inserted.ok()) return Failed(ErrAnalyticsDedupFailed, inserted.error());
    if (inserted->empty()) return errors::Ok();  // a conflict: counted before
    auto is_new = inserted->row(0).Bool(0);
    if (!is_new.ok()) return Failed(ErrAnalyticsDedupFailed, is_new.error());
    if (*is_new) {
      // Tallied in memory now and written by the aggregate's own step later, which adds whatever
      // has been counted by then.
      ++aggregates_[row.aggregate].new_events;
      ++processed_;
    }
    return errors::Ok();
  }
  // Steps past the dedup rows map to aggregates from 0; at() throws std::out_of_range for an i of
  // Steps() or more.
  const AggregateRow& agg = aggregates_.at(i - dedup_.size());
  // With only repeated events there is nothing to add, so the aggregate row is neither written nor
  // locked.
  if (agg.new_events == 0) return errors::Ok();
  auto counted = q.Exec(
      kUpsertDaily,
      {agg.aggregate_id, subject_, agg.asset_id, TimeParam(bucket_start_), agg.new_events}, opts);
  if (!counted.ok()) return Failed(ErrAnalyticsAggregateFailed, counted.error());
  return errors::Ok();
}

errors::Result<int64_t> PgAnalyticsRepository::RecordEvents(const Context& ctx,
                                                            const AnalyticsBatch& batch) {
  const pg::QueryOptions opts = ecosystem_internal::Options(ctx);
  auto tx = db_->Begin(ctx.deadline);
  if (!tx.ok()) return Failed(ErrAnalyticsBeginFailed, tx.error());
  AnalyticsBatchWrite write(batch);
  for (size_t i = 0; i < write.Steps(); ++i) {
    // An early return rolls the transaction back: nothing of the batch is stored.
    ORVA_RETURN_IF_ERROR(write.RunStep(i, *tx, opts));
  }
  if (auto committed = tx->Commit(); !committed.ok()) {
    return Failed(ErrAnalyticsCommitFailed, committed.error());
  }
  // Counts new events only: a batch of 5 with 2 recorded before returns 3.
  return write.Processed();
}

errors::Result<std::vector<DailyAggregate>> PgAnalyticsRepository::ListDailyAggregates(
    const Context& ctx, const std::string& subject, const timefmt::Time& start,
    const timefmt::Time& end, const std::optional<DailyAggregateKey>& after, int64_t limit) {
  const pg::QueryOptions opts = ecosystem_internal::Options(ctx);
  auto rows = after ? db_->Query(kSelectNextPage,
                                 {subject, TimeParam(start), TimeParam(end),
                                  TimeParam(after->bucket_start), after->aggregate_id, limit},
                                 opts)
                    : db_->Query(kSelectFirstPage,
                                 {subject, TimeParam(start), TimeParam(end), limit}, opts);
  if (!rows.ok()) return Failed(ErrAnalyticsQueryFailed, rows.error());
  std::vector<DailyAggregate> out;
  out.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    DailyAggregate a;
    auto id = row.Text(0);
    auto asset = row.Text(1);
    auto bucket = ecosystem_internal::ReadTime(row, 2);
    auto count = row.Int64(3);
    auto updated = ecosystem_internal::ReadTime(row, 4);
    // A column that cannot be read fails the whole page, so no partial page is returned. The
    // checks come before the values are moved out below.
    if (!id.ok()) return Failed(ErrAnalyticsQueryFailed, id.error());
    if (!asset.ok()) return Failed(ErrAnalyticsQueryFailed, asset.error());
    if (!bucket.ok()) return Failed(ErrAnalyticsQueryFailed, bucket.error());
    if (!count.ok()) return Failed(ErrAnalyticsQueryFailed, count.error());
    if (!updated.ok()) return Failed(ErrAnalyticsQueryFailed, updated.error());
    out.push_back({std::move(id).value(), std::move(asset).value(), *bucket, *count, *updated});
  }
  return out;
}

}  // namespace orva::repository
