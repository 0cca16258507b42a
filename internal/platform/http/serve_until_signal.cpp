/*
 * Runs a BackgroundServer while the calling thread blocks waiting for a signal, then shuts it down
 * within the deadline: a complete drain returns to the caller, an incomplete one ends the process
 * here.
 */
#include "internal/platform/http/serve_until_signal.h"

#include <fmt/format.h>

#include <cstdlib>

#include "internal/platform/http/background_server.h"
#include "internal/platform/log/log.h"

namespace orva::platform::http {

void ServeUntilSignal(const process::ShutdownSignals& signals, std::string_view address,
                      const ServerOptions& options, const Router& router, std::string fatal_prefix,
                      const DrainTexts& texts, std::chrono::milliseconds deadline,
                      const std::function<void()>& on_forced) {
  // From here a signal drains: the server accepts as soon as it is built.
  signals.Serving();
  BackgroundServer server(address, options, router, std::move(fatal_prefix));

  const std::string signal_name = signals.Wait();
  log::Print(fmt::format(fmt::runtime(texts.received), signal_name));

  auto stopped = server.Shutdown(deadline);
  if (!stopped.ok()) {
    log::Print(fmt::format(fmt::runtime(texts.forced), stopped.error().message()));
    if (on_forced) on_forced();
    // Must come after on_forced, whose log lines it also writes out, and before _Exit, which runs
    // no destructors or exit handlers.
    log::Flush();
    std::_Exit(0);
  }
  log::Print(texts.stopped);
}

}  // namespace orva::platform::http
