#include <fmt/format.h>

#include "internal/handler/analytics_handlers.h"
#include "internal/handler/context.h"
#include "internal/handler/cursor.h"
#include "internal/handler/error_response.h"
#include "internal/handler/paging.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/log/log.h"
#include "internal/platform/timefmt/rfc3339.h"
#include "internal/repository/analytics_repository.h"

namespace orva::handler {

namespace {

namespace errors = platform::errors;
namespace http = platform::http;
namespace json = platform::json;
namespace log = platform::log;
namespace timefmt = platform::timefmt;

constexpr std::string_view kMalformed = "ERR_API_MALFORMED_REQUEST";
constexpr std::string_view kInvalidCursor = "ERR_API_INVALID_CURSOR";
constexpr std::string_view kInvalidRange = "ERR_API_INVALID_TIME_RANGE";
constexpr std::string_view kStatsSort = "bucket_start:asc,aggregate_id:asc";
constexpr std::chrono::hours kDay{24};

// A window limit: RFC 3339, exactly UTC midnight, written with "Z".
std::optional<timefmt::Time> ParseMidnight(std::string_view text) {
  auto t = timefmt::ParseRFC3339(text);
  if (!t.ok() || t->Offset() != 0 || !text.ends_with('Z')) return std::nullopt;
  const auto c = t->Civil();
  if (c.hour != 0 || c.minute != 0 || c.second != 0 || c.nanosecond != 0) return std::nullopt;
  return *t;
}

// Whole seconds in UTC: 2025-03-01T00:00:00Z.
std::string FormatUTC(const timefmt::Time& t) { return timefmt::FormatRFC3339(t.UTC()); }

std::string QueryHash(const std::string& start, const std::string& end) {
  return platform::crypto::Sha256Hex(start + ":" + end);
}

}  // namespace

void AnalyticsHandlers::handleGetAnalyticsStats(http::Request& req, http::Response& resp) const {
  resp.SetHeader("Content-Type", "application/json");
  for (const auto& [name, value] : req.query_params()) {
    if (name == "organization_id") {
      return WriteFailureEnvelope(
          resp, 400, kMalformed, "Caller organization_id parameter override attempt is prohibited");
    }
    if (name != "start_time" && name != "end_time" && name != "limit" && name != "cursor") {
      return WriteFailureEnvelope(resp, 400, kMalformed,
                                  fmt::format("Unknown query parameter '{}'", name));
    }
  }
  const std::string subject = GetSubjectIDFromContext(req).first;
  const timefmt::Time now = clock_.Now().UTC();

  const std::string_view limit_text = req.Query("limit");
  auto page_size = ParsePageSize(limit_text, kDefaultPageSize);
  if (!page_size) {
    return WriteFailureEnvelope(resp, 400, "ERR_API_INVALID_PAGE_SIZE",
                                "Limit parameter must be an integer between 1 and 500");
  }
  const std::string_view cursor = req.Query("cursor");
  const std::string_view start_text = req.Query("start_time");
  const std::string_view end_text = req.Query("end_time");
  if (!cursor.empty() && (!start_text.empty() || !end_text.empty() || !limit_text.empty())) {
    return WriteFailureEnvelope(resp, 400, kInvalidCursor,
                                "Cursor cannot be combined with filter or limit parameters");
  }

  timefmt::Time end = now.Truncate(kDay);
  if (!end_text.empty()) {
    auto parsed = ParseMidnight(end_text);
    if (!parsed) {
      return WriteFailureEnvelope(
          resp, 400, kInvalidRange,
          "end_time must be formatted in UTC midnight (YYYY-MM-DDT00:00:00Z)");
    }
    end = *parsed;
  }
  timefmt::Time start = end - (kMaxStatsWindowDays - 1) * kDay;
  if (!start_text.empty()) {
    auto parsed = ParseMidnight(start_text);
    if (!parsed) {
      return WriteFailureEnvelope(
          resp, 400, kInvalidRange,
          "start_time must be formatted in UTC midnight (YYYY-MM-DDT00:00:00Z)");
    }
    start = *parsed;
  }
  if (start > end) {
    return WriteFailureEnvelope(resp, 400, kInvalidRange, "start_time cannot be after end_time");
  }
  if ((end - start) / kDay + 1 > kMaxStatsWindowDays) {
    return WriteFailureEnvelope(resp, 422, "ERR_API_QUERY_WINDOW_EXCEEDED",
                                "Query time window exceeds maximum limit of 90 calendar days");
  }
  std::string start_str = FormatUTC(start);
  std::string end_str = FormatUTC(end);
  std::string query_hash = QueryHash(start_str, end_str);

  std::optional<std::string> last_id;
  timefmt::Time last_bucket_start;
  if (!cursor.empty()) {
    auto invalid = [&resp] {
      WriteFailureEnvelope(resp, 400, kInvalidCursor, "Invalid or tampered pagination cursor");
    };
    auto payload = parseCursor(cursor, "stats", "", "", subject, 0, "", clock_);
    if (!payload.ok()) {
      if (errors::Is(payload.error(), ErrExpiredCursor)) {
        return WriteFailureEnvelope(resp, 410, "ERR_API_EXPIRED_CURSOR",
                                    "Pagination cursor has expired (>900s)");
      }
      return invalid();
    }
    // The window is the one the cursor was issued for, recorded in its filter.
    const std::string& filter = payload->Filter;
    const size_t amp = filter.find("&end=");
    if (!filter.starts_with("start=") || amp == std::string::npos) return invalid();
    const std::string cursor_start = filter.substr(6, amp - 6);
    const std::string cursor_end = filter.substr(amp + 5);
    auto s = ParseMidnight(cursor_start);
    auto e = ParseMidnight(cursor_end);
    if (!s || !e || QueryHash(cursor_start, cursor_end) != payload->QueryHash) return invalid();
    if (payload->Limit < 1 || payload->Limit > kMaxPageSize) return invalid();
    start = *s;
    end = *e;
    start_str = cursor_start;
    end_str = cursor_end;
    query_hash = payload->QueryHash;
    page_size = payload->Limit;
    last_id = payload->LastID;
    if (!payload->LastBucketStart.empty()) {
      auto lb = timefmt::ParseRFC3339(payload->LastBucketStart);
      if (lb.ok()) last_bucket_start = *lb;
    }
  }

  std::vector<repository::DailyAggregate> records;
  if (db_ != nullptr) {
    const repository::Context store_ctx = req.context().Within(kAnalyticsDatabaseTimeout);
    std::optional<repository::DailyAggregateKey> after;
    if (last_id) after = repository::DailyAggregateKey{last_bucket_start, *last_id};
    auto page = repository::pgAnalyticsRepository(db_).ListDailyAggregates(
        store_ctx, subject, start, end, after, *page_size + 1);
    if (!page.ok()) {
      log::Printf("[ERROR] Analytics stats failed: {}", page.error().message());
      return WriteFailureEnvelope(resp, 500, kMalformed,
                                  "Failed to query usage statistics from database");
    }
    records = std::move(page).value();
  }

  std::string next_cursor;
  if (records.size() > static_cast<size_t>(*page_size)) {
    const repository::DailyAggregate& last = records[*page_size - 1];
    auto token = signCursor({.Op = "stats",
                             .QueryHash = query_hash,
                             .Filter = fmt::format("start={}&end={}", start_str, end_str),
                             .Limit = *page_size,
                             .Sort = std::string(kStatsSort),
                             .OrgID = subject,
                             .IssuedAt = clock_.Now().Unix(),
                             .LastBucketStart = FormatUTC(last.BucketStart),
                             .LastID = last.AggregateID});
    if (token.ok()) next_cursor = std::move(token).value();
    records.resize(*page_size);
  }

  json::Writer w;
  w.BeginObject()
      .Key("time_range")
      .BeginObject()
      .Member("start_time", start_str)
      .Member("end_time", end_str)
      .EndObject()
      .Key("records")
      .BeginArray();
  std::string stamp;  // one buffer for every timestamp of the page
  auto utc = [&stamp](const timefmt::Time& t) -> std::string_view {
    stamp.clear();
    timefmt::AppendRFC3339(stamp, t.UTC());
    return stamp;
  };
  for (const auto& r : records) {
    w.BeginObject().Member("aggregate_id", r.AggregateID).Member("asset_id", r.AssetID);
    w.Member("bucket_start", utc(r.BucketStart));
    w.Member("bucket_end", utc(r.BucketStart + kDay));
    w.Member("usage_count", r.UsageCount);
    w.Member("last_synced_at", utc(r.UpdatedAt));
    w.EndObject();
  }
  w.EndArray().Member("page_size", *page_size);
  if (!next_cursor.empty()) w.Member("next_cursor", next_cursor);
  w.EndObject();
  auto body = w.FinishDocument();
  http::WriteJSON(resp, 200, body.ok() ? std::move(body).value() : std::string());
}

}  // namespace orva::handler
