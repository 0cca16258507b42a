// The command line of every program, from the outside: --help and --version answer on standard
// output with status 0, anything else gets a usage line on standard error and status 2, and in
// no case does a server start.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace orva::tests {
namespace {

using namespace std::chrono_literals;

struct ArgsCase {
  const char* program;  // under cmd/
  std::vector<std::string> args;
  int status;
  const char* out;  // regular expression for all of standard output
  const char* err;  // regular expression for all of standard error
};

// "(<revision>)" is the git description of the source tree at configure time, when known.
#define VERSION_LINE(program) "^" program " " ORVA_EXPECTED_VERSION "( \\([^)]+\\))?\n$"

const ArgsCase kCases[] = {
    // registry and usage take no arguments but these.
    {"registry", {"--version"}, 0, VERSION_LINE("registry"), "^$"},
    {"registry", {"-version"}, 0, VERSION_LINE("registry"), "^$"},
    {"registry",
     {"--help"},
     0,
     "^usage: registry \\[--help\\] \\[--version\\]\n\n[\\s\\S]*SIGTERM",
     "^$"},
    {"registry", {"-h"}, 0, "^usage: registry ", "^$"},
    {"registry",
     {"--port=1"},
     2,
     "^$",
     "^registry: unknown argument \"--port=1\"\nusage: registry \\[--help\\] \\[--version\\]\n$"},
    {"registry", {"serve"}, 2, "^$", "^registry: unknown argument \"serve\"\nusage: registry "},
    {"usage", {"--version"}, 0, VERSION_LINE("usage"), "^$"},
    {"usage", {"--help"}, 0, "^usage: usage \\[--help\\] \\[--version\\]\n\n", "^$"},
    {"usage",
     {"-v"},
     2,
     "^$",
     "^usage: unknown argument \"-v\"\nusage: usage \\[--help\\] \\[--version\\]\n$"},
    // dist keeps its flags; operands are refused too.
    {"dist", {"--version"}, 0, VERSION_LINE("dist"), "^$"},
    {"dist", {"-port", "1", "-version"}, 0, VERSION_LINE("dist"), "^$"},
    {"dist",
     {"--help"},
     0,
     "^Usage of .*/dist:\n  -port string\n[\\s\\S]*  -version\n[\\s\\S]*SIGHUP",
     "^$"},
    {"dist", {"-h"}, 0, "^Usage of ", "^$"},
    {"dist",
     {"--verbose"},
     2,
     "^$",
     "^flag provided but not defined: -verbose\nUsage of .*/dist:\n"},
    {"dist", {"serve"}, 2, "^$", "^unexpected argument: serve\nUsage of "},
    {"dist", {"-port", "1", "--", "x"}, 2, "^$", "^unexpected argument: x\nUsage of "},
    // orvactl: commands, and --help / --version before any.
    {"orvactl", {"--version"}, 0, VERSION_LINE("orvactl"), "^$"},
    {"orvactl",
     {"--help"},
     0,
     "^usage: orvactl COMMAND \\[ARGS...\\]\n       orvactl --help \\| --version\n",
     "^$"},
    {"orvactl", {}, 2, "^$", "^usage: orvactl COMMAND "},
    {"orvactl", {"--bogus"}, 2, "^$", "^orvactl: unknown command \"--bogus\"\n\nusage: orvactl "},
    {"orvactl", {"keygen", "--bogus"}, 2, "^$", "^orvactl keygen: unexpected argument --bogus\n$"},
};

TEST(CommandLineTest, HelpVersionAndUsageErrors) {
  for (const ArgsCase& c : kCases) {
    std::string trace = c.program;
    for (const auto& a : c.args) trace += " " + a;
    SCOPED_TRACE(trace);
    const std::string program = c.program;
    // No environment: were a server to start, it would try its default port and database and
    // not exit by itself.
    Process p({.program = BuildPath("cmd/" + program + "/" + program),
               .args = c.args,
               .separate_stdout = true});
    EXPECT_EQ(p.Wait(10s), c.status) << p.Log();
    const std::string out = p.Stdout();
    const std::string err = p.Log();
    EXPECT_TRUE(std::regex_search(out, std::regex(c.out))) << "standard output:\n" << out;
    EXPECT_TRUE(std::regex_search(err, std::regex(c.err))) << "standard error:\n" << err;
  }
}

}  // namespace
}  // namespace orva::tests
