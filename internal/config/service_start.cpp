/*
 * Runs the common start of a service in a fixed order, from the command line to the first log
 * line, and turns a setting's error into the end of the process.
 */
#include "internal/config/service_start.h"

#include "internal/platform/log/log.h"
#include "internal/platform/process/allocator.h"
#include "internal/platform/process/command_line.h"
#include "internal/platform/process/descriptors.h"

namespace orva::config {

namespace log = platform::log;
namespace process = platform::process;

// Arguments come first, so a call for help ends before the process is tuned. The result exists
// only to let this run from a member initializer, ahead of signals_.
bool ServiceStart::PrepareProcess(std::string_view program, int argc, char** argv,
                                  std::string_view help) {
  process::ExitOnArguments(program, argc, argv, help);
  process::TuneAllocator();
  process::RaiseDescriptorLimit();
  return true;
}

ServiceStart::ServiceStart(std::string_view program, std::string_view title, int argc, char** argv,
                           std::string_view help)
    : prepared_(PrepareProcess(program, argc, argv, help)) {
  log::Printf("[INFO] Starting {}...", title);
}

Config ServiceStart::LoadSettings() const { return Setting(Load()); }

// Declared noreturn: Setting reads the value straight after this call, so Fatalf must not come
// back.
void ServiceStart::ExitOnSettingError(const platform::errors::Error& err) {
  log::Fatalf("[FATAL] Configuration load failed: {}", err.message());
}

}  // namespace orva::config
