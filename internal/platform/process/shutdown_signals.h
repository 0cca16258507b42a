// ShutdownSignals: SIGINT and SIGTERM delivered to the program's main thread as a queue.
//
// Construct it first thing in main, before any thread exists: it blocks both signals in the
// calling thread, and every thread started afterwards inherits the mask, so a signal that
// arrives early waits for Wait() instead of killing the process or being lost. The signals stay
// blocked, so a second signal during a drain has no further effect.
#pragma once

#include <signal.h>

#include <string>

namespace orva::platform::process {

class ShutdownSignals {
 public:
  ShutdownSignals();

  // Blocks until SIGINT or SIGTERM arrives; returns its name: "interrupt" or "terminated".
  [[nodiscard]] std::string Wait() const;

 private:
  sigset_t set_;
};

}  // namespace orva::platform::process
