// ServeUntilSignal: the end of every server program's main: serve on the main listener until
// SIGINT or SIGTERM, then drain.
//
//   1. Marks `signals` as serving (from here a signal drains instead of ending the start) and
//      opens the listener; failing to listen is fatal (BackgroundServer).
//   2. Waits for SIGINT or SIGTERM, logs texts.received with the signal's name.
//   3. Stops accepting and lets requests in progress finish for at most `deadline`.
//   4. All finished: logs texts.stopped and returns, for the caller to close what the
//      handlers used (pools, background tasks, the operators' listener).
//      Some still running at the deadline: logs texts.forced with the error, runs `on_forced`
//      and ends the process at once with status 0. Their handlers keep threads that may still
//      use the objects main would destroy on return, so main does not return.
//
// Call from the main thread, once, after the object graph the router uses is built.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/http/router.h"
#include "internal/platform/http/server.h"
#include "internal/platform/process/shutdown_signals.h"

namespace orva::platform::http {

// Log lines of the drain; "{}" in `received` is the signal's name ("interrupt",
// "terminated"), in `forced` the error text.
struct DrainTexts {
  std::string received;
  std::string forced;
  std::string stopped;
};

void ServeUntilSignal(const process::ShutdownSignals& signals, std::string_view address,
                      const ServerOptions& options, const Router& router, std::string fatal_prefix,
                      const DrainTexts& texts, std::chrono::milliseconds deadline,
                      const std::function<void()>& on_forced = {});

}  // namespace orva::platform::http
