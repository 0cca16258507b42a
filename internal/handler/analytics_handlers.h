// The organization-scoped analytics of the ecosystem API:
//
//   POST /v1/analytics/sync   HandleSyncAnalytics: a batch of playback events (body at most
//                             8 MiB), checked and recorded by the analytics service.
//   GET  /v1/analytics/stats  HandleGetAnalyticsStats: a page of the caller's daily aggregates,
//                             as the analytics service plans and reads it.
//
// The handlers decode the request (media type, body size, JSON, the query's parameter names),
// make one call into service::AnalyticsService (service/analytics_service.h holds the rules:
// opt-in and proof checks, nonce hashing, windows and cursors) with the organization the
// bearer-token layer put into the request context, and write its answer; every error the service
// returns is mapped to its status and envelope in one place (analytics_errors.cpp).
//
// Built once at start and shared by every request thread; keeps no mutable state.
#pragma once

#include <memory>

#include "internal/platform/errors/result.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/service/analytics_service.h"

namespace orva::handler {

inline constexpr size_t kMaxAnalyticsBodyBytes = 8 * 1024 * 1024;
// The sync route reads at most this many body bytes: enough to tell a body over the limit.
inline constexpr size_t kAnalyticsBodyReadBytes = kMaxAnalyticsBodyBytes + 2;

class AnalyticsHandlers {
 public:
  explicit AnalyticsHandlers(std::shared_ptr<const service::AnalyticsService> analytics)
      : analytics_(std::move(analytics)) {}

  void HandleSyncAnalytics(platform::http::Request& req, platform::http::Response& resp) const;
  void HandleGetAnalyticsStats(platform::http::Request& req, platform::http::Response& resp) const;

 private:
  std::shared_ptr<const service::AnalyticsService> analytics_;
};

// Which endpoint failed: it names the log line and the answer to a store failure.
enum class AnalyticsOperation { kSync, kStats };

// The answer to an error of the analytics service: its status, envelope code and message (a
// store failure is logged and answered 500 with the operation's message).
void WriteAnalyticsError(platform::http::Response& resp, const platform::errors::Error& err,
                         AnalyticsOperation operation);

}  // namespace orva::handler
