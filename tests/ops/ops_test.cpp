// The operators' listener of all three programs, from the outside: METRICS_ADDR opens it,
// /metrics passes the Prometheus project's own parser and linter (promtool check metrics) and
// counts what the public listener answered, /healthz and /readyz tell alive from ready.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/registry/registry_fixture.h"
#include "tests/support/process.h"
#include "tests/support/raw_http.h"

namespace orva::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tries two fixed paths in order and returns the first one this process may execute, so a copy
// elsewhere on PATH goes unnoticed. The empty result makes PromtoolComplaints report a failure,
// not a skipped check.
std::string FindPromtool() {
  for (const char* p : {"/usr/bin/promtool", "/usr/local/bin/promtool"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// Runs `promtool check metrics` on the exposition; "" when it passes, else its complaints.
std::string PromtoolComplaints(const std::string& exposition) {
  const std::string promtool = FindPromtool();
  if (promtool.empty()) return "promtool is not installed (scripts/install-deps.sh installs it)";
  Process check({.program = promtool, .args = {"check", "metrics"}, .stdin_text = exposition});
  const auto status = check.Wait(30s);
  // An empty optional does not compare equal to 0, so a run that gives no exit status ends up in
  // the message below as "exit none".
  if (status == 0) return "";
  return "exit " + (status ? std::to_string(*status) : std::string("none")) + ": " + check.Log();
}

// Returns the body whatever the status. Without an answer it returns a marker text and leaves
// *status as it was, so a variable reused over several calls then still holds the earlier value.
std::string Get(int port, const std::string& target, int* status = nullptr) {
  auto r = Request(port, "GET", target);
  if (!r) return "<no answer>";
  if (status != nullptr) *status = r->status;
  return r->body;
}

// The value of one sample line ("name{labels} value"), or -1 when there is no such line.
double Sample(const std::string& exposition, const std::string& series) {
  // The trailing space ends the match at the full series name, so "orva_ratelimit_buckets" does
  // not match a longer name that starts the same way. Labels must be given in the order in which
  // the exposition prints them.
  const std::string prefix = series + " ";
  size_t at = 0;
  while ((at = exposition.find(prefix, at)) != std::string::npos) {
    // The match must begin a line. In "# TYPE orva_usage_memory_fallback gauge" the name is also
    // followed by a space, but the character before it is a space, so the search goes on.
    if (at == 0 || exposition[at - 1] == '\n') {
      // stod stops at the first character that cannot belong to the number, so the newline and the
      // lines after it do no harm.
      return std::stod(exposition.substr(at + prefix.size()));
    }
    at += prefix.size();
  }
  return -1;
}

// The orva_build_info series a program's /metrics must hold: its labels are the words of the
// program's own --version line ("<program> <version> (<revision>)"), and the version is the
// project's.
std::string BuildInfoSeries(const std::string& program) {
  Process p({.program = BuildPath("cmd/" + program + "/" + program),
             .args = {"--version"},
             .separate_stdout = true});
  // The failure texts in angle brackets match no series, so Sample returns -1 for them and the
  // caller's comparison with 1 fails.
  if (p.Wait() != 0) return "<--version failed: " + p.Log() + ">";
  std::smatch m;
  const std::string line = p.Stdout();
  if (!std::regex_match(line, m, std::regex(program + R"( (\S+)(?: \((.+)\))?\n)"))) {
    return "<unexpected --version line: " + line + ">";
  }
  // An ASSERT macro needs a function that returns void, so a wrong version is recorded here and
  // the series is still built. Without a revision in the line, m[2] is empty and the label becomes
  // revision="".
  EXPECT_EQ(m[1].str(), ORVA_EXPECTED_VERSION);
  return "orva_build_info{program=\"" + program + "\",version=\"" + m[1].str() + "\",revision=\"" +
         m[2].str() + "\"}";
}

class RegistryOpsTest : public RegistryTest {};

// The requests go to the public port first and the metrics are scraped once afterwards, so the
// exact counts below depend on the number of calls made here. Another call to one of these routes
// changes the expected value.
TEST_F(RegistryOpsTest, MetricsParseAndCountWhatThePublicListenerAnswered) {
  auto env = BaseEnv();
  const int ops_port = FreePort();
  env["METRICS_ADDR"] = ":" + std::to_string(ops_port);
  Process& registry = Start(env);
  ASSERT_TRUE(
      registry.WaitForLog("metrics listening on http://127.0.0.1:" + std::to_string(ops_port)))
      << registry.Log();
  ASSERT_TRUE(WaitForPort(ops_port)) << registry.Log();

  int status = 0;
  Get(port_, "/v1/info", &status);
  ASSERT_EQ(status, 200);
  Get(port_, "/v1/info");
  // Sixty-four 'a's form a well-formed id that has no certificate, which gives 404, while "nope"
  // below fails as a parameter and gives 400.
  Get(port_, "/v1/certificates/" + std::string(64, 'a'), &status);
  EXPECT_EQ(status, 404);
  Get(port_, "/v1/verify?cert_id=nope", &status);
  EXPECT_EQ(status, 400);
  auto refused = Request(port_, "DELETE", "/v1/info");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 405);
  // The public listener's answers are unchanged: /metrics there is the landing page.
  EXPECT_EQ(Get(port_, "/metrics").find("orva_http_requests_total"), std::string::npos);

  EXPECT_EQ(Get(ops_port, "/healthz", &status), "ok\n");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Get(ops_port, "/readyz", &status), "ok\n");
  EXPECT_EQ(status, 200);

  auto scrape = Request(ops_port, "GET", "/metrics");
  ASSERT_TRUE(scrape);
  ASSERT_EQ(scrape->status, 200);
  EXPECT_EQ(scrape->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& m = scrape->body;
  EXPECT_EQ(PromtoolComplaints(m), "") << m;

  EXPECT_EQ(Sample(m, R"(orva_http_requests_total{route="/v1/info",method="GET",code="200"})"), 2)
      << m;
  // The route label holds the template, not the requested path, so lookups of different ids add to
  // one series.
  EXPECT_EQ(Sample(m,
                   "orva_http_requests_total{route=\"/v1/certificates/{certificate_id}\","
                   "method=\"GET\",code=\"404\"}"),
            1);
  EXPECT_EQ(Sample(m, R"(orva_http_requests_total{route="/v1/verify",method="GET",code="400"})"),
            1);
  // The refused DELETE is counted as "unmatched" and not under /v1/info, which is why the duration
  // count for that route stays at 2.
  EXPECT_EQ(Sample(m, R"(orva_http_requests_total{route="unmatched",method="DELETE",code="405"})"),
            1);
  EXPECT_EQ(Sample(m, R"(orva_http_request_duration_seconds_count{route="/v1/info"})"), 2);
  EXPECT_GT(Sample(m, R"(orva_http_response_bytes_total{route="/v1/info"})"), 0);
  // The migrations and the 404 query used the pool.
  EXPECT_GE(Sample(m, "orva_db_pool_connections_opened_total"), 1);
  // Sample gives -1 for a missing series, so the comparisons with 0 here and in the next line also
  // prove that the series exist.
  EXPECT_GE(Sample(m, "orva_db_pool_open_connections"), 0);
  EXPECT_EQ(Sample(m, "orva_db_pool_waits_total"), 0);
  EXPECT_GE(Sample(m, "orva_ratelimit_buckets"), 1);  // the /v1/verify client's bucket
  EXPECT_EQ(Sample(m, BuildInfoSeries("registry")), 1) << m;
}

TEST_F(RegistryOpsTest, NoListenerUnlessAsked) {
  Process& registry = Start();
  // A request is made before the log is read, so the missing line is looked for in a registry that
  // is already past its start.
  Get(port_, "/v1/info");
  EXPECT_EQ(registry.Log().find("metrics listening"), std::string::npos) << registry.Log();
}

// A usage service whose database is unreachable runs on its in-memory store: alive, not ready.
TEST(UsageOpsTest, InMemoryFallbackIsAliveButNotReady) {
  const int port = FreePort();
  const int ops_port = FreePort();
  // The process id in the name keeps test runs at the same time apart.
  const fs::path dir = fs::temp_directory_path() / ("ops_usage_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::copy(SourcePath("migrations"), dir / "migrations",
           fs::copy_options::recursive | fs::copy_options::skip_existing);
  {
    // The inner block destroys the process object before its working directory is removed. Nothing
    // normally listens on port 1, so the connection fails, and connect_timeout=2 bounds the wait.
    Process usage(
        {.program = BuildPath("cmd/usage/usage"),
         .env = {{"CURSOR_SECRET_KEY", std::string(32, 'k')},
                 {"USAGE_SERVICE_PORT", std::to_string(port)},
                 {"METRICS_ADDR", "127.0.0.1:" + std::to_string(ops_port)},
                 {"DB_CONN_STRING", "host=127.0.0.1 port=1 connect_timeout=2 sslmode=disable"}},
         .cwd = dir});
    ASSERT_TRUE(WaitForPort(port)) << usage.Log();
    ASSERT_TRUE(WaitForPort(ops_port)) << usage.Log();
    // The signature "00" is far too short to be valid. The request still gets 200, while its one
    // record counts as failed: failed 1, processed 0.
    auto sync = Request(port, "POST", "/v1/usage/sync", {{"Content-Type", "application/json"}},
                        R"({"records":[{"asset_id":"a","usage_count":1,"signature":"00"}]})");
    ASSERT_TRUE(sync);
    ASSERT_EQ(sync->status, 200) << sync->body;

    int status = 0;
    EXPECT_EQ(Get(ops_port, "/healthz", &status), "ok\n");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Get(ops_port, "/readyz", &status),
              "not ready: usage totals are kept in memory (no database)\n");
    EXPECT_EQ(status, 503);
    const std::string m = Get(ops_port, "/metrics");
    EXPECT_EQ(PromtoolComplaints(m), "") << m;
    EXPECT_EQ(Sample(m, "orva_usage_memory_fallback"), 1) << m;
    EXPECT_EQ(Sample(m, BuildInfoSeries("usage")), 1) << m;
    EXPECT_EQ(Sample(m, "orva_usage_records_failed_total"), 1) << m;
    EXPECT_EQ(Sample(m, "orva_usage_records_processed_total"), 0) << m;
    EXPECT_EQ(
        Sample(m, R"(orva_http_requests_total{route="/v1/usage/sync",method="POST",code="200"})"),
        1)
        << m;
  }
  fs::remove_all(dir);
}

TEST(DistOpsTest, MetricsAndHealth) {
  const int port = FreePort();
  const int ops_port = FreePort();
  Process dist(
      {.program = BuildPath("cmd/dist/dist"),
       .args = {"-port", std::to_string(port), "-storage-dir", SourcePath("cmd/dist/storage")},
       .env = {{"METRICS_ADDR", std::to_string(ops_port)}},
       .cwd = SourcePath("")});
  ASSERT_TRUE(WaitForPort(port)) << dist.Log();
  ASSERT_TRUE(WaitForPort(ops_port)) << dist.Log();
  int status = 0;
  Get(port, "/api/latest", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Get(ops_port, "/readyz", &status), "ok\n");
  EXPECT_EQ(status, 200);
  const std::string m = Get(ops_port, "/metrics");
  EXPECT_EQ(PromtoolComplaints(m), "") << m;
  EXPECT_EQ(Sample(m, R"(orva_http_requests_total{route="/api/latest",method="GET",code="200"})"),
            1)
      << m;
  EXPECT_EQ(Sample(m, BuildInfoSeries("dist")), 1) << m;
}

}  // namespace
}  // namespace orva::tests
