// RegistryProcess: the real `registry` program started against a fresh PostgreSQL database,
// from a working directory of its own that holds only a link to the migration scripts (so no
// developer .env is read).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "internal/platform/pg/test_database.h"
#include "tests/support/process.h"

namespace orva::tests {

inline const std::string kCursorSecret(32, 'c');

class RegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!platform::pg::TestDatabase::Available()) GTEST_SKIP() << "ORVA_TEST_PG_DSN not set";
    auto db = platform::pg::TestDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
    workdir_ = std::filesystem::temp_directory_path() /
               ("orva-registry-" + std::to_string(::getpid()) + "-" + std::to_string(FreePort()));
    std::filesystem::create_directories(workdir_);
    std::filesystem::create_directory_symlink(SourcePath("migrations"), workdir_ / "migrations");
  }
  void TearDown() override {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(workdir_, ec);
  }

  // The settings a working registry needs; tests change them before Start().
  // DB_EVENT_LOOP_QUERIES of the test run reaches the registry, so the same tests can cover
  // either way certificate queries and revocations reach the database.
  std::map<std::string, std::string> BaseEnv() {
    port_ = FreePort();
    std::map<std::string, std::string> env = {
        {"DB_CONN_STRING", db_->dsn()},
        {"CURSOR_SECRET_KEY", kCursorSecret},
        {"SERVER_PORT", "127.0.0.1:" + std::to_string(port_)}};
    if (const char* v = std::getenv("DB_EVENT_LOOP_QUERIES")) env["DB_EVENT_LOOP_QUERIES"] = v;
    return env;
  }

  // Starts the registry; with `wait_ready` waits until it accepts connections.
  Process& Start(std::map<std::string, std::string> env, bool wait_ready = true) {
    process_ = std::make_unique<Process>(ProcessOptions{
        .program = BuildPath("cmd/registry/registry"), .env = std::move(env), .cwd = workdir_});
    if (wait_ready) {
      EXPECT_TRUE(process_->WaitForLog("Server is listening on")) << process_->Log();
      EXPECT_TRUE(WaitForPort(port_)) << process_->Log();
    }
    return *process_;
  }
  Process& Start() { return Start(BaseEnv()); }

  std::unique_ptr<platform::pg::TestDatabase> db_;
  std::filesystem::path workdir_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

}  // namespace orva::tests
