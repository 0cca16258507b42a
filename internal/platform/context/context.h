// Context: what a caller hands down with a request that may block — its deadline, the point
// after which the caller no longer wants an answer, and for a request answered later from an
// event loop (http::DeferredHandler) that loop. It travels from the handler through the services
// and stores to the statement, which is cancelled on the server when the deadline passes. No
// deadline: wait as long as it takes.
//
// The HTTP layer hands each request one (http::Request::context()); the layers below take this
// type by its own name, platform::context::Context.
//
// Thread-safety: a plain value.
#pragma once

#include <chrono>
#include <optional>

namespace boost::asio {
class io_context;
}

namespace orva::platform::context {

struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The event loop running on the caller's thread, on which an asynchronous call does its I/O
  // and answers; null for callers that block (every asynchronous call then refuses).
  boost::asio::io_context* event_loop = nullptr;

  // A context whose deadline is `timeout` from now.
  [[nodiscard]] static Context WithTimeout(std::chrono::steady_clock::duration timeout) {
    return Context{std::chrono::steady_clock::now() + timeout};
  }

  // This context, its deadline brought forward to `timeout` from now when that comes first.
  [[nodiscard]] Context Within(std::chrono::steady_clock::duration timeout) const {
    const auto limit = std::chrono::steady_clock::now() + timeout;
    return Context{deadline && *deadline < limit ? *deadline : limit, event_loop};
  }
};

}  // namespace orva::platform::context
