// RequestLogger: the outermost layer of every registry route.
//
// Gives each request an identifier and writes it into the request's own "X-Request-ID" header,
// so every later layer sees it: the client's "X-Request-ID" unchanged when it is a valid request
// identifier (IsValidRequestID), otherwise (absent, empty, too long, or holding a space, a
// control character or a byte outside ASCII) 32 fresh lowercase hexadecimal characters in its
// place. The identifier goes into the context under "request_id"; after the handler has
// returned the layer writes one compact JSON line to the process log with the members
// duration_ms, level, method, path, remote_ip, request_id and timestamp (sorted); the line is
// buffered and written together with others within 50 ms (log::PrintBuffered). A handler that
// throws gets no log line. Holds no state; safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/http/handler.h"

namespace orva::handler {

// The longest client identifier kept.
inline constexpr size_t kMaxRequestIDBytes = 128;

// True for 1 to kMaxRequestIDBytes printable ASCII characters (0x21 to 0x7E). The space is left
// out: it is no part of any common identifier form (UUIDs, hexadecimal, base64 tokens), and a
// space inside an identifier makes it a different field to anyone splitting log text on blanks.
[[nodiscard]] bool IsValidRequestID(std::string_view id);

// The identifier the request logger gave the request; without that layer (a handler called on
// its own) the "X-Request-ID" header when it is valid, else "". The only way handlers read the
// identifier they log or store.
[[nodiscard]] std::string RequestIDOf(const platform::http::Request& req);

[[nodiscard]] platform::http::Handler RequestLogger(platform::http::Handler next);
// The same for a deferred route: the line is written when the handler calls `done`.
[[nodiscard]] platform::http::DeferredHandler DeferredRequestLogger(
    platform::http::DeferredHandler next);
// Both forms, for Router::Use.
[[nodiscard]] platform::http::Layer RequestLoggerLayer();

}  // namespace orva::handler
