// Client: one-shot outgoing HTTP/1.1 requests (plain "http://" only; no TLS, no proxies, no
// connection reuse, no redirects followed).
//
// `timeout` bounds the whole exchange: name resolution, connect, sending the request and
// reading the full response. The response body is capped at `max_body_bytes`; a larger body
// is an error. Every failure (bad URL, resolution, refused connection, time-out, malformed
// answer) is an error value whose text reads like 'Get "http://127.0.0.1:1/x": connection
// refused'; any status code, including 4xx and 5xx, is a successful exchange.
//
// Thread-safe: every call is independent and may run on any thread, including a handler of a
// Server that the request goes back to.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/errors/result.h"
#include "internal/platform/http/headers.h"

namespace orva::platform::http {

inline const errors::Error ErrClientTimeout =
    errors::Error::New("Client.Timeout exceeded while awaiting headers");
inline const errors::Error ErrUnsupportedURL = errors::Error::New("unsupported URL");
inline const errors::Error ErrResponseTooLarge = errors::Error::New("response body too large");

struct ClientOptions {
  std::chrono::milliseconds timeout{30'000};
  uint64_t max_body_bytes = 64ull << 20;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // "http://host[:port]/path?query"
  Headers headers;  // "Host", "Content-Length" and "User-Agent" are added when absent
  std::string body;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

[[nodiscard]] errors::Result<ClientResponse> Fetch(const ClientRequest& request,
                                                   const ClientOptions& options = {});
[[nodiscard]] errors::Result<ClientResponse> Get(std::string_view url,
                                                 const ClientOptions& options = {});

}  // namespace orva::platform::http
