// The start the registry and the usage service share, up to their settings:
//
//   1. the command line: --help and --version answer and end the process, anything else is a
//      usage error (platform/process/command_line.h);
//   2. large buffers in mappings of their own, returned when freed (allocator.h), and every
//      descriptor the hard limit allows (descriptors.h; the connection cap keeps within it);
//   3. the shutdown signals, before any thread starts: until the server listens a signal ends
//      the start at once (an unreachable database must not make Ctrl-C wait); afterwards it
//      waits for the drain (shutdown_signals.h);
//   4. "[INFO] Starting <title>...", then the settings: one that cannot be read ends the process
//      with "[FATAL] Configuration load failed: <cause>".
//
// The database, its migrations and what each program builds over them stay with the program:
// the registry cannot start without its database, the usage service falls back to memory.
#pragma once

#include <string_view>
#include <utility>

#include "internal/config/config.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/process/shutdown_signals.h"

namespace orva::config {

class ServiceStart {
 public:
  // Steps 1 to 3 and the first line of step 4. `program` is the command's name, `title` the
  // service's in the log ("Orva Registry Service"), `help` the whole help text.
  ServiceStart(std::string_view program, std::string_view title, int argc, char** argv,
               std::string_view help);

  [[nodiscard]] const platform::process::ShutdownSignals& signals() const { return signals_; }

  // The settings of Load(), or the end of the process.
  [[nodiscard]] Config LoadSettings() const;

  // A further setting read after LoadSettings (whose .env merge may have supplied it), or the
  // end of the process.
  template <typename T>
  [[nodiscard]] T Setting(platform::errors::Result<T> setting) const {
    if (!setting.ok()) ExitOnSettingError(setting.error());
    return std::move(setting).value();
  }

 private:
  [[noreturn]] static void ExitOnSettingError(const platform::errors::Error& err);
  // Steps 1 and 2; true.
  static bool PrepareProcess(std::string_view program, int argc, char** argv,
                             std::string_view help);

  bool prepared_;  // before signals_: steps 1 and 2 run before any signal is taken over
  platform::process::ShutdownSignals signals_;
};

}  // namespace orva::config
