// Router: the route table of a program, matching requests on method and path.
//
// Patterns are "[METHOD ]PATH":
//   "GET /v1/certificates/{certificate_id}"  method and path; {name} matches one non-empty
//                                            segment, read decoded with Request::PathValue
//   "POST /v1/certificates"                  exact path
//   "GET /v1/usage/stats/"                   a final "/" matches the path and everything below
//   "/api/v2/products/"                      no method: every method reaches the handler
// Matching, in order:
//   1. A path that is not clean (repeated slashes, "." or ".." segments) is redirected with 301
//      to its cleaned form, query kept.
//   2. The most specific matching pattern wins: segment by segment a literal beats a wildcard,
//      an exact pattern beats a subtree pattern, a longer subtree beats a shorter one ("/" is
//      the least specific), a pattern with a method beats one without. A "GET" pattern also
//      answers HEAD.
//   3. When the path alone matches a subtree pattern only through its final "/" being absent
//      ("/download" for "/download/"), the answer is 301 to the path with the "/", query kept.
//   4. When patterns match the path but none allows the method: 405 "Method Not Allowed" with
//      "Allow" listing their methods, sorted ("GET, HEAD, POST").
//   5. Otherwise 404 "404 page not found".
// Both error bodies are plain text (PlainTextError).
//
// Building the table (once, before serving; a malformed or duplicate pattern is a programming
// error and ends the process through log::Fatal; TryHandle returns it instead):
//
//   http::Router r;
//   r.Use(RequestLogger);                            // outermost, also wraps 301/404/405
//   r.Handle("GET /",                 landing)
//    .Handle("GET /v1/info",          info,   {},                   {.non_blocking = true})
//    .Handle("GET /v1/verify",        verify, {limiter.Public()})
//    .Handle("GET /v1/registry/nodes", nodes, {bearer, limiter.Protected()})
//    .Handle("POST /v1/analytics/sync", sync, {bearer}, {.max_body_bytes = 8 << 20})
//    .HandleDeferred("GET /v1/certificates/{certificate_id}", query, query_deferred);
//
// A deferred route has two forms of one handler: the server runs the deferred one on the I/O
// thread for requests without a body (and for those with a small body when the route sets
// RouteOptions::deferred_body), and the plain one, on a worker, for other requests with a body
// and for Serve(). Its layers, and the router-wide layers, wrap each form in the same form, so
// each must have both (Layer; Use(Layer) for the router-wide ones).
//
// Thread-safety: once built, a Router is read-only and may serve any number of threads.
// Registration is not thread-safe and must finish before serving starts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/result.h"
#include "internal/platform/http/handler.h"

namespace orva::platform::http {

inline const errors::Error ErrBadPattern = errors::Error::New("invalid route pattern");
inline const errors::Error ErrDuplicatePattern = errors::Error::New("duplicate route pattern");

struct RouteOptions {
  // The handler (with its layers) never blocks and finishes in microseconds: the server may run
  // it directly on an I/O thread instead of handing it to the worker pool.
  bool non_blocking = false;
  // The most body bytes the handler may read (Request::ReadBody); 0: the server's limit.
  uint64_t max_body_bytes = 0;
  // Neither the layers nor the handler refuse a request before reading its body: the server
  // reads the body before the handler runs, so a slow sender holds no worker thread meanwhile.
  // Never for a route whose layers or handler check credentials or headers first.
  bool read_body_first = false;
  // A deferred route whose deferred form also takes requests with a body: it reads the body with
  // Request::ReadBodyAsync on the I/O thread, after whatever checks it makes first. A body over
  // the server's bulk_body_bytes (or of unknown length) still takes the plain form on the
  // low-priority pool, so only routes with small bodies that are cheap to decode gain from it.
  bool deferred_body = false;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers `handler` wrapped in `layers` (first layer outermost) for `pattern`.
  Router& Handle(std::string_view pattern, Handler handler, std::vector<Middleware> layers = {},
                 RouteOptions options = {});
  [[nodiscard]] errors::Status TryHandle(std::string_view pattern, Handler handler,
                                         std::vector<Middleware> layers = {},
                                         RouteOptions options = {});

  // A route answered by `deferred` on the server's I/O thread (see above); `handler` answers the
  // same way, blocking, where that cannot be used. Errors as TryHandle's; a router-wide layer
  // without a deferred form is ErrBadPattern too.
  Router& HandleDeferred(std::string_view pattern, Handler handler, DeferredHandler deferred,
                         std::vector<Layer> layers = {}, RouteOptions options = {});
  [[nodiscard]] errors::Status TryHandleDeferred(std::string_view pattern, Handler handler,
                                                 DeferredHandler deferred,
                                                 std::vector<Layer> layers = {},
                                                 RouteOptions options = {});

  // Adds a layer around everything the router answers, including its own 301, 404 and 405
  // answers; the first Use() is outermost. Call before Handle(). Such layers run on the I/O
  // thread together with non-blocking routes and router answers, so they must not block. A
  // plain Middleware cannot wrap deferred routes: use a Layer when there are any.
  Router& Use(Middleware layer);
  Router& Use(Layer layer);

  // Resolve() stores the path part of the matched pattern ("/v1/certificates/{certificate_id}")
  // in the request's context under this key; the router's own answers leave it unset.
  static constexpr std::string_view kMatchedRouteKey = "http.route";

  // The outcome of matching one request: the handler to call (the route's handler wrapped in its
  // layers and the Use() layers, or the router's own redirect / 404 / 405 answer) and whether
  // it may run inline. Resolve() also stores the path wildcard values in the request.
  struct Match {
    const Handler* handler = nullptr;  // owned by the Router; never null
    // The deferred form of a deferred route, wrapped like `handler`; else null.
    const DeferredHandler* deferred = nullptr;
    bool non_blocking = false;
    uint64_t max_body_bytes = 0;  // the route's body bound; 0: the server's
    bool read_body_first = false;
    bool deferred_body = false;
  };
  [[nodiscard]] Match Resolve(Request& request) const;

  // Resolve() then call: the whole router as one handler.
  void Serve(Request& request, Response& response) const;
  // A Handler calling Serve() on this router, which must outlive it.
  [[nodiscard]] Handler AsHandler() const;

 private:
  errors::Status Add(std::string_view pattern, Handler handler, std::vector<Middleware> layers,
                     DeferredHandler deferred, std::vector<DeferredMiddleware> deferred_layers,
                     RouteOptions options);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orva::platform::http
