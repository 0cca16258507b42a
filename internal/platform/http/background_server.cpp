/*
 * Binds the listening socket on the constructing thread, then hands the accept-and-serve loop to a
 * second thread that the destructor joins.
 */
#include "internal/platform/http/background_server.h"

#include "internal/platform/log/log.h"

namespace orva::platform::http {

BackgroundServer::BackgroundServer(std::string_view address, ServerOptions options,
                                   const Router& router, std::string fatal_prefix) {
  auto host_port = ParseListenAddress(address);
  if (!host_port.ok()) log::Fatal(fatal_prefix + host_port.error().message());
  options.host = host_port->first;
  options.port = host_port->second;
  server_ = std::make_unique<Server>(options, router);
  if (auto listening = server_->Listen(); !listening.ok()) {
    log::Fatal(fatal_prefix + listening.error().message());
  }
  // The thread captures the Server pointer rather than this. The prefix is moved into it, so this
  // must stay after the other uses of fatal_prefix.
  serving_ = std::thread([server = server_.get(), prefix = std::move(fatal_prefix)] {
    auto served = server->Serve();
    if (!served.ok() && !errors::Is(served.error(), ErrServerClosed)) {
      log::Fatal(prefix + served.error().message());
    }
  });
}

BackgroundServer::~BackgroundServer() {
  // Blocks until Serve() returns. Joining in the destructor body keeps server_ alive for as long
  // as the thread uses it.
  if (serving_.joinable()) serving_.join();
}

errors::Status BackgroundServer::Shutdown(std::chrono::milliseconds deadline) {
  return server_->Shutdown(deadline);
}

}  // namespace orva::platform::http
