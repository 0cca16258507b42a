// The command line of a server program whose settings all come from the environment: it
// takes no arguments besides --help and --version.
//
//   -h, -help, --help    the program's help text on standard output, status 0
//   -version, --version  "<program> <version> (<revision>)" on standard output, status 0
//   anything else        "<program>: unknown argument "<arg>"" and the usage line on standard
//                        error, status 2
//
// The first argument decides; the process never starts serving when there is one. Pure apart
// from ExitOnArguments, which writes and ends the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orva::platform::process {

struct ArgumentsOutcome {
  bool exit = false;    // false: no arguments, go on and serve
  int exit_status = 0;  // 0 for help and version, 2 for an unknown argument
  std::string out;      // for standard output
  std::string err;      // for standard error
};

// "usage: <program> [--help] [--version]\n".
[[nodiscard]] std::string UsageLine(std::string_view program);

// `help` is the whole help text (it should begin with UsageLine).
[[nodiscard]] ArgumentsOutcome CheckArguments(std::string_view program,
                                              const std::vector<std::string>& args,
                                              std::string_view help);

// CheckArguments on argv; when it says to exit, writes its texts and ends the process with its
// status. Returns when there are no arguments.
void ExitOnArguments(std::string_view program, int argc, char** argv, std::string_view help);

}  // namespace orva::platform::process
