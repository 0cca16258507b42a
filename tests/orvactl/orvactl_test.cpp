// orvactl from the outside: canonical JSON over the RFC 8785 reference data, key generation,
// help texts and failures.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/process.h"

namespace orva::tests {
namespace {

namespace fs = std::filesystem;

// Runs orvactl with text on standard input and checks the exit status and output of its
// canonicalisation, key generation and help. A single helper starts a new process for every call,
// so no state passes from one run to the next. Expected canonical forms are read from reference
// files, and that test skips where they are absent.
struct CommandRun {
  int status;
  std::string output;
};

CommandRun Orvactl(std::vector<std::string> args, std::string input = {}) {
  Process p({.program = BuildPath("cmd/orvactl/orvactl"),
             .args = std::move(args),
             .stdin_text = std::move(input)});
  auto status = p.Wait();
  return {status.value_or(-1), p.Log()};
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(OrvactlJCSTest, ReproducesReferenceOutputs) {
  fs::path data = SourcePath("../shared/testdata/jcs");
  if (!fs::exists(data / "input")) GTEST_SKIP() << "RFC 8785 test data not present";
  int count = 0;
  for (const auto& entry : fs::directory_iterator(data / "input")) {
    SCOPED_TRACE(entry.path().filename().string());
    CommandRun r = Orvactl({"jcs"}, ReadFile(entry.path()));
    EXPECT_EQ(r.status, 0);
    // The comparison is byte for byte, so even an added final newline would fail.
    EXPECT_EQ(r.output, ReadFile(data / "output" / entry.path().filename()));
    ++count;
  }
  // Without this check an empty input directory would pass with nothing compared.
  EXPECT_GT(count, 0);
}

TEST(OrvactlJCSTest, InvalidInputFailsWithMessage) {
  // 1e400 lies beyond the largest double, about 1.8e308, and JCS numbers are doubles.
  CommandRun r = Orvactl({"jcs"}, "{\"a\":1e400}");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("invalid JCS number '1e400'"), std::string::npos) << r.output;
  r = Orvactl({"jcs"}, "{\"a\":");
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 can match just at the start, so a result of 0 means the output begins
  // with this text.
  EXPECT_EQ(r.output.rfind("JCS decode failed: ", 0), 0u) << r.output;
}

TEST(OrvactlKeygenTest, PrintsFreshSeedAndPublicKey) {
  CommandRun a = Orvactl({"keygen"});
  CommandRun b = Orvactl({"keygen"});
  ASSERT_EQ(a.status, 0);
  // regex_match must cover the whole output, so an extra line fails too.
  std::regex shape("seed=[0-9a-f]{64}\npublic_key=[0-9a-f]{64}\n");
  EXPECT_TRUE(std::regex_match(a.output, shape)) << a.output;
  EXPECT_NE(a.output, b.output);
}

TEST(OrvactlHelpTest, EveryLevelAnswersHelp) {
  CommandRun top = Orvactl({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.output.find("jcs"), std::string::npos);
  for (const char* cmd : {"jcs", "keygen"}) {
    CommandRun r = Orvactl({cmd, "--help"});
    EXPECT_EQ(r.status, 0) << cmd;
    EXPECT_EQ(r.output.rfind(std::string("usage: orvactl ") + cmd, 0), 0u) << r.output;
  }
  CommandRun unknown = Orvactl({"frobnicate"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.output.find("unknown command"), std::string::npos);
}

}  // namespace
}  // namespace orva::tests
