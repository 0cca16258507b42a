// The registry's two JSON error bodies.
//
//   simple body       {"error":CODE,"message":TEXT}            certificate and identity endpoints
//   failure envelope  {"error":{"code":CODE,"message":TEXT}}   ecosystem API, auth, rate limiter
//
// Both are one compact JSON document followed by a line feed, with <, > and & escaped.
#pragma once

#include <string_view>

#include "internal/platform/http/response.h"

namespace orva::handler {

// The message of a 503 answer to a body the server had no room to buffer.
inline constexpr std::string_view kServerBusy = "Server busy, retry later";

// Sets the status and writes the simple body. Sets no header: the calling handler has set
// "Content-Type: application/json" at its start.
void WriteJSONError(platform::http::Response& response, int status, std::string_view code,
                    std::string_view message);

// Sets "Content-Type: application/json" (keeping headers set earlier, such as "Retry-After"),
// the status, and writes the failure envelope.
void WriteFailureEnvelope(platform::http::Response& response, int status, std::string_view code,
                          std::string_view message);

}  // namespace orva::handler
