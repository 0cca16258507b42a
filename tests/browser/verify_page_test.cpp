// The file check page at /verify in a real browser: starts the real registry against the test
// PostgreSQL, prepares the five containers of verify_cases.h, and runs verify_page_test.js (the
// Debian chromium driven by puppeteer-core) over them, at desktop and at phone width. The
// screenshots land in <build>/browser-artefacts/.
//
// Skipped when the browser or the pinned puppeteer-core (npm ci in tests/browser, done by
// scripts/install-deps.sh) is missing.

#include <csignal>
#include <filesystem>

#include "internal/platform/json/writer.h"
#include "tests/registry/verify_cases.h"

namespace orva::tests {
namespace {

namespace fs = std::filesystem;
using platform::json::Quote;

using VerifyPageTest = VerifyCasesTest;

TEST_F(VerifyPageTest, ShowsEachVerdictWithItsReasons) {
  const fs::path script = SourcePath("tests/browser/verify_page_test.js");
  if (!fs::exists("/usr/bin/chromium") ||
      !fs::exists(SourcePath("tests/browser/node_modules/puppeteer-core"))) {
    GTEST_SKIP() << "chromium or tests/browser/node_modules missing (scripts/install-deps.sh)";
  }
  std::string list = "[";
  for (const VerifyCase& c : PrepareCases()) {
    if (list.size() > 1) list += ",";
    list += "{\"name\":" + Quote(c.trust_state) + ",\"file\":" + Quote(c.file.string()) +
            ",\"asset_name\":" + Quote(c.name) + ",\"certificate_id\":" + Quote(c.certificate_id) +
            ",\"trust_state\":" + Quote(c.trust_state) +
            ",\"failing_code\":" + Quote(c.failing_code) +
            ",\"failing_message\":" + Quote(c.failing_message, false) + "}";
  }
  list += "]";
  const fs::path cases_file = workdir_ / "cases.json";
  WriteFile(cases_file, list);

  Process node({.program = "/usr/bin/env",
                .args = {"node", script.string(), "http://127.0.0.1:" + std::to_string(port_),
                         cases_file.string(), BuildPath("browser-artefacts")},
                .env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", workdir_.string()}},
                .cwd = workdir_});
  // The script stops itself (and its browser) after 180 s; SIGTERM lets puppeteer close the
  // browser should it not.
  auto status = node.Wait(std::chrono::seconds(240));
  if (!status) {
    node.Signal(SIGTERM);
    status = node.Wait(std::chrono::seconds(10));
  }
  EXPECT_EQ(status.value_or(-1), 0) << node.Log();
}

}  // namespace
}  // namespace orva::tests
