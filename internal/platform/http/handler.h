// Handler and Middleware: the shape of every piece of request-handling code.
//
// A Handler fills the Response for a Request and returns; it may block (database, outgoing
// HTTP). A Middleware takes the next handler and returns a handler wrapping it (request log,
// authentication, rate limiting). Handlers and middlewares are built once at start and then
// called concurrently from many threads, so whatever they capture must be safe for concurrent
// use.
//
// A DeferredHandler answers later without blocking: it runs on the connection's I/O thread
// (Request::context().event_loop is that thread's loop), starts its work there and returns; once
// the Response is filled it calls `done`, once, on that same thread, and the server writes the
// answer. Request and Response stay valid until then, even when the connection is closed
// meanwhile (the answer is then dropped). A DeferredMiddleware wraps one as a Middleware wraps a
// Handler, its part after the handler running in the `done` it passes on. A Layer is a middleware
// in both forms, for the router-wide layers that wrap deferred routes too.
#pragma once

#include <functional>
#include <vector>

#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"

namespace orva::platform::http {

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler next)>;

using Done = std::function<void()>;
using DeferredHandler = std::function<void(Request&, Response&, Done done)>;
using DeferredMiddleware = std::function<DeferredHandler(DeferredHandler next)>;

// One layer in both forms, which must behave alike.
struct Layer {
  Middleware sync;
  DeferredMiddleware deferred;
};

// Wraps `handler` in `layers`, the first layer outermost: Chain(h, {a, b}) == a(b(h)).
[[nodiscard]] inline Handler Chain(Handler handler, const std::vector<Middleware>& layers) {
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
}

// Chain() for deferred handlers: ChainDeferred(h, {a, b}) == a(b(h)).
[[nodiscard]] inline DeferredHandler ChainDeferred(DeferredHandler handler,
                                                   const std::vector<DeferredMiddleware>& layers) {
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
}

}  // namespace orva::platform::http
