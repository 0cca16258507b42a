// Request: one parsed HTTP request as a handler sees it.
//
// The server builds a Request per request and hands it, by reference, to the route's layers and
// handler; it lives until the response has been produced. The request line and headers are
// buffered; the body is read only when the handler calls ReadBody(), against the route's body
// bound (see body_source.h), so layers that refuse a request never cause its body to be read.
// A Request built with New() already holds its body. Middlewares may change the headers
// (for example to fill in a request identifier) and put small text values into the per-request
// context for the handler. Path-wildcard values are filled in by the Router.
//
// Not thread-safe: a request belongs to the one thread running its handler chain.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/http/body_budget.h"
#include "internal/platform/http/body_source.h"
#include "internal/platform/http/headers.h"

namespace orva::platform::http {

// The request target could not be parsed (bad percent-encoding, not origin- or absolute-form).
inline const errors::Error ErrBadRequestTarget = errors::Error::New("malformed request target");

class Request {
 public:
  Request() = default;

  // Builds a request outside a server (tests, handlers composing requests). `target` is the
  // origin-form request target ("/path?query"); an absolute-form target
  // ("http://host/path?query") is accepted and reduced to its path and query.
  [[nodiscard]] static errors::Result<Request> New(std::string method, std::string_view target,
                                                   Headers headers = {}, std::string body = {});

  // Request line.
  [[nodiscard]] const std::string& method() const { return method_; }
  // The target as received, e.g. "/v1/a%20b?x=1".
  [[nodiscard]] const std::string& target() const { return target_; }
  // The path, percent-decoded ("/v1/a b").
  [[nodiscard]] const std::string& path() const { return path_; }
  // The path as received, still percent-encoded ("/v1/a%20b").
  [[nodiscard]] const std::string& raw_path() const { return raw_path_; }
  // The query without "?", as received ("x=1"); "" when none.
  [[nodiscard]] const std::string& raw_query() const { return raw_query_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  [[nodiscard]] int version() const { return version_; }
  // "Host" header (or the authority of an absolute-form target).
  [[nodiscard]] const std::string& host() const { return host_; }

  // Query parameters ("+" and percent escapes decoded, "&"-separated). Query() gives the first
  // value or "" when absent.
  [[nodiscard]] std::string_view Query(std::string_view name) const;
  [[nodiscard]] std::vector<std::string_view> QueryValues(std::string_view name) const;
  [[nodiscard]] bool HasQuery(std::string_view name) const;
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& query_params() const {
    return query_;
  }

  // Header fields (case-insensitive names). Mutable for middlewares.
  [[nodiscard]] const Headers& headers() const { return headers_; }
  [[nodiscard]] Headers& headers() { return headers_; }
  [[nodiscard]] std::string_view Header(std::string_view name) const { return headers_.Get(name); }

  // Reads the whole body, once: later calls return the same bytes (or the same error). Errors:
  // ErrBodyTooLarge, ErrBodyBusy, ErrBodyRead (body_source.h). The view lives as long as the
  // request. Called on a handler's thread; a route marked non-blocking must not call it.
  [[nodiscard]] errors::Result<std::string_view> ReadBody();
  // ReadBody for a deferred handler (RouteOptions::deferred_body), called on the request's I/O
  // thread: the body is read without blocking it, and `done` gets what ReadBody would return,
  // on that thread (before this returns when the body is here already). The request must stay
  // alive until then, as it does for a deferred handler.
  using BodyCallback = std::function<void(errors::Result<std::string_view>)>;
  void ReadBodyAsync(BodyCallback done);
  // The body as read so far: what ReadBody() returned, or the body given to New().
  [[nodiscard]] const std::string& body() const { return body_; }
  [[nodiscard]] std::string& body() { return body_; }

  // Peer address: the IP text without brackets ("127.0.0.1", "::1") and port; remote_addr()
  // is "ip:port" with IPv6 in brackets ("[::1]:5000"), or "" when unknown.
  [[nodiscard]] const std::string& remote_ip() const { return remote_ip_; }
  [[nodiscard]] uint16_t remote_port() const { return remote_port_; }
  [[nodiscard]] std::string remote_addr() const;
  void set_remote(std::string ip, uint16_t port) {
    remote_ip_ = std::move(ip);
    remote_port_ = port;
  }

  // The decoded value of the path wildcard `{name}` of the matched route, or "".
  [[nodiscard]] std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // Per-request context: small text values passed from middlewares to handlers
  // ("request_id", "subject_id"). Value() distinguishes "absent" from "empty".
  void SetValue(std::string key, std::string value);
  [[nodiscard]] std::optional<std::string_view> Value(std::string_view key) const;

  // What calls that block on this request's behalf hand down: its deadline. The server sets
  // none (its read and write time-outs bound the exchange with the client; a handler may wait
  // for the database as long as it takes); a middleware may set one.
  [[nodiscard]] const context::Context& context() const { return ctx_; }
  void set_context(const context::Context& ctx) { ctx_ = ctx; }

  // The server's body budget, for memory a handler builds from the body (a decoded document)
  // to be held in the same budget as the bytes it came from; null outside a server.
  [[nodiscard]] BodyBudget* memory_budget() const { return memory_budget_; }
  void set_memory_budget(BodyBudget* budget) { memory_budget_ = budget; }

  // Used by the server while parsing.
  void set_method(std::string_view method) { method_.assign(method); }
  void set_version(int version) { version_ = version; }
  [[nodiscard]] errors::Status SetTarget(std::string_view target);
  // The body is read from `source`, at most `limit` bytes (0: no bound), when asked for.
  void SetBodySource(std::shared_ptr<BodySource> source, uint64_t limit) {
    body_source_ = std::move(source);
    body_limit_ = limit;
  }
  // Back to an empty request, as Request() is, for the next request on a connection. The
  // strings keep their storage, except the body's, which is released.
  void Clear();

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  std::string host_;
  int version_ = 11;
  std::vector<std::pair<std::string, std::string>> query_;
  Headers headers_;
  std::string body_;
  std::shared_ptr<BodySource> body_source_;  // null once read, or when the body was given
  uint64_t body_limit_ = 0;
  BodyBudget* memory_budget_ = nullptr;
  std::optional<errors::Error> body_error_;
  std::string remote_ip_;
  uint16_t remote_port_ = 0;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::vector<std::pair<std::string, std::string>> context_;  // few entries: a list is fastest
  context::Context ctx_;
};

}  // namespace orva::platform::http
