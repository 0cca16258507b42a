/*
 * Checks the defaults, the flag grammar and the usage text without touching the real environment
 * or file system. Look-ups are answered from a map and a set in each case, and the parser is given
 * fixed defaults, so results do not depend on the machine.
 */
#include "internal/dist/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace orva::dist {
namespace {

TEST(DefaultSettingsTest, EnvironmentThenCandidates) {
  struct Case {
    std::map<std::string, std::string> env;
    std::set<std::string> existing;
    Settings want;
  };
  const std::string root(kDeploymentWebRoot);
  // The fourth row takes /nope although it is not among the existing paths and the web root is: a
  // path from the environment is used without a test. The last row shows that variables set to an
  // empty text count as unset.
  const Case cases[] = {
      {{}, {}, {"8082", "./downloads"}},
      {{}, {root}, {"8082", root}},
      {{}, {root, root + "/downloads"}, {"8082", root + "/downloads"}},
      {{{"DIST_PORT", "9000"}, {"DIST_STORAGE_PATH", "/nope"}}, {root}, {"9000", "/nope"}},
      {{{"DIST_PORT", ""}, {"DIST_STORAGE_PATH", ""}}, {}, {"8082", "./downloads"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.port + " " + c.want.storage_dir);
    // Both lambdas refer to the current case, which is enough because they are called only before
    // DefaultSettings returns.
    Settings s = DefaultSettings(
        [&](const char* name) {
          auto it = c.env.find(name);
          return it == c.env.end() ? std::string() : it->second;
        },
        [&](const std::string& p) { return c.existing.count(p) > 0; });
    EXPECT_EQ(s.port, c.want.port);
    EXPECT_EQ(s.storage_dir, c.want.storage_dir);
  }
}

// The port and storage fields are compared only for kRun; the other rows leave them empty.
struct FlagCase {
  std::vector<std::string> args;
  CommandLine::Outcome outcome;
  const char* port;
  const char* storage;
  const char* first_line;  // of the message, for help and errors
};

TEST(ParseCommandLineTest, GrammarOfFlags) {
  using O = CommandLine::Outcome;
  // Some rows pin less obvious rules. "-port -storage-dir" makes the second flag the value of the
  // first. "-storage-dir=" sets an empty path over the default. A lone "-" is an operand and
  // therefore an error. After "-help" or "-version" the unknown "-bogus" is never reached, so no
  // error is raised.
  const FlagCase cases[] = {
      {{}, O::kRun, "8082", "./downloads", ""},
      {{"-port", "7000"}, O::kRun, "7000", "./downloads", ""},
      {{"--port=7001", "--storage-dir", "/srv/dist"}, O::kRun, "7001", "/srv/dist", ""},
      {{"-storage-dir=", "-port=:9000"}, O::kRun, ":9000", "", ""},
      {{"-port", "-storage-dir"}, O::kRun, "-storage-dir", "./downloads", ""},
      {{"-port", "1", "--"}, O::kRun, "1", "./downloads", ""},
      {{"serve", "-port", "1"}, O::kError, "", "", "unexpected argument: serve"},
      {{"-port", "1", "extra"}, O::kError, "", "", "unexpected argument: extra"},
      {{"-port", "1", "--", "-port", "2"}, O::kError, "", "", "unexpected argument: -port"},
      {{"-port", "1", "-", "-port", "2"}, O::kError, "", "", "unexpected argument: -"},
      {{"-h"}, O::kHelp, "", "", "Usage of dist:"},
      {{"--help"}, O::kHelp, "", "", "Usage of dist:"},
      {{"-port", "1", "-help", "-bogus"}, O::kHelp, "", "", "Usage of dist:"},
      {{"--version"}, O::kVersion, "", "", ""},
      {{"-version", "-bogus"}, O::kVersion, "", "", ""},
      {{"--version=1"}, O::kError, "", "", "flag provided but not defined: -version"},
      {{"-verbose"}, O::kError, "", "", "flag provided but not defined: -verbose"},
      {{"-port"}, O::kError, "", "", "flag needs an argument: -port"},
      {{"--storage-dir"}, O::kError, "", "", "flag needs an argument: -storage-dir"},
      {{"---port=1"}, O::kError, "", "", "bad flag syntax: ---port=1"},
      {{"-=x"}, O::kError, "", "", "bad flag syntax: -=x"},
  };
  const Settings defaults{"8082", "./downloads"};
  for (const FlagCase& c : cases) {
    std::string joined;
    // Only a label that tells which row failed.
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    CommandLine cl = ParseCommandLine("dist", c.args, defaults);
    EXPECT_EQ(cl.outcome, c.outcome);
    if (c.outcome == O::kRun) {
      EXPECT_EQ(cl.exit_status, 0);
      EXPECT_EQ(cl.settings.port, c.port);
      EXPECT_EQ(cl.settings.storage_dir, c.storage);
      // A run that goes ahead has no message to check.
      continue;
    }
    EXPECT_EQ(cl.exit_status, c.outcome == O::kError ? 2 : 0);
    if (c.outcome == O::kVersion) {
      EXPECT_EQ(cl.message, "");
      continue;
    }
    // An error has its own line first and help starts directly with the usage text, so this one
    // comparison covers both.
    EXPECT_EQ(cl.message.substr(0, cl.message.find('\n')), c.first_line);
    // Searched for rather than compared, because errors put a line before the usage text and help
    // adds the signal notes after it.
    EXPECT_NE(cl.message.find(UsageText("dist", defaults)), std::string::npos);
  }
}

TEST(UsageTextTest, ListsBothFlagsWithHelpAndDefaults) {
  // Compares the whole text, so spacing, flag order and the quotes around defaults are all fixed
  // here.
  EXPECT_EQ(UsageText("dist", {"8082", "./downloads"}),
            "Usage of dist:\n"
            "  -port string\n"
            "    \tPort to listen on (e.g. 8082) (default \"8082\")\n"
            "  -storage-dir string\n"
            "    \tPath to distribution storage directory containing manifest/release.json "
            "(default \"./downloads\")\n"
            "  -version\n"
            "    \tPrint the version and exit\n");
}

}  // namespace
}  // namespace orva::dist
