/*
 * Decides what a server program does with its command line. CheckArguments turns the arguments
 * into a value holding texts and an exit status, without side effects, and ExitOnArguments carries
 * that value out on the real streams and process.
 */
#include "internal/platform/process/command_line.h"

#include <cstdio>
#include <cstdlib>

#include "internal/platform/buildinfo/build_info.h"

namespace orva::platform::process {

std::string UsageLine(std::string_view program) {
  return "usage: " + std::string(program) + " [--help] [--version]\n";
}

ArgumentsOutcome CheckArguments(std::string_view program, const std::vector<std::string>& args,
                                std::string_view help) {
  if (args.empty()) return {};
  // Later arguments are not looked at, so "--help --bogus" still exits with status 0.
  const std::string& arg = args.front();
  if (arg == "-h" || arg == "-help" || arg == "--help") {
    return {.exit = true, .exit_status = 0, .out = std::string(help)};
  }
  if (arg == "-version" || arg == "--version") {
    return {.exit = true, .exit_status = 0, .out = buildinfo::VersionLine(program) + "\n"};
  }
  return {
      .exit = true,
      .exit_status = 2,
      .err = std::string(program) + ": unknown argument \"" + arg + "\"\n" + UsageLine(program)};
}

void ExitOnArguments(std::string_view program, int argc, char** argv, std::string_view help) {
  // The program name is skipped only if present; with argc 0 the range is empty instead of
  // starting past its end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ArgumentsOutcome outcome = CheckArguments(program, args, help);
  if (!outcome.exit) return;
  // At most one of the two texts is non-empty, so both can be written unconditionally.
  std::fputs(outcome.out.c_str(), stdout);
  std::fputs(outcome.err.c_str(), stderr);
  std::fflush(stdout);
  std::exit(outcome.exit_status);
}

}  // namespace orva::platform::process
