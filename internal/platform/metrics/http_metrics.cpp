/*
 * Wraps a router's handler chain so that, once an answer is complete, its count, duration and byte
 * totals go into one registry. RequestMetricsLayer registers the four series and builds a
 * synchronous and a deferred wrapper around them. Both read the clock before calling the next
 * handler and hand over to the same Count afterwards. RequestMetrics is the synchronous half
 * alone.
 */
#include "internal/platform/metrics/http_metrics.h"

#include <array>
#include <charconv>
#include <chrono>
#include <string>

#include "internal/platform/http/router.h"

namespace orva::platform::metrics {
namespace {

// The match is exact and case-sensitive, so "get" is labelled "other". The view returned points at
// a literal, not into the request.
std::string_view MethodLabel(std::string_view method) {
  static constexpr std::array<std::string_view, 7> kKnown = {"GET",    "HEAD",  "POST",   "PUT",
                                                             "DELETE", "PATCH", "OPTIONS"};
  for (std::string_view m : kKnown) {
    if (m == method) return m;
  }
  return "other";
}

// Prefers the declared length, but only when the whole header is one decimal number that fits 64
// bits. "12" gives 12, while "12x", "-1", an empty or an overflowing value falls back to the size
// of the body held in memory.
uint64_t RequestBytes(const http::Request& req) {
  const std::string_view declared = req.Header("Content-Length");
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
  if (ec == std::errc() && ptr == declared.data() + declared.size() && !declared.empty()) {
    return n;
  }
  return req.body().size();
}

// The four series of one registry and how an answer is counted into them.
struct Series {
  Counter& requests;
  Histogram& latency;
  Counter& bytes_in;
  Counter& bytes_out;

  void Count(const http::Request& req, const http::Response& resp,
             std::chrono::steady_clock::time_point t0) const {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    // Read after the handler chain has run; a request without a matched pattern shares the one
    // "unmatched" label.
    const std::string_view route = req.Value(http::Router::kMatchedRouteKey).value_or("unmatched");
    const std::string code = std::to_string(resp.status());
    requests.Inc({route, MethodLabel(req.method()), code});
    latency.Observe({route}, took.count());
    bytes_in.Inc({route}, static_cast<double>(RequestBytes(req)));
    bytes_out.Inc({route}, static_cast<double>(resp.body_size()));
  }
};

}  // namespace

http::Layer RequestMetricsLayer(Registry& registry) {
  // The initialisers follow the member order of Series. Three of them are Counter references, so
  // swapping two would still compile and count into the wrong series. Copies of Series in the
  // lambdas refer to the same families.
  const Series series{registry.NewCounter("orva_http_requests_total",
                                          "HTTP answers by route pattern, method and status code.",
                                          {"route", "method", "code"}),
                      registry.NewHistogram("orva_http_request_duration_seconds",
                                            "Time spent answering HTTP requests, by route.",
                                            {"route"}, DefaultLatencyBuckets()),
                      registry.NewCounter("orva_http_request_bytes_total",
                                          "HTTP request body bytes received, by route.", {"route"}),
                      registry.NewCounter("orva_http_response_bytes_total",
                                          "HTTP response body bytes sent, by route.", {"route"})};
  http::Middleware sync = [series](http::Handler next) -> http::Handler {
    return [series, next = std::move(next)](http::Request& req, http::Response& resp) {
      const auto t0 = std::chrono::steady_clock::now();
      next(req, resp);
      series.Count(req, resp, t0);
    };
  };
  http::DeferredMiddleware deferred =
      [series](http::DeferredHandler next) -> http::DeferredHandler {
    return [series, next = std::move(next)](http::Request& req, http::Response& resp,
                                            http::Done done) {
      const auto t0 = std::chrono::steady_clock::now();
      // The request and response are captured by reference, so they must live until the handler
      // calls its callback. Counting comes before done(), because nothing here keeps them alive
      // after it.
      next(req, resp, [series, &req, &resp, t0, done = std::move(done)] {
        series.Count(req, resp, t0);
        done();
      });
    };
  };
  return {std::move(sync), std::move(deferred)};
}

http::Middleware RequestMetrics(Registry& registry) { return RequestMetricsLayer(registry).sync; }

}  // namespace orva::platform::metrics
