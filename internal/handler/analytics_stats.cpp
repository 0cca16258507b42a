/*
 * Answers a statistics query with one page of daily usage records as JSON. The handler screens the
 * parameter names, hands their values to the service as unparsed text, and passes the result
 * either to the page writer or to WriteAnalyticsError. The organization comes from the request
 * context, never from the query.
 */
#include <fmt/format.h>

#include "internal/handler/analytics_handlers.h"
#include "internal/handler/context.h"
#include "internal/handler/error_response.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/timefmt/rfc3339.h"

namespace orva::handler {

namespace {

namespace http = platform::http;
namespace json = platform::json;
namespace timefmt = platform::timefmt;

constexpr std::chrono::hours kDay{24};

void WriteStatsPage(http::Response& resp, const service::StatsPage& page) {
  json::Writer w;
  w.BeginObject()
      .Key("time_range")
      .BeginObject()
      .Member("start_time", page.start_time)
      .Member("end_time", page.end_time)
      .EndObject()
      .Key("records")
      .BeginArray();
  std::string stamp;  // one buffer for every timestamp of the page
  // The returned view points into stamp, and the next call overwrites it. Each result must
  // therefore be written out before utc is called again; two calls within one Member chain could
  // end up showing the same time.
  auto utc = [&stamp](const timefmt::Time& t) -> std::string_view {
    stamp.clear();
    timefmt::AppendRFC3339(stamp, t.UTC());
    return stamp;
  };
  for (const auto& r : page.records) {
    w.BeginObject().Member("aggregate_id", r.aggregate_id).Member("asset_id", r.asset_id);
    w.Member("bucket_start", utc(r.bucket_start));
    // A record carries only its start, so the end is derived: a bucket starting
    // 2025-03-01T00:00:00Z ends at 2025-03-02T00:00:00Z.
    w.Member("bucket_end", utc(r.bucket_start + kDay));
    w.Member("usage_count", r.usage_count);
    w.Member("last_synced_at", utc(r.updated_at));
    w.EndObject();
  }
  w.EndArray().Member("page_size", page.page_size);
  // The key is left out, not sent empty, when the service gave no cursor.
  if (!page.next_cursor.empty()) w.Member("next_cursor", page.next_cursor);
  w.EndObject();
  auto body = w.FinishDocument();
  http::WriteJSON(resp, 200, body.ok() ? std::move(body).value() : std::string());
}

}  // namespace

void AnalyticsHandlers::HandleGetAnalyticsStats(http::Request& req, http::Response& resp) const {
  resp.SetHeader("Content-Type", "application/json");
  service::StatsRequest request{.organization = GetSubjectIDFromContext(req).first};
  // The first parameter that is not the query's own decides: an organization of the request's
  // own (refused by the service) or an unknown name.
  for (const auto& [name, value] : req.query_params()) {
    // The break leaves later names unchecked. With organization_id first and foo second the
    // service's refusal is the answer; in the reverse order it is the unknown parameter foo.
    if (name == "organization_id") {
      request.names_organization = true;
      break;
    }
    if (name != "start_time" && name != "end_time" && name != "limit" && name != "cursor") {
      return WriteFailureEnvelope(resp, 400, "ERR_API_MALFORMED_REQUEST",
                                  fmt::format("Unknown query parameter '{}'", name));
    }
  }
  request.start_time = req.Query("start_time");
  request.end_time = req.Query("end_time");
  request.limit = req.Query("limit");
  request.cursor = req.Query("cursor");
  auto page = analytics_->Stats(req.context(), request);
  if (!page.ok()) return WriteAnalyticsError(resp, page.error(), AnalyticsOperation::kStats);
  WriteStatsPage(resp, *page);
}

}  // namespace orva::handler
