/*
 * Turns an error from the analytics service into one HTTP answer. A refusal found in the first
 * table is answered with its own status, code and text. What matches no row there is logged with
 * its full text and answered 500 with a fixed sentence, so the cause of a store failure reaches
 * the log but not the client. Both tables are constant and searched with errors::Is, the first
 * match deciding.
 */
#include <array>

#include "internal/handler/analytics_handlers.h"
#include "internal/handler/error_response.h"
#include "internal/platform/log/log.h"
#include "internal/repository/analytics_store.h"

namespace orva::handler {

namespace {

namespace errors = platform::errors;

constexpr std::string_view kMalformed = "ERR_API_MALFORMED_REQUEST";

// A refusal of the service: answered with its own text.
struct Refusal {
  const errors::Error* kind;
  int status;
  std::string_view code;
};

// A store failure: answered 500 with a fixed text.
struct StoreFailure {
  const errors::Error* kind;
  std::string_view message;
};

// An error kind without a row here falls through to the logged 500, so a new refusal needs its own
// row. Keep the length equal to the number of rows: a larger one would add rows with a null kind,
// which the search dereferences.
const std::array<Refusal, 12> kRefusals{{
    {&service::ErrOrganizationNamed, 400, kMalformed},
    {&service::ErrAnalyticsMalformed, 400, kMalformed},
    {&service::ErrPublisherProofTooLarge, 400, "ERR_API_PUBLISHER_PROOF_TOO_LARGE"},
    {&service::ErrAnalyticsEmptyBatch, 400, "ERR_API_EMPTY_ANALYTICS_BATCH"},
    {&service::ErrAnalyticsBatchTooLarge, 400, "ERR_API_ANALYTICS_BATCH_LIMIT_EXCEEDED"},
    {&service::ErrAnalyticsOptInRequired, 422, "ERR_API_ANALYTICS_OPT_IN_REQUIRED"},
    {&service::ErrAnalyticsOptInInvalid, 422, "ERR_API_ANALYTICS_OPT_IN_INVALID"},
    {&service::ErrInvalidPageSize, 400, "ERR_API_INVALID_PAGE_SIZE"},
    {&service::ErrAnalyticsInvalidCursor, 400, "ERR_API_INVALID_CURSOR"},
    {&service::ErrExpiredCursor, 410, "ERR_API_EXPIRED_CURSOR"},
    {&service::ErrInvalidTimeRange, 400, "ERR_API_INVALID_TIME_RANGE"},
    {&service::ErrQueryWindowExceeded, 422, "ERR_API_QUERY_WINDOW_EXCEEDED"},
}};

const std::array<StoreFailure, 3> kSyncFailures{{
    {&repository::ErrAnalyticsBeginFailed, "Failed to start database transaction"},
    {&repository::ErrAnalyticsDedupFailed, "Database dedup query failed"},
    {&repository::ErrAnalyticsAggregateFailed, "Database daily aggregate query failed"},
}};
// Doubles as the fallback for a sync failure that matches no row of kSyncFailures.
constexpr std::string_view kSyncFailed = "Failed to commit database transaction";
constexpr std::string_view kStatsFailed = "Failed to query usage statistics from database";

// The operation is tested first, so a stats failure gets kStatsFailed even if its kind is listed
// in kSyncFailures.
std::string_view StoreFailureMessage(const errors::Error& err, AnalyticsOperation operation) {
  if (operation == AnalyticsOperation::kStats) return kStatsFailed;
  for (const StoreFailure& f : kSyncFailures) {
    if (errors::Is(err, *f.kind)) return f.message;
  }
  return kSyncFailed;
}

}  // namespace

void WriteAnalyticsError(platform::http::Response& resp, const errors::Error& err,
                         AnalyticsOperation operation) {
  for (const Refusal& r : kRefusals) {
    if (errors::Is(err, *r.kind))
      return WriteFailureEnvelope(resp, r.status, r.code, err.message());
  }
  platform::log::Printf("[ERROR] Analytics {} failed: {}",
                        operation == AnalyticsOperation::kSync ? "sync" : "stats", err.message());
  WriteFailureEnvelope(resp, 500, kMalformed, StoreFailureMessage(err, operation));
}

}  // namespace orva::handler
