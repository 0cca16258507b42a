// RequestMetrics: the router-wide layer that counts every answer of an HTTP program into a
// metrics Registry:
//   orva_http_requests_total{route,method,code}        answers
//   orva_http_request_duration_seconds{route}          time in the handler chain (histogram)
//   orva_http_request_bytes_total{route}               request body bytes (Content-Length)
//   orva_http_response_bytes_total{route}              response body bytes
// `route` is the matched route's path pattern ("/v1/certificates/{certificate_id}", never the
// raw path) or "unmatched" for the router's own redirects, 404 and 405; `method` is one of the
// standard methods or "other", so the label sets stay few.
//
// Register it with Router::Use() before the routes. It holds no state of its own; the Registry
// must outlive the handlers it returns. It never blocks and never changes the answer.
// RequestMetricsLayer gives it in both forms, for a router with deferred routes (whose time is
// counted until the handler calls `done`).
#pragma once

#include "internal/platform/http/handler.h"
#include "internal/platform/metrics/registry.h"

namespace orva::platform::metrics {

[[nodiscard]] http::Middleware RequestMetrics(Registry& registry = Default());
[[nodiscard]] http::Layer RequestMetricsLayer(Registry& registry = Default());

}  // namespace orva::platform::metrics
