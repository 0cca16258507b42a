// BodySource: where a request's body comes from when its handler asks for it.
//
// The server reads the request line and headers, routes, and runs the route's layers before any
// body byte is read; only a handler that calls Request::ReadBody() makes the server read the body,
// against the route's bound and within the server's body budget. A request that is refused
// before that (401, 415, 429, ...) is answered without its body being read.
//
// The errors below are what ReadBody() can return; each handler family answers them in its own
// error form:
//   ErrBodyTooLarge  the body is longer than the route's bound (413)
//   ErrBodyBusy      buffering it would pass the server's body budget (503 with Retry-After)
//   ErrBodyRead      the body could not be read: reset, malformed chunking (400)
//   ErrBodyTimeout   the body did not arrive within the read time-out (408; an ErrBodyRead too)
//
// Thread-safety: a BodySource belongs to one request and is called from the thread running that
// request's handler, at most once (ReadAll or ReadAllAsync).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/platform/errors/result.h"

namespace orva::platform::http {

inline const errors::Error ErrBodyTooLarge = errors::Error::New("http: request body too large");
inline const errors::Error ErrBodyBusy =
    errors::Error::New("http: request body refused: server busy");
inline const errors::Error ErrBodyRead = errors::Error::New("http: reading request body failed");
inline const errors::Error ErrBodyTimeout =
    errors::Error::WithCause("http: request body not received in time", ErrBodyRead);

// Seconds a client refused with ErrBodyBusy is told to wait ("Retry-After").
inline constexpr int kBodyBusyRetryAfterSeconds = 1;

class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body into `out`; an error when it exceeds `limit` bytes (0: no bound) or
  // cannot be read (see above).
  [[nodiscard]] virtual errors::Status ReadAll(uint64_t limit, std::string& out) = 0;

  // ReadAll without blocking, for a deferred handler on its request's I/O thread: `done` gets
  // the outcome and the body on that thread, possibly before this returns. This default runs
  // ReadAll, for sources that hold their body already.
  using ReadCallback = std::function<void(errors::Status, std::string)>;
  virtual void ReadAllAsync(uint64_t limit, ReadCallback done) {
    std::string out;
    errors::Status status = ReadAll(limit, out);
    done(std::move(status), std::move(out));
  }
};

}  // namespace orva::platform::http
