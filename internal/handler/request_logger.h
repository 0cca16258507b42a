// RequestLogger: the outermost layer of every registry route.
//
// Gives each request an identifier (the client's "X-Request-ID" unchanged, or 32 fresh lowercase
// hexadecimal characters written back into the request's own "X-Request-ID" header, so every
// later layer sees it), puts it into the context under "request_id", and after the handler has
// returned writes one compact JSON line to the process log with the members duration_ms, level,
// method, path, remote_ip, request_id and timestamp (sorted); the line is buffered and written
// together with others within 50 ms (log::PrintBuffered). A handler that throws gets no log
// line. Holds no state; safe for concurrent use.
#pragma once

#include "internal/platform/http/handler.h"

namespace orva::handler {

[[nodiscard]] platform::http::Handler RequestLogger(platform::http::Handler next);

}  // namespace orva::handler
