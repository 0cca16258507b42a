/*
 * Turns HTTP requests into calls on the usage service, encodes the results as small JSON
 * documents, and builds the route table that leads to them. The sync and statistics handlers share
 * one path: check the method, strip the connection metadata, take the input from the body or the
 * path, call the service, then map its error or encode its value. JSON replies go out through
 * Answer, and JSON errors reach it through AnswerError, so they share the form of one "error"
 * member. A wrong method is answered in plain text instead.
 */
#include "internal/handler/usage_handler.h"

#include <array>
#include <string_view>

#include "internal/domain/errors.h"
#include "internal/handler/body_json.h"
#include "internal/handler/landing/landing_handlers.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/metrics/http_metrics.h"
#include "internal/platform/metrics/registry.h"
#include "internal/platform/timefmt/rfc3339.h"

namespace orva::handler {
namespace {

namespace http = platform::http;
namespace json = platform::json;
using repository::UsageStat;
using service::UsageBatchSyncResponse;

// Proxy and client headers that can reveal who sent a request. A header missing from this list
// stays readable to everything that runs after the strip.
constexpr std::array<std::string_view, 7> kConnectionHeaders = {
    "X-Forwarded-For",  "X-Real-IP",      "User-Agent",  "Forwarded",
    "CF-Connecting-IP", "True-Client-IP", "X-Client-IP",
};

// Must match the statistics pattern in SetupUsageRouter: HandleStats strips it, and a path without
// this prefix would be taken whole as the asset identifier.
constexpr std::string_view kStatsPrefix = "/v1/usage/stats/";

// Writes `w`'s document as the JSON answer. The documents here hold only texts and integers,
// which the writer cannot refuse.
void Answer(http::Response& resp, int status, json::Writer& w) {
  auto body = w.FinishDocument();
  // If encoding fails, the status still goes out as given, with an empty object so that the body
  // remains valid JSON.
  http::WriteJSON(resp, status, body.ok() ? std::move(body).value() : std::string("{}\n"));
}

void AnswerError(http::Response& resp, int status, std::string_view message) {
  json::Writer w;
  w.BeginObject().Member("error", message).EndObject();
  Answer(resp, status, w);
}

// The answer to a body that could not be read or decoded, by the status the platform chose:
// 413 (over the bound, or a tree too large), 503 (no room in the budget), else malformed.
void AnswerBodyFailure(http::Response& resp, int status) {
  // A status other than 413 and 503 is sent as 400, so the answer can differ from the status
  // passed in.
  switch (status) {
    case 413:
      return AnswerError(resp, 413, "request body too large");
    case 503:
      return AnswerError(resp, 503, "server busy, retry later");
    default:
      return AnswerError(resp, 400, "invalid JSON payload format");
  }
}

std::string TimeText(const platform::timefmt::Time& t) {
  return platform::timefmt::FormatRFC3339Nano(t);
}

}  // namespace

void StripConnectionMetadata(http::Request& req) {
  for (std::string_view name : kConnectionHeaders) req.headers().Del(name);
  // The peer address belongs to the connection and not to a header, so deleting headers alone
  // would leave it readable.
  req.set_remote("", 0);
}

UsageHandler::UsageHandler(std::shared_ptr<service::UsageService> service,
                           std::vector<std::string> pub_keys)
    : service_(std::move(service)), pub_keys_(std::move(pub_keys)) {}

void UsageHandler::HandleSync(http::Request& req, http::Response& resp) const {
  // The route is registered for POST, so this check matters to callers that invoke the handler
  // directly.
  if (req.method() != "POST") {
    http::PlainTextError(resp, 405, "Method not allowed");
    return;
  }
  StripConnectionMetadata(req);
  auto body = req.ReadBody();
  // PrepareBodyErrorAnswer is an argument, so it has finished with the response before
  // AnswerBodyFailure writes the body.
  if (!body.ok()) return AnswerBodyFailure(resp, http::PrepareBodyErrorAnswer(resp, body.error()));
  // The decoded tree is bounded by the body and held in the server's body budget while the
  // batch is processed.
  BodyDocument document(req);
  // `document` is declared before `request` and therefore destroyed after it, which keeps the
  // budget held for as long as the decoded records exist.
  auto request = service::DecodeUsageBatchSyncRequest(*body, document.Options(*body));
  if (!request.ok()) {
    // Tested before the general case, which would answer with one of the generic body texts and
    // hide the record limit.
    if (platform::errors::Is(request.error(), service::ErrTooManyUsageRecords)) {
      return AnswerError(resp, 413, "too many usage records in one batch (at most 10000)");
    }
    return AnswerBodyFailure(resp, BodyDocument::PrepareAnswer(resp, request.error()));
  }
  auto result = service_->ProcessBatchSync(req.context(), *request, pub_keys_);
  if (!result.ok()) {
    AnswerError(resp, 500, result.error().message());
    return;
  }
  // Refused records do not fail the request: a batch of 10 with 2 refused and none ignored answers
  // 200 with processed_count 8 and failed_records 2.
  const UsageBatchSyncResponse& r = *result;
  // Function-local statics register each counter once, on the first batch that gets this far, even
  // when requests arrive together. Ignored records enter neither counter, and a batch that ended
  // in 500 adds nothing.
  static platform::metrics::Counter& processed = platform::metrics::Default().NewCounter(
      "orva_usage_records_processed_total", "Usage records verified and added to the totals.");
  static platform::metrics::Counter& failed = platform::metrics::Default().NewCounter(
      "orva_usage_records_failed_total", "Usage records refused (signature, schema or store).");
  processed.Inc({}, static_cast<double>(r.processed_count));
  failed.Inc({}, static_cast<double>(r.failed_records));
  json::Writer w;
  w.BeginObject()
      .Member("processed_count", r.processed_count)
      .Member("failed_records", r.failed_records)
      .Member("ignored_records", r.ignored_records);
  // The member is left out when there are no errors, so clients must read its absence as an empty
  // list.
  if (!r.errors.empty()) {
    w.Key("errors").BeginArray();
    for (const std::string& e : r.errors) w.String(e);
    w.EndArray();
  }
  w.EndObject();
  Answer(resp, 200, w);
}

void UsageHandler::HandleStats(http::Request& req, http::Response& resp) const {
  if (req.method() != "GET") {
    http::PlainTextError(resp, 405, "Method not allowed");
    return;
  }
  StripConnectionMetadata(req);
  std::string_view asset = req.path();
  // "/v1/usage/stats//abc/" becomes "/abc/" here and "abc" after the two loops. Slashes inside the
  // identifier stay, and a path of the prefix alone ends empty and is answered 400.
  if (asset.starts_with(kStatsPrefix)) asset.remove_prefix(kStatsPrefix.size());
  while (!asset.empty() && asset.front() == '/') asset.remove_prefix(1);
  while (!asset.empty() && asset.back() == '/') asset.remove_suffix(1);
  if (asset.empty()) {
    AnswerError(resp, 400, "asset_id parameter is required");
    return;
  }
  auto stat = service_->GetAssetStats(req.context(), std::string(asset));
  if (!stat.ok()) {
    // Only the store's own not-found value means "no such asset"; anything else is a failure.
    if (stat.error().Is(domain::ErrUsageStatNotFound) && stat.error().cause() == nullptr) {
      AnswerError(resp, 404, "usage statistics not found for asset");
    } else {
      AnswerError(resp, 500, stat.error().message());
    }
    return;
  }
  const UsageStat& s = *stat;
  json::Writer w;
  w.BeginObject().Member("asset_id", s.asset_id).Member("total_usage_count", s.total_usage_count);
  // An asset without a proof gets no such member, rather than an empty text.
  if (!s.publisher_opt_in_proof.empty())
    w.Member("publisher_opt_in_proof", s.publisher_opt_in_proof);
  w.Member("last_synced_at", TimeText(s.last_synced_at))
      .Member("created_at", TimeText(s.created_at))
      .Member("updated_at", TimeText(s.updated_at))
      .EndObject();
  Answer(resp, 200, w);
}

// Uses neither the request nor the service, which is what lets its route run inline; if it ever
// has to wait on something, the route must lose kInline.
void UsageHandler::HandleInfo(http::Request& /*req*/, http::Response& resp) const {
  json::Writer w;
  w.BeginObject()
      .Key("endpoints")
      .BeginObject()
      .Member("info", "GET /v1/info")
      .Member("stats", "GET /v1/usage/stats/{asset_id}")
      .Member("sync", "POST /v1/usage/sync")
      .EndObject()
      .Member("privacy_mode", "100% Data Stripped (Zero IP/User-Agent logging)")
      .Member("service_name", "orva-usage-service")
      .Member("service_version", "0.1")
      .Member("status", "active")
      .EndObject();
  Answer(resp, 200, w);
}

void UsageHandler::HandleLandingPage(http::Request& /*req*/, http::Response& resp) const {
  landing::WriteLandingPage(landing::Program::kUsage, resp);
}

void UsageHandler::HandleFavicon(http::Request& /*req*/, http::Response& resp) const {
  landing::ServeFaviconBytes(resp);
}

void UsageHandler::HandleLogo(http::Request& /*req*/, http::Response& resp) const {
  landing::ServeLogoBytes(resp);
}

http::Router SetupUsageRouter(const UsageHandler& h) {
  // The closures refer to the caller's handler. A temporary would also bind to the const reference
  // but be gone before the first request, so pass a handler that lives on.
  auto bind = [&h](void (UsageHandler::*method)(http::Request&, http::Response&) const) {
    return [&h, method](http::Request& req, http::Response& resp) { (h.*method)(req, resp); };
  };
  // The fixed answers never block and may run on the I/O threads; sync and stats wait on the
  // store and go to the worker pool. Sync refuses nothing before reading its body, which the
  // server therefore reads before a worker takes the request.
  constexpr http::RouteOptions kInline{.non_blocking = true};
  http::Router r;
  // A layer added here runs around the handlers, before StripConnectionMetadata, and so still sees
  // the client's address and headers; it must not record them.
  r.Use(platform::metrics::RequestMetrics());
  r.Handle("GET /", bind(&UsageHandler::HandleLandingPage), {}, kInline)
      .Handle("GET /favicon.ico", bind(&UsageHandler::HandleFavicon), {}, kInline)
      .Handle("GET /assets/ov-icon.png", bind(&UsageHandler::HandleFavicon), {}, kInline)
      .Handle("GET /assets/ov-transparent.png", bind(&UsageHandler::HandleLogo), {}, kInline)
      .Handle("GET /v1/info", bind(&UsageHandler::HandleInfo), {}, kInline)
      .Handle("POST /v1/usage/sync", bind(&UsageHandler::HandleSync), {},
              {.max_body_bytes = service::kMaxUsageBodyBytes, .read_body_first = true})
      .Handle("GET /v1/usage/stats/", bind(&UsageHandler::HandleStats));
  return r;
}

}  // namespace orva::handler
