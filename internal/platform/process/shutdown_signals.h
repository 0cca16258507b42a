// ShutdownSignals: SIGINT and SIGTERM for a server's main thread, in two phases, and optionally
// SIGHUP as a request to reload.
//
// Construct it first thing in main, before any other thread exists: it blocks these signals in
// the calling thread (every thread started afterwards inherits the mask) and starts one watcher
// thread that receives them.
//
//   - Start-up, until Serving() is called: a signal ends the process at once, with the fatal log
//     line "[FATAL] Received shutdown signal (<name>) before serving started; exiting" and status
//     1. Nothing has been served yet, so there is nothing to drain, and a start that hangs (an
//     unreachable database, a slow migration) can be interrupted.
//   - Serving: signals queue up for Wait(), which the main thread calls to begin its drain. Later
//     signals (say a second Ctrl-C during the drain) have no further effect.
//
// With `hangup` set, SIGHUP is received too (and so no longer ends the process): while serving
// it runs the handler given to OnHangup, on the watcher thread, one call at a time; before
// serving ("[WARN] Received hangup signal before serving started; ignored"), or without a
// handler, it is only logged.
//
// The watcher thread lives as long as the process. Thread-safety: Serving() and Wait() may be
// called from any thread; one object per process.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace orva::platform::process {

class ShutdownSignals {
 public:
  explicit ShutdownSignals(bool hangup = false);
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Ends the start-up phase: from now on signals are handed to Wait().
  void Serving() const;

  // The handler for SIGHUP while serving (only with `hangup`). It runs on the watcher thread,
  // which receives no other signal meanwhile; it must not call Wait().
  void OnHangup(std::function<void()> handler) const;

  // Blocks until SIGINT or SIGTERM arrives while serving (or arrived since Serving()); returns
  // its name: "interrupt" or "terminated".
  [[nodiscard]] std::string Wait() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orva::platform::process
