// BackgroundServer: a program's one HTTP server, serving on a thread of its own while the main
// thread waits for the shutdown signal.
//
// The constructor parses the listen address ("host:port"), opens the socket and starts serving.
// A failure to do any of these, or a serving error other than the normal end after Shutdown(),
// is fatal: the process logs "<fatal_prefix><error text>" and exits with status 1 at once. The
// Router must outlive the BackgroundServer. Shutdown() may be called once, from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/platform/errors/result.h"
#include "internal/platform/http/server.h"

namespace orva::platform::http {

class BackgroundServer {
 public:
  // `options.host` and `options.port` are replaced by those of `address`.
  BackgroundServer(std::string_view address, ServerOptions options, const Router& router,
                   std::string fatal_prefix);
  // Waits for the serving thread, which ends after Shutdown().
  ~BackgroundServer();
  BackgroundServer(const BackgroundServer&) = delete;
  BackgroundServer& operator=(const BackgroundServer&) = delete;

  // Graceful stop; see Server::Shutdown.
  [[nodiscard]] errors::Status Shutdown(std::chrono::milliseconds deadline);

 private:
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

}  // namespace orva::platform::http
