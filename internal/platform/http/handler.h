// Handler and Middleware: the shape of every piece of request-handling code.
//
// A Handler fills the Response for a Request and returns; it may block (database, outgoing
// HTTP). A Middleware takes the next handler and returns a handler wrapping it (request log,
// authentication, rate limiting). Handlers and middlewares are built once at start and then
// called concurrently from many threads, so whatever they capture must be safe for concurrent
// use.
#pragma once

#include <functional>
#include <vector>

#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"

namespace orva::platform::http {

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler next)>;

// Wraps `handler` in `layers`, the first layer outermost: Chain(h, {a, b}) == a(b(h)).
[[nodiscard]] inline Handler Chain(Handler handler, const std::vector<Middleware>& layers) {
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
}

}  // namespace orva::platform::http
