// The usage program from the outside, against a real PostgreSQL (a fresh database per test) and
// on its in-memory fallback: start-up and its log lines, signed batches and totals, privacy
// stripping, counts under concurrent batches, failures of the database after start, graceful
// shutdown and fatal start-up failures.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "internal/handler/landing/landing_page.h"
#include "internal/platform/pg/pool.h"
#include "internal/platform/pg/silent_listener.h"
#include "internal/platform/pg/test_database.h"
#include "tests/support/process.h"
#include "tests/support/raw_http.h"

namespace orva::tests {
namespace {

namespace fs = std::filesystem;
namespace pg = platform::pg;
using namespace std::chrono_literals;

// Key 1 of RFC 8032, section 7.1.
constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public half of the seed above. Env hands it to the service, which therefore accepts what
// SignWithOrvactl signs.
constexpr const char* kPublicHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// A record signed outside this code base: the OpenSSL 3.0 command line signed its canonical
// form with the key above,
//   printf '%s' '{"asset_id":"rfc8032-asset
//   <&>","period_end":"2024-05-01T23:59:59.000000000Z","period_start":"2024-05-01T00:00:00.000000000Z","publisher_opt_in_proof":"proof-1","usage_count":42}'
//   > msg openssl pkeyutl -sign -rawin -inkey rfc8032-key1.pem -in msg | xxd -p -c 200
// Here the periods are sent in other offsets; the canonical form writes them in UTC.
constexpr const char* kIndependentRecord =
    R"({"asset_id":"rfc8032-asset <&>","usage_count":42,)"
    R"("period_start":"2024-05-01T02:00:00+02:00","period_end":"2024-05-01T18:59:59-05:00",)"
    R"("publisher_opt_in_proof":"proof-1","signature":)"
    R"("d4a3f238452ffef8e82a60834a1e7f7509aa6cd714b5ee2d5f135941105990a8)"
    R"(d7b4202eafc2b22a176864cd3347e6530aed2793324472850144973c09f5f603"})";

// The service gives this one text for a wrong signature, a missing signature and a missing
// verification key alike.
constexpr const char* kInvalid = "invalid usage record: failed JCS or schema validation";

// Signs records with `orvactl usage-sign` and the RFC 8032 key; returns the batch body.
std::string SignWithOrvactl(const std::string& records) {
  // The static initializer writes the file once per test process; the pid in the name keeps test
  // processes running in parallel apart. The temporary stream closes at the end of its statement,
  // so the seed is on disk before orvactl starts.
  static const fs::path key_file = [] {
    fs::path p = fs::temp_directory_path() / ("usage_test_seed_" + std::to_string(::getpid()));
    std::ofstream(p) << kSeedHex << "\n";
    return p;
  }();
  Process p({.program = BuildPath("cmd/orvactl/orvactl"),
             .args = {"usage-sign", "--key-file", key_file.string()},
             .stdin_text = records});
  EXPECT_EQ(p.Wait(), 0) << p.Log();
  // Log() holds standard output and standard error together here, so the result is a usable body
  // only while orvactl prints nothing but the batch. It ends with a newline, which callers that
  // cut the batch open must count.
  return p.Log();
}

// One record of `count` uses of `asset` per element, signed.
std::string SignedBatch(const std::string& asset, const std::vector<int>& counts,
                        const std::string& proof = "") {
  // Builds a bare JSON array, which orvactl wraps into {"records":[...]}. The asset and proof go
  // in unescaped, so they must not contain quotes or backslashes. Counts {2, 3} make two records
  // of the same asset and period.
  std::string records = "[";
  for (size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) records += ",";
    records += "{\"asset_id\":\"" + asset + "\",\"usage_count\":" + std::to_string(counts[i]) +
               ",\"period_start\":\"2024-05-01T00:00:00Z\",\"period_end\":\"2024-05-02T00:00:00Z\"";
    if (!proof.empty()) records += ",\"publisher_opt_in_proof\":\"" + proof + "\"";
    records += "}";
  }
  return SignWithOrvactl(records + "]");
}

// Selects the DSN that Env hands out: a real test database, or an address that fails and makes the
// service fall back to memory.
enum class Store { kPostgres, kMemory };

// Holds one service process with its port, working directory and, when asked for, database. A
// second Start within a test replaces the process but keeps the other three, so the new process
// meets the data the old one left in PostgreSQL.
class UsageTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The service has to be gone before its working directory is deleted. db_ is destroyed later,
    // with the fixture, when the service no longer holds connections to it.
    usage_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A working directory holding the migrations, as an installation has it.
  fs::path WorkDir() {
    // Created on first use and then shared by every start in the test; the pid and a port number
    // make the name distinct.
    if (dir_.empty()) {
      dir_ = fs::temp_directory_path() /
             ("usage_bb_" + std::to_string(::getpid()) + "_" + std::to_string(FreePort()));
      fs::create_directories(dir_);
      // Without the recursive option this copies the files directly inside migrations, not the
      // contents of subdirectories.
      fs::copy(SourcePath("migrations"), dir_ / "migrations");
    }
    return dir_;
  }

  // Returns a fresh map on each call, so a test can change or erase entries before starting the
  // service. The default DSN names port 1, where the connection is expected to fail; kPostgres
  // replaces it.
  std::map<std::string, std::string> Env(Store store) {
    std::map<std::string, std::string> env = {
        {"CURSOR_SECRET_KEY", "0123456789abcdef0123456789abcdef"},
        {"USAGE_SERVICE_PORT", std::to_string(port_)},
        {"USAGE_VERIFY_PUBLIC_KEY_HEX", kPublicHex},
        {"DB_CONN_STRING", "host=127.0.0.1 port=1 connect_timeout=2 sslmode=disable"},
    };
    if (store == Store::kPostgres) {
      // The database is created once per test, so a restart with the same store sees the earlier
      // totals.
      if (!db_) {
        auto db = pg::TestDatabase::Create();
        EXPECT_TRUE(db.ok()) << db.error().message();
        // A failed creation has been reported by the expectation above; db_ stays empty and the
        // unreachable DSN remains in the map.
        if (db.ok()) db_ = std::move(db).value();
      }
      if (db_) env["DB_CONN_STRING"] = db_->dsn();
    }
    return env;
  }

  // Starts the program; true once it accepts connections.
  bool Start(std::map<std::string, std::string> env, fs::path cwd = {}) {
    // The new process starts before the assignment destroys the old one, and both would use port_.
    // A test that restarts the service must therefore call Stop first.
    usage_ = std::make_unique<Process>(ProcessOptions{.program = BuildPath("cmd/usage/usage"),
                                                      .env = std::move(env),
                                                      .cwd = cwd.empty() ? WorkDir() : cwd});
    return WaitForPort(port_);
  }
  void Start(Store store) {
    if (store == Store::kPostgres && !pg::TestDatabase::Available()) {
      GTEST_SKIP() << "ORVA_TEST_PG_DSN not set";
    }
    ASSERT_TRUE(Start(Env(store))) << usage_->Log();
    // The port opens with either store, so only the log tells which one is in use. Without this
    // check a PostgreSQL test could pass on the memory fallback.
    const char* line = store == Store::kPostgres
                           ? "[INFO] PostgreSQL Usage Repository initialized successfully"
                           : "[WARN] PostgreSQL database unavailable: failed to ping database: ";
    ASSERT_NE(usage_->Log().find(line), std::string::npos) << usage_->Log();
  }
  int Stop() {
    usage_->Signal(SIGTERM);
    // On a time-out the result is -1, which no exit status equals, so a comparison with 0 fails.
    return usage_->Wait().value_or(-1);
  }

  RawResponse Sync(const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto r = Request(port_, "POST", "/v1/usage/sync", headers, body);
    EXPECT_TRUE(r.has_value());
    // When no answer came, an empty response with status 0 is returned, so the caller's own checks
    // fail instead of dereferencing an empty optional.
    return r.value_or(RawResponse{});
  }
  RawResponse Stats(const std::string& asset,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto r = Request(port_, "GET", "/v1/usage/stats/" + asset, headers);
    EXPECT_TRUE(r.has_value());
    return r.value_or(RawResponse{});
  }
  // Reads the total from the stats answer. -1 stands for a status other than 200 or a body without
  // the field, so an unknown asset differs from a total of 0.
  int64_t Total(const std::string& asset) {
    RawResponse r = Stats(asset);
    std::smatch m;
    if (r.status != 200 ||
        !std::regex_search(r.body, m, std::regex("\"total_usage_count\":(-?[0-9]+)"))) {
      return -1;
    }
    return std::stoll(m[1]);
  }

  // Chosen when the fixture is built, before any Env call, and kept across restarts within the
  // test.
  int port_ = FreePort();
  fs::path dir_;
  std::unique_ptr<pg::TestDatabase> db_;
  std::unique_ptr<Process> usage_;
};

// Runs each TEST_P below once per store, so both repositories must give the same answers.
class UsageStoreTest : public UsageTest, public ::testing::WithParamInterface<Store> {};

TEST_P(UsageStoreTest, IndependentlySignedRecordIsCounted) {
  Start(GetParam());
  // The null element is counted as ignored, not as failed, and does not keep the record after it
  // from being counted.
  RawResponse r = Sync(std::string("{\"records\":[null,") + kIndependentRecord + "]}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"processed_count\":1,\"failed_records\":0,\"ignored_records\":1}\n");

  r = Stats("rfc8032-asset%20%3C&%3E");
  EXPECT_EQ(r.status, 200) << r.body;
  // The group \1 requires created_at and updated_at to equal last_synced_at, as they do after a
  // first addition. The re delimiter is needed because the pattern contains a parenthesis followed
  // by a quote, which would end a plain raw string.
  std::regex shape(
      R"re(\{"asset_id":"rfc8032-asset \\u003c\\u0026\\u003e","total_usage_count":42,)re"
      R"re("publisher_opt_in_proof":"proof-1","last_synced_at":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)",)re"
      R"re("created_at":"\1","updated_at":"\1"\}\n)re");
  EXPECT_TRUE(std::regex_match(r.body, shape)) << r.body;
}

TEST_P(UsageStoreTest, BatchEdgeCases) {
  Start(GetParam());
  const std::string zero = "{\"processed_count\":0,\"failed_records\":0,\"ignored_records\":0}\n";
  // An empty list, a missing list, a null list and a null document all count as an empty batch,
  // not as an error.
  for (const char* body : {R"({"records": []})", "{}", R"({"records": null})", "null"}) {
    SCOPED_TRACE(body);
    RawResponse r = Sync(body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, zero);
  }
  // Valid 2 and 3 for one asset, a record signed over another count, an unsigned one.
  std::string batch = SignedBatch("edge", {2, 3, 7});
  // Changes only the third record, from 7 to 70, and leaves its signature as it was made for 7.
  // The counts 2 and 3 do not match the pattern.
  const std::string tampered =
      std::regex_replace(batch, std::regex("\"usage_count\":7"), "\"usage_count\":70");
  const std::string unsigned_record = R"({"asset_id":"edge","usage_count":1000})";
  // The batch ends with "]}" and a newline; cutting these three characters reopens the list so
  // that the unsigned record can be appended.
  const std::string body = tampered.substr(0, tampered.size() - 3) + "," + unsigned_record + "]}";
  RawResponse r = Sync(body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string("{\"processed_count\":2,\"failed_records\":2,\"ignored_records\":0,"
                                "\"errors\":[\"") +
                        kInvalid + "\",\"" + kInvalid + "\"]}\n");
  // 2 + 3 = 5: neither the tampered 70 nor the unsigned 1000 was added.
  EXPECT_EQ(Total("edge"), 5);

  // Undecodable bodies store nothing, not even the valid records before the bad one.
  const std::string valid_then_bad = SignedBatch("bad", {9});  // broken at its end below
  // The third body has a validly signed record for 9 followed by one whose count is a string,
  // which makes decoding of the whole body fail.
  for (const std::string& bad : {std::string("not json"), std::string(""),
                                 valid_then_bad.substr(0, valid_then_bad.size() - 3) +
                                     R"(,{"asset_id":"bad","usage_count":"5"}]})"}) {
    SCOPED_TRACE(bad);
    r = Sync(bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"invalid JSON payload format\"}\n");
  }
  // The 404 shows that the signed record for 9 was not stored either: decoding finishes before
  // anything is added.
  r = Stats("bad");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"usage statistics not found for asset\"}\n");

  // A signed record with an empty asset ID is counted, but cannot be queried.
  r = Sync(SignedBatch("", {4}));
  EXPECT_EQ(r.body, "{\"processed_count\":1,\"failed_records\":0,\"ignored_records\":0}\n");
  // With an empty ID the path ends in a slash; the handler answers 400 rather than looking up the
  // total just stored.
  r = Stats("");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"asset_id parameter is required\"}\n");
  // One trailing slash after the asset ID is dropped: this finds the same total as "edge".
  EXPECT_EQ(Total("edge/"), 5);

  // The stats route takes GET but not HEAD, unlike the pages, whose Allow header lists both.
  auto head = Request(port_, "HEAD", "/v1/usage/stats/edge");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 405);
}

TEST_P(UsageStoreTest, ConcurrentBatchesForOneAssetLoseNoCounts) {
  Start(GetParam());
  std::vector<int> counts(100);
  // The sum of 1 to 100 is 100 * 101 / 2 = 5050. Different counts make a lost addition visible in
  // the total.
  for (int i = 0; i < 100; ++i) counts[i] = i + 1;  // 5050 per batch
  const std::string body = SignedBatch("hot", counts);
  constexpr int kThreads = 8;
  constexpr int kBatchesPerThread = 5;
  // The threads only count wrong answers; the expectations run on the main thread after the joins.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // All threads send the same signed body. Repeated batches are added again, not recognised as
    // duplicates, and the expected total relies on that.
    threads.emplace_back([&] {
      for (int i = 0; i < kBatchesPerThread; ++i) {
        auto r = Request(port_, "POST", "/v1/usage/sync", {}, body);
        if (!r ||
            r->body != "{\"processed_count\":100,\"failed_records\":0,\"ignored_records\":0}\n") {
          bad++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // 8 threads with 5 batches each make 40 batches, so the total is 40 * 5050 = 202000. A read
  // followed by a separate write in the store would lose some of it.
  EXPECT_EQ(Total("hot"), int64_t{5050} * kThreads * kBatchesPerThread);
}

TEST_P(UsageStoreTest, ClientAddressAndUserAgentReachNoLogStoreOrAnswer) {
  Start(GetParam());
  // Each header has its own last octet, so a failure shows which one leaked. The mixed case checks
  // that stripping does not depend on how a name is spelled. The addresses are from a range
  // reserved for documentation.
  const std::vector<std::pair<std::string, std::string>> identifying = {
      {"x-FORWARDED-for", "198.51.100.77"},  {"USER-AGENT", "MarkerAgent/9.9"},
      {"X-Real-Ip", "198.51.100.78"},        {"Forwarded", "for=198.51.100.79"},
      {"cf-connecting-ip", "198.51.100.80"}, {"True-Client-IP", "198.51.100.81"},
      {"x-client-ip", "198.51.100.82"}};
  RawResponse r = Sync(SignedBatch("private", {1}, "proof"), identifying);
  EXPECT_EQ(r.status, 200);
  std::string seen = r.body;
  // Covers three kinds of stats answer: a stored asset, an unknown one and the error for an empty
  // ID.
  for (const char* asset : {"private", "missing", ""}) {
    r = Stats(asset, identifying);
    seen += r.body;
  }
  seen += Sync("not json", identifying).body;
  // The log is read after all requests, so it includes what the service wrote about the failed
  // ones.
  seen += usage_->Log();
  if (GetParam() == Store::kPostgres) {
    auto pool = pg::Pool::Open(db_->dsn());
    ASSERT_TRUE(pool.ok());
    // row_to_json takes in the whole row, so a column added to the table later is searched as
    // well.
    auto rows = (*pool)->Query("SELECT row_to_json(u)::text FROM usage_stats u");
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    for (const pg::Row& row : *rows) seen += std::string(row.Raw(0));
    (*pool)->Close();
    EXPECT_NE(seen.find("\"proof\""), std::string::npos) << seen;  // the dump did happen
  }
  // The first two come from the headers; the third would be the test client's own socket address,
  // which the service sees without any header.
  for (const char* marker : {"198.51.100", "MarkerAgent", "127.0.0.1:"}) {
    SCOPED_TRACE(marker);
    // The listen line names the service's own address; nothing else may name a client's.
    std::string rest =
        std::regex_replace(seen, std::regex("listening on http://127.0.0.1:\\d+"), "");
    EXPECT_EQ(rest.find(marker), std::string::npos) << rest;
  }
}

TEST_P(UsageStoreTest, PagesInfoAndRouterRules) {
  Start(GetParam());
  const std::string page(handler::landing::LandingPage(handler::landing::Program::kUsage));
  // Paths without a GET route give the landing page with 200, not a 404. The sync path is among
  // them because it is routed for POST only.
  for (const char* path : {"/", "/no/such/page", "/v1/usage/sync"}) {
    SCOPED_TRACE(path);
    auto r = Request(port_, "GET", path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, page);
  }
  auto r = Request(port_, "GET", "/v1/info");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(
      r->body,
      "{\"endpoints\":{\"info\":\"GET /v1/info\",\"stats\":\"GET "
      "/v1/usage/stats/{asset_id}\",\"sync\":\"POST /v1/usage/sync\"},\"privacy_mode\":\"100% "
      "Data Stripped (Zero IP/User-Agent logging)\",\"service_name\":\"orva-usage-service\","
      "\"service_version\":\"0.1\",\"status\":\"active\"}\n");
  EXPECT_FALSE(r->HasHeader("Access-Control-Allow-Origin"));
  // Another method on a path that the page or the info route serves gives 405; Allow names both
  // GET and HEAD.
  for (const char* path : {"/v1/info", "/anything"}) {
    r = Request(port_, "POST", path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 405) << path;
    EXPECT_EQ(r->Header("Allow"), "GET, HEAD") << path;
  }
  // Without its final slash the stats path redirects instead of falling through to the landing
  // page.
  r = Request(port_, "GET", "/v1/usage/stats");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->Header("Location"), "/v1/usage/stats/");
}

INSTANTIATE_TEST_SUITE_P(Stores, UsageStoreTest,
                         ::testing::Values(Store::kPostgres, Store::kMemory), [](const auto& info) {
                           // The suffix becomes part of the test name, where GoogleTest accepts
                           // only letters, digits and underscores.
                           return info.param == Store::kPostgres ? "Postgres" : "Memory";
                         });

// A database that accepts and never answers holds the start in its connection test; a signal
// then ends the process at once instead of being held until serving starts.
TEST_F(UsageTest, SignalDuringAHangingStartEndsItPromptly) {
  // Declared before the process is started, so the port is already taken by a listener when the
  // service connects.
  pg::SilentListener silent;
  auto env = Env(Store::kMemory);
  // Replaces the DSN from Env, which has connect_timeout=2. This one sets no limit, so the
  // connection attempt does not give up after two seconds by its own setting.
  env["DB_CONN_STRING"] =
      "host=127.0.0.1 port=" + std::to_string(silent.port()) + " user=postgres sslmode=disable";
  // Start() is not used, because it would wait for a port that does not open during this test.
  usage_ = std::make_unique<Process>(ProcessOptions{
      .program = BuildPath("cmd/usage/usage"), .env = std::move(env), .cwd = WorkDir()});
  ASSERT_TRUE(usage_->WaitForLog("[INFO] Starting Orva Usage Service...")) << usage_->Log();
  // The start line comes before the connection test; the pause gives the service time to get stuck
  // in it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  usage_->Signal(SIGINT);
  // The short limit is the check for promptness, and the status is 1 because serving never began.
  EXPECT_EQ(usage_->Wait(std::chrono::seconds(3)), 1) << usage_->Log();
  EXPECT_NE(usage_->Log().find(
                "[FATAL] Received shutdown signal (interrupt) before serving started; exiting"),
            std::string::npos)
      << usage_->Log();
  // The signal must end the start, not let it carry on with the memory fallback and listen.
  EXPECT_EQ(usage_->Log().find("listening"), std::string::npos);
}

TEST_F(UsageTest, PostgresTotalsOutliveTheProcessMemoryOnesDoNot) {
  if (!pg::TestDatabase::Available()) GTEST_SKIP() << "ORVA_TEST_PG_DSN not set";
  // The same steps run for both stores on one port and directory; Stop at the end of each half
  // frees the port for the next.
  for (Store store : {Store::kPostgres, Store::kMemory}) {
    SCOPED_TRACE(store == Store::kPostgres ? "postgres" : "memory");
    Start(store);
    EXPECT_EQ(Sync(SignedBatch("kept", {5}, "p1")).status, 200);
    // The second batch carries no proof. The check for "p1" below shows that such an addition
    // leaves the stored proof in place.
    EXPECT_EQ(Sync(SignedBatch("kept", {3})).status, 200);
    EXPECT_EQ(Stop(), 0) << usage_->Log();
    EXPECT_NE(usage_->Log().find("[INFO] Orva Usage Service stopped gracefully"),
              std::string::npos);
    Start(store);
    RawResponse r = Stats("kept");
    if (store == Store::kPostgres) {
      // 5 + 3 = 8, read by a new process and therefore from the database.
      EXPECT_EQ(Total("kept"), 8);
      EXPECT_NE(r.body.find("\"publisher_opt_in_proof\":\"p1\""), std::string::npos) << r.body;
    } else {
      // The memory store starts empty, so the asset is unknown rather than present with a total of
      // 0.
      EXPECT_EQ(r.status, 404);
    }
    EXPECT_EQ(Stop(), 0) << usage_->Log();
  }
}

TEST_F(UsageTest, DatabaseGoneAfterStartFailsRecordsAndQueries) {
  Start(Store::kPostgres);
  // One successful addition first, so that the failures below come from the lost database and not
  // from the setup.
  ASSERT_EQ(Sync(SignedBatch("x", {1})).status, 200);
  {
    // PostgreSQL does not drop the database a session is connected to, so the statement goes
    // through the administrative DSN instead of the test database's own.
    const char* admin = std::getenv(pg::TestDatabase::kDsnVariable);
    auto pool = pg::Pool::Open(admin);
    ASSERT_TRUE(pool.ok());
    // FORCE ends the service's open connections; without it the server would refuse to drop a
    // database in use.
    auto dropped = (*pool)->Exec("DROP DATABASE " + db_->name() + " WITH (FORCE)");
    ASSERT_TRUE(dropped.ok()) << dropped.error().message();
    (*pool)->Close();
  }
  RawResponse r = Sync(SignedBatch("x", {1, 2}));
  // Storage failures are reported per record: the request succeeds with 200 and both records count
  // as failed.
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"processed_count\":0,\"failed_records\":2"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("\"errors\":[\"failed to increment usage stat in postgres: "),
            r.body.find("\"errors\""))
      << r.body;
  // A query has no such per-record report, so the same lost database gives 500, not the 404 of an
  // unknown asset.
  r = Stats("x");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.rfind("{\"error\":\"failed to query usage stat from postgres: ", 0), 0u)
      << r.body;
}

TEST_F(UsageTest, MigrationsOnlyInWorkingDirectoryFallBackToMemory) {
  if (!pg::TestDatabase::Available()) GTEST_SKIP() << "ORVA_TEST_PG_DSN not set";
  // Only the bare script files: InitDB finds them, InitUsageDB does not look there.
  fs::path bare = fs::temp_directory_path() / ("usage_bare_" + std::to_string(port_));
  fs::create_directories(bare);
  for (const auto& e : fs::directory_iterator(SourcePath("migrations"))) {
    fs::copy_file(e.path(), bare / e.path().filename());
  }
  ASSERT_TRUE(Start(Env(Store::kPostgres), bare)) << usage_->Log();
  // This line shows that the database was reachable and the first migration ran, so the fallback
  // below is due to the missing usage script alone.
  EXPECT_NE(usage_->Log().find("[INFO] Database migrations executed successfully"),
            std::string::npos);
  EXPECT_NE(usage_->Log().find("[WARN] Failed to run usage DB migration: usage DB migration "
                               "file unreadable: open ../migrations/002_usage_stats.sql: No such "
                               "file or directory. Falling back to thread-safe In-Memory "
                               "repository."),
            std::string::npos)
      << usage_->Log();
  // The fallback has to serve as well: a batch is accepted and its total read back.
  EXPECT_EQ(Sync(SignedBatch("m", {2})).status, 200);
  EXPECT_EQ(Total("m"), 2);
  EXPECT_EQ(Stop(), 0) << usage_->Log();
  fs::remove_all(bare);
}

TEST_F(UsageTest, WithoutVerificationKeyEveryRecordFails) {
  auto env = Env(Store::kMemory);
  env.erase("USAGE_VERIFY_PUBLIC_KEY_HEX");
  // The service starts without the key and only warns; the refusal comes with each record.
  ASSERT_TRUE(Start(env)) << usage_->Log();
  EXPECT_NE(usage_->Log().find("[WARN] USAGE_VERIFY_PUBLIC_KEY_HEX is not set!"),
            std::string::npos);
  // The record is the one that IndependentlySignedRecordIsCounted sees accepted, so the missing
  // key is what makes it fail.
  RawResponse r = Sync(std::string("{\"records\":[") + kIndependentRecord + "]}");
  EXPECT_EQ(r.body, std::string("{\"processed_count\":0,\"failed_records\":1,\"ignored_records\":0,"
                                "\"errors\":[\"") +
                        kInvalid + "\"]}\n");
}

TEST_F(UsageTest, FatalStartFailures) {
  // One environment variable to change and the log text that must follow. Each case differs from a
  // working environment in this variable only.
  struct Case {
    const char* name;
    const char* key;
    const char* value;  // nullptr: unset
    const char* line;
  };
  // "abcd" is valid hex but only 2 bytes, so it reaches the length check; "zz" already fails in
  // decoding. The last case passes the configuration and fails when the server tries to listen.
  constexpr Case kCases[] = {
      {"no cursor secret", "CURSOR_SECRET_KEY", nullptr,
       "[FATAL] Configuration load failed: CURSOR_SECRET_KEY environment variable is required"},
      {"malformed verification key", "USAGE_VERIFY_PUBLIC_KEY_HEX", "abcd",
       "[FATAL] Configuration load failed: invalid length for USAGE_VERIFY_PUBLIC_KEY_HEX: "
       "expected 32 bytes (64 hex chars), got 2 bytes"},
      {"non-hex verification key", "USAGE_VERIFY_PUBLIC_KEY_HEX", "zz",
       "[FATAL] Configuration load failed: invalid USAGE_VERIFY_PUBLIC_KEY_HEX: "},
      {"host in port", "USAGE_SERVICE_PORT", "0.0.0.0:9000", "[FATAL] Usage Service HTTP error: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto env = Env(Store::kMemory);
    if (c.value == nullptr) {
      env.erase(c.key);
    } else {
      env[c.key] = c.value;
    }
    // A local process, not usage_, since these starts are expected to end by themselves and no
    // port is waited for.
    Process p({.program = BuildPath("cmd/usage/usage"), .env = env, .cwd = WorkDir()});
    // A process that kept running would give an empty optional after the time-out, which does not
    // equal 1 either.
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Log().find(c.line), std::string::npos) << p.Log();
  }
}

TEST_F(UsageTest, ListenAddressForms) {
  // A bare port and one with a leading colon must both listen on 127.0.0.1.
  for (std::string form : {std::to_string(port_), ":" + std::to_string(port_)}) {
    SCOPED_TRACE(form);
    auto env = Env(Store::kMemory);
    env["USAGE_SERVICE_PORT"] = form;
    ASSERT_TRUE(Start(env)) << usage_->Log();
    EXPECT_NE(usage_->Log().find("[INFO] Orva Usage Service listening on http://127.0.0.1:" +
                                 std::to_string(port_)),
              std::string::npos);
    // Frees port_ before the next form starts on it.
    EXPECT_EQ(Stop(), 0) << usage_->Log();
  }
  auto env = Env(Store::kMemory);
  // With no port configured the service uses 8081. The test reads this from the log and does not
  // connect, as port_ plays no part here.
  env.erase("USAGE_SERVICE_PORT");
  Process p({.program = BuildPath("cmd/usage/usage"), .env = env, .cwd = WorkDir()});
  EXPECT_TRUE(p.WaitForLog("[INFO] Orva Usage Service listening on http://127.0.0.1:8081"))
      << p.Log();
  p.Signal(SIGTERM);
  EXPECT_TRUE(p.Wait().has_value());
}

TEST(UsageSignTest, KeepsNullsAndRefusesBadInput) {
  // Nulls stay in place; an existing signature is replaced by the right one.
  const std::string body =
      SignWithOrvactl(R"({"records":[null,{"asset_id":"a","usage_count":1,"signature":"00"}]})");
  // The null stays first and the field order of the record is kept.
  EXPECT_EQ(body.rfind("{\"records\":[null,{\"asset_id\":\"a\",\"usage_count\":1,", 0), 0u) << body;
  // An Ed25519 signature has 64 bytes, hence 128 hex digits. The pattern cannot match the old
  // value "00", and it fixes the signature as the last field.
  EXPECT_TRUE(std::regex_search(body, std::regex("\"signature\":\"[0-9a-f]{128}\"\\}\\]\\}\n$")))
      << body;

  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    const char* message;
  };
  // The exit status tells the cases apart: 2 for a wrong command line, 1 for a key file that
  // cannot be used, 0 for requested help.
  const Case kCases[] = {
      {{"usage-sign"}, "[]", 2, "--key-file is required"},
      {{"usage-sign", "--key-file", "/nonexistent/seed"}, "[]", 1, "signing key: "},
      {{"usage-sign", "--help"}, "", 0, "usage: orvactl usage-sign"},
  };
  for (const Case& c : kCases) {
    Process p({.program = BuildPath("cmd/orvactl/orvactl"), .args = c.args, .stdin_text = c.input});
    EXPECT_EQ(p.Wait(), c.status) << p.Log();
    EXPECT_NE(p.Log().find(c.message), std::string::npos) << p.Log();
  }
}

TEST_F(UsageTest, SigtermLetsARunningSyncFinish) {
  Start(Store::kPostgres);
  // Creates the row that the lock below needs: FOR UPDATE on a missing row would lock nothing and
  // the next batch would not wait.
  ASSERT_EQ(Sync(SignedBatch("slow", {1})).status, 200);
  // Hold the asset's row so that the next addition waits inside the database.
  auto pool = pg::Pool::Open(db_->dsn());
  ASSERT_TRUE(pool.ok());
  // The lock belongs to this transaction on the test's own connection and lasts until the
  // rollback.
  auto tx = (*pool)->Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Exec("SELECT 1 FROM usage_stats WHERE asset_id = 'slow' FOR UPDATE").ok());

  // Signed before the client thread starts, so the pause below is spent on the request and not on
  // running orvactl.
  const std::string body = SignedBatch("slow", {2});
  std::optional<RawResponse> answer;
  // The request blocks until the lock is released, so it needs a thread of its own while the test
  // sends signals.
  std::thread client([&] { answer = Request(port_, "POST", "/v1/usage/sync", {}, body); });
  // Gives the request time to reach the locked row; the signal should find it in progress, not
  // still on its way.
  std::this_thread::sleep_for(500ms);
  usage_->Signal(SIGTERM);
  ASSERT_TRUE(
      usage_->WaitForLog("[INFO] Received shutdown signal (terminated). Shutting down "
                         "Orva Usage Service..."));
  usage_->Signal(SIGINT);  // a second signal does not cut the drain short
  // Leaves time for the second signal to take effect while the request is still held, before the
  // lock is released.
  std::this_thread::sleep_for(500ms);
  // Releases the row, and with it the waiting addition. The rollback undoes nothing else, since
  // the transaction only read.
  ASSERT_TRUE(tx->Rollback().ok());
  // The thread writes answer, so it must be joined before the value is read.
  client.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "{\"processed_count\":1,\"failed_records\":0,\"ignored_records\":0}\n");
  // Status 0 means the orderly shutdown ran to its end in spite of the second signal.
  EXPECT_EQ(usage_->Wait(), 0);
  EXPECT_NE(usage_->Log().find("[INFO] Orva Usage Service stopped gracefully"), std::string::npos)
      << usage_->Log();
  // The service has exited, so the total is read directly from the database through the test's
  // pool.
  auto total = (*pool)->QueryRow("SELECT total_usage_count FROM usage_stats WHERE asset_id='slow'");
  ASSERT_TRUE(total.ok());
  // 1 + 2 = 3: the addition that was waiting when the signal came was committed, not only
  // acknowledged.
  EXPECT_EQ(*total->Int64(0), 3);
  (*pool)->Close();
}

}  // namespace
}  // namespace orva::tests
