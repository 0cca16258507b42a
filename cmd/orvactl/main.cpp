// orvactl: the command-line tool of Orva's creators and operators.

#include <iostream>
#include <string>
#include <vector>

#include "cmd/orvactl/command.h"
#include "internal/platform/buildinfo/build_info.h"

namespace {

using orva::cmd::orvactl::Commands;

void PrintUsage(std::ostream& out) {
  out << "usage: orvactl COMMAND [ARGS...]\n       orvactl --help | --version\n\ncommands:\n";
  for (const auto& c : Commands()) {
    // Pads names to a common column: "jcs" gets 13 spaces, "attach-container" (16 letters) gets 1
    // and sticks out by one column. The cap at 15 keeps the unsigned subtraction from wrapping on
    // long names.
    out << "  " << c.name << std::string(16 - std::min<size_t>(c.name.size(), 15), ' ') << c.summary
        << "\n";
  }
  out << "\nRun \"orvactl COMMAND --help\" for a command's usage.\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Missing arguments are a usage error: standard error and status 2, whereas requested help goes
  // to standard output with status 0.
  if (args.empty()) {
    PrintUsage(std::cerr);
    return 2;
  }
  if (args[0] == "-h" || args[0] == "--help" || args[0] == "-help" || args[0] == "help") {
    PrintUsage(std::cout);
    return 0;
  }
  if (args[0] == "--version" || args[0] == "-version") {
    std::cout << orva::platform::buildinfo::VersionLine("orvactl") << "\n";
    return 0;
  }
  for (const auto& c : Commands()) {
    if (c.name != args[0]) continue;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    // Help is checked before run, so asking for it has no side effects.
    if (orva::cmd::orvactl::WantsHelp(rest)) {
      std::cout << c.usage;
      return 0;
    }
    return c.run(rest);
  }
  std::cerr << "orvactl: unknown command \"" << args[0] << "\"\n\n";
  PrintUsage(std::cerr);
  return 2;
}
