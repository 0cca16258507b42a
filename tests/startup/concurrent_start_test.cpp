// Black-box test of start-up on a shared database: registries and usage services started at the
// same moment on one empty database all bring the schema up and serve, none falls back or stops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/pg/test_database.h"
#include "tests/support/process.h"

namespace orva::tests {
namespace {

namespace fs = std::filesystem;
namespace pg = platform::pg;

TEST(ConcurrentStartTest, TwoRegistriesAndTwoUsageServicesOnOneEmptyDatabaseAllStart) {
  if (!pg::TestDatabase::Available()) GTEST_SKIP() << "ORVA_TEST_PG_DSN not set";
  const fs::path dir = fs::temp_directory_path() / ("orva-startup-" + std::to_string(::getpid()) +
                                                    "-" + std::to_string(FreePort()));
  fs::create_directories(dir);
  fs::create_directory_symlink(SourcePath("migrations"), dir / "migrations");
  // A few rounds, each on a fresh database: the start-up race does not show every time.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto db = pg::TestDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.error().message();
    struct Started {
      std::unique_ptr<Process> process;
      int port;
      const char* ready_line;
    };
    std::vector<Started> started;
    std::set<int> ports;  // four different ones: the port checker may offer one twice
    for (int i = 0; i < 4; ++i) {
      const bool registry = i % 2 == 0;
      int port = FreePort();
      while (!ports.insert(port).second) port = FreePort();
      std::map<std::string, std::string> env = {
          {"DB_CONN_STRING", (*db)->dsn()},
          {"CURSOR_SECRET_KEY", std::string(32, 'c')},
      };
      if (registry) {
        env["SERVER_PORT"] = "127.0.0.1:" + std::to_string(port);
      } else {
        env["USAGE_SERVICE_PORT"] = std::to_string(port);
      }
      started.push_back(
          {std::make_unique<Process>(ProcessOptions{
               .program = BuildPath(registry ? "cmd/registry/registry" : "cmd/usage/usage"),
               .env = std::move(env),
               .cwd = dir}),
           port,
           registry ? "Server is listening on"
                    : "[INFO] PostgreSQL Usage Repository initialized successfully"});
    }
    for (auto& s : started) {
      EXPECT_TRUE(s.process->WaitForLog(s.ready_line)) << s.process->Log();
      EXPECT_TRUE(WaitForPort(s.port)) << s.process->Log();
      EXPECT_EQ(s.process->Log().find("[FATAL]"), std::string::npos) << s.process->Log();
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace orva::tests
