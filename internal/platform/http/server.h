// Server: an HTTP/1.1 server (keep-alive, time-outs, body limit, graceful shutdown) that feeds
// requests to a Router or a plain Handler.
//
// Threading. A few I/O threads (one event loop each; connections are spread over them) read,
// parse and write; they never wait on a handler. A handler runs on a worker pool that starts a
// new thread whenever a request finds no idle worker (up to `max_workers`; idle workers retire
// after `worker_idle_timeout`), so a handler blocked on a database or on an HTTP call back into
// this same server never holds up other connections, and the server cannot deadlock on itself.
// A worker that has handed its answer to the I/O thread counts as idle, so a client's next
// request does not start a thread of its own.
// Routes registered with RouteOptions::non_blocking, and the router's own redirect / 404 / 405
// answers, run inline on the I/O thread: no handoff on the fast path. A deferred route
// (Router::HandleDeferred) starts inline on the I/O thread and is answered when its handler
// calls `done` there (with RouteOptions::deferred_body also for a request with a body of at most
// `bulk_body_bytes`, which the handler reads there with Request::ReadBodyAsync, the read time-out
// bounding it as any body read); meanwhile the connection waits, without a time-out, as for a
// handler on the pool, and counts as in flight for Shutdown(). A connection closed meanwhile
// (forced shutdown) is let go at once; the handler's late `done` then finds it gone.
//
// Per connection: the whole request (headers and body) must arrive within `read_timeout`
// (counted from its first byte, or from the accept for the first request; a body still arriving
// then ends its read with ErrBodyTimeout, which the handler answers before the close, 408 in the
// platform's own form); the response must
// be written within `write_timeout`; between requests a kept-alive connection may stay idle
// for `idle_timeout` (0: `read_timeout`). A request that cannot be parsed gets 400 and the
// connection is closed; a header beyond `max_header_bytes` or with more than
// `max_header_fields` fields gets 431 and the connection is closed. A handler that throws gets
// 500 and the connection is closed.
//
// Framing. A request body is delimited by Content-Length or by the chunked coding alone: a
// Transfer-Encoding other than exactly "chunked" gets 400 (501 when the list ends in chunked
// but applies another coding first, which this server does not decode), and the connection is
// closed without reading further, so bytes sent as a body are never taken for a next request.
// An HTTP/1.0 request with any Transfer-Encoding gets 400 likewise (that version has none).
//
// Headers. A request's first read takes up to 4 KiB; a header that needs a larger buffer holds
// that buffer (and the fields parsed from it, until the answer is written) in the body budget
// below. When the budget has no room the request gets 503 with "Retry-After: 1" and the
// connection is closed: the client that grows its header is the one refused, while requests
// whose header fits the first read (nearly all) are served as before. Waiting for room instead
// would keep the connection and what it already sent, which is the memory being bounded.
//
// Bodies. The server reads the request line and headers, routes, and runs the route's layers
// and handler; the body is read only when the handler calls Request::ReadBody(), and "100
// Continue" is sent only then. The read is bounded by the route's max_body_bytes (else
// `max_body_bytes`) and its bytes are reserved in a budget of `body_budget_bytes` shared by
// every connection, so buffered bodies never hold more than that however many clients send;
// the handler answers a refused body in its own error form (body_source.h). A body the handler
// did not read is dropped when short (so the connection is kept), else the connection is
// closed after the answer, which the client gets a moment to read before the close.
//
// Body rate. Each client address (an IPv6 address by its /64) may make the server read
// `client_body_rate_bytes` of request bodies per second, with bursts of
// `client_body_burst_bytes` (ClientAllowance). Past that its bodies are refused before they are
// read, as a body the budget has no room for is (ErrBodyBusy: the handler answers 503 with
// Retry-After), until its allowance has refilled. `client_key` names a request's client when
// set (a program behind a trusted proxy reads the address the proxy forwards); otherwise it is
// the peer, and behind a proxy every client then shares the proxy's allowance: raise the rate or
// turn it off (0) there, and limit clients at the proxy.
//
// Failing clients. A client address (ClientAllowance::ClientKey of the peer) whose requests
// fail before they reach a handler — 400 or 431 for the request line or header, or a header
// that does not arrive in time — more than `client_failure_rate` times a second (bursts of
// `client_failure_burst`) has each new connection held for `failing_client_hold` before its
// first byte is read. Such a client cannot make the server read, parse and refuse faster than
// that, and its established connections and other clients are untouched.
//
// Priority. A request whose body is longer than `bulk_body_bytes` (or of unknown length) runs
// its handler on a second worker pool whose threads run at a lower CPU priority (nice +
// `bulk_nice`): on a busy machine, decoding and checking large bodies takes what the small
// requests leave, so a client sending many large bodies slows the large requests first rather
// than everyone's. On an idle machine nothing changes. Where the system forbids lowering a
// thread's priority the second pool runs at normal priority (logged once).
//
// Connections. At most `max_connections` are open at once (0: no cap). At the cap, when a new
// client is waiting to be accepted, the connection that has waited longest for its next request
// (kept alive, nothing buffered) is closed to make room, one per waiting client; when none is
// idle, clients stay in the listen queue until a connection closes or becomes idle. An accept
// that fails for want of descriptors (EMFILE, ENFILE) is treated the same way, so it never
// turns into a retry loop; accept errors are logged at most once every 10 seconds.
//
// Lifecycle: construct, Listen() (binds; port() then tells the bound port, useful with port
// 0), Serve() (blocks until Shutdown() has finished). ListenAndServe() does both. Shutdown()
// may be called from any thread, once: it stops accepting, closes idle connections, lets
// in-flight requests finish (their connections then close) and waits up to the deadline.
// It returns ErrShutdownDeadline when requests were still running at the deadline; those
// connections are then closed, and their handlers keep their worker threads until they return.
// Destroying the Server shuts it down (deadline 0) and waits for running handlers to return;
// a program that must not wait for stuck handlers ends the process instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/errors/result.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/router.h"

namespace orva::platform::http {

inline const errors::Error ErrServerClosed = errors::Error::New("http: Server closed");
inline const errors::Error ErrShutdownDeadline = errors::Error::New("context deadline exceeded");
inline const errors::Error ErrBadAddress = errors::Error::New("invalid listen address");

// The most I/O threads a server runs unless told otherwise (ServerOptions::io_threads).
inline constexpr int kDefaultMaxIOThreads = 4;

struct ServerOptions {
  // Bind address: an IPv4/IPv6 literal or a host name; "" listens on all interfaces.
  std::string host = "127.0.0.1";
  uint16_t port = 0;

  std::chrono::milliseconds read_timeout{10'000};
  std::chrono::milliseconds write_timeout{10'000};
  std::chrono::milliseconds idle_timeout{30'000};  // 0: same as read_timeout

  size_t max_header_bytes = 64 << 10;         // request line and header fields; beyond: 431
  size_t max_header_fields = 100;             // header fields of a request; beyond: 431
  uint64_t max_body_bytes = 64ull << 20;      // a route's bound unless it declares its own
  uint64_t body_budget_bytes = 256ull << 20;  // all buffered request bodies together; 0: none
  int max_connections = 10'000;               // 0: no cap (see "Connections" above)

  double client_body_rate_bytes = 4 << 20;    // per second and client address; 0: no limit
  double client_body_burst_bytes = 16 << 20;  // the most a client may send at once
  size_t client_body_max_clients = 100'000;   // addresses tracked (see ClientAllowance)
  // The client of a request for the body rate; null: ClientAllowance::ClientKey of the peer.
  // Called on an I/O thread; must not block.
  std::function<std::string(const Request&)> client_key;
  double client_failure_rate = 20;    // failed requests per second and address; 0: no hold
  double client_failure_burst = 100;  // failures allowed at once
  std::chrono::milliseconds failing_client_hold{2000};
  uint64_t bulk_body_bytes = 64 << 10;  // larger bodies run at lower priority; 0: none do
  int bulk_nice = 10;                   // how much lower (nice increment, 1-19)

  // 0: one per hardware thread, at most kDefaultMaxIOThreads. Each I/O thread sleeps in
  // epoll_wait whenever its connections are quiet, and on a virtual machine every such wake-up
  // is costly: spread over fewer threads, the same connections give each wake-up more to do.
  int io_threads = 0;
  int max_workers = 4096;
  std::chrono::milliseconds worker_idle_timeout{30'000};
};

// Splits a listen address "host:port" (also "[v6]:port" and ":port", the latter meaning all
// interfaces) into host and port. The port must be a decimal number 0-65535. Errors wrap
// ErrBadAddress, e.g. "address 8080: missing port in address",
// "address 127.0.0.1::9000: too many colons in address".
[[nodiscard]] errors::Result<std::pair<std::string, uint16_t>> ParseListenAddress(
    std::string_view address);

class Server {
 public:
  // Serves through `router`, which must outlive the server.
  Server(ServerOptions options, const Router& router);
  // Serves every request with `handler`, always on the worker pool.
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket. Errors: "listen tcp 127.0.0.1:8080: address already in use".
  [[nodiscard]] errors::Status Listen();
  // The bound port (after a successful Listen()).
  [[nodiscard]] uint16_t port() const;

  // Runs the I/O threads (the caller's thread is one of them) until Shutdown() has finished.
  // Returns ErrServerClosed after a shutdown, another error if serving could not start.
  [[nodiscard]] errors::Status Serve();
  [[nodiscard]] errors::Status ListenAndServe();

  // Graceful stop, waiting at most `deadline` for in-flight requests. Thread-safe. Ok when
  // every request finished in time, ErrShutdownDeadline otherwise.
  [[nodiscard]] errors::Status Shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orva::platform::http
