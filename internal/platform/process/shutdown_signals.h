// ShutdownSignals: SIGINT and SIGTERM for a server's main thread, in two phases.
//
// Construct it first thing in main, before any other thread exists: it blocks both signals in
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
// The watcher thread lives as long as the process. Thread-safety: Serving() and Wait() may be
// called from any thread; one object per process.
#pragma once

#include <memory>
#include <string>

namespace orva::platform::process {

class ShutdownSignals {
 public:
  ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Ends the start-up phase: from now on signals are handed to Wait().
  void Serving() const;

  // Blocks until SIGINT or SIGTERM arrives while serving (or arrived since Serving()); returns
  // its name: "interrupt" or "terminated".
  [[nodiscard]] std::string Wait() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orva::platform::process
