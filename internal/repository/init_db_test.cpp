/*
 * Exercises InitDB and RunMigrations against a real PostgreSQL server, and then the schema that
 * the scripts leave behind. InitDBTest creates a database for each test, and a test chooses which
 * scripts InitDB finds by changing the working directory. The upgrade tests hold back one script
 * so that InitDB stops there, fill the older schema with rows, then add the script and run InitDB
 * twice. MigratedSchemaTest starts from a fully migrated database and an open pool. The working
 * directory and the log sink belong to the whole process, so these tests cannot share a process
 * with others running at the same time. The InitDBUnreachableTest cases need no database server.
 */
#include "internal/repository/init_db.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "internal/platform/log/log.h"
#include "internal/platform/pg/silent_listener.h"
#include "internal/platform/pg/test_database.h"
#include "internal/repository/audit_log_store.h"

namespace orva::repository {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pg = platform::pg;
using platform::errors::Result;

// Working directory for the duration of a scope.
class ScopedCwd {
 public:
  // The old directory is saved in the initializer list, before the body changes it. The working
  // directory is process-wide, so threads started inside the scope see it too. Declare this object
  // after the TempDir it enters: destruction runs in reverse, and the process then leaves the
  // directory before it is removed.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A fresh temporary directory, removed at scope exit.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and not a
    // string literal. The pointer it returns points into tmpl, and path_ copies the text before
    // tmpl goes out of scope.
    std::string tmpl = (fs::temp_directory_path() / "orva_initdb_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Collects log lines for the duration of a scope.
class LogCapture {
 public:
  // The sink holds a pointer to this object, so the object has to stay where it is while
  // installed; the mutex member already rules out copying and moving. Logging threads and the test
  // thread both reach lines_, hence the lock on each side.
  LogCapture() {
    platform::log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Runs before the members are destroyed, so the sink is replaced while mu_ and lines_ still
  // exist.
  ~LogCapture() { platform::log::SetSinkForTesting(nullptr); }
  int Count(std::string_view needle) {
    std::lock_guard lock(mu_);
    int n = 0;
    // Adds one for each line that contains the needle, however often it occurs within that line.
    for (const std::string& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Reads the names through the given pool, so it shows what that connection's database holds.
// information_schema.tables lists views as well as tables, and a view in the public schema
// therefore counts as a name here.
std::set<std::string> Tables(pg::Pool& db) {
  std::set<std::string> names;
  auto rows =
      db.Query("SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'");
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // a set. After a failed query the set is empty, so the caller's comparison fails as well.
  EXPECT_TRUE(rows.ok());
  if (rows.ok()) {
    for (const pg::Row& row : *rows) names.insert(row.Text(0).value());
  }
  return names;
}

// Compared for equality, not as a subset: a script that adds a relation to the public schema needs
// its name here, and a leftover such as audit_merkle_pending makes the comparison fail.
const std::set<std::string> kAllTables = {
    "certificates",      "audit_logs",          "usage_stats",         "organizations",
    "api_bearer_tokens", "api_scope_grants",    "usage_events_dedup",  "usage_stats_daily",
    "publisher_keys",    "audit_merkle_cursor", "audit_merkle_leaves", "audit_merkle_nodes",
    "audit_checkpoints", "audit_merkle_leaf_chunks"};

class InitDBTest : public ::testing::Test {
 protected:
  // Skips when the environment names no test server or no source tree, so the suite still runs on
  // a machine without them. A failed ASSERT here keeps the test body from running, so a test body
  // can use db_ and migrations_ without checking them.
  void SetUp() override {
    if (!pg::TestDatabase::Available()) GTEST_SKIP() << "ORVA_TEST_PG_DSN not set";
    const char* source = std::getenv("ORVA_SOURCE_DIR");
    if (source == nullptr || *source == '\0') GTEST_SKIP() << "ORVA_SOURCE_DIR not set";
    migrations_ = fs::path(source) / "migrations";
    auto db = pg::TestDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
  }

  // Copies the scripts into `dir` (all but `skip`).
  void CopyScripts(const fs::path& dir, std::string_view skip = "") {
    fs::create_directories(dir);
    for (std::string_view listed : kMigrationFiles) {
      // Drops the "migrations/" prefix, so the scripts land directly in dir. The caller thereby
      // decides which of the search locations they occupy: a directory called migrations, or the
      // working directory itself.
      fs::path name = fs::path(listed).filename();
      if (name == skip) continue;
      // copy_file throws when the target exists, so dir must not already hold any of the scripts
      // that are copied.
      fs::copy_file(migrations_ / name, dir / name);
    }
  }

  fs::path migrations_;
  std::unique_ptr<pg::TestDatabase> db_;
};

TEST_F(InitDBTest, FreshDatabaseIsMigratedAndMigrationsRunAgain) {
  // The parent of the migrations directory is the source root, where the listed paths
  // "migrations/..." resolve at the first location tried.
  ScopedCwd cwd(migrations_.parent_path());
  LogCapture log;
  auto first = InitDB(db_->dsn());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(Tables(**first), kAllTables);
  EXPECT_EQ(log.Count("[INFO] Database migrations executed successfully"), 1);

  // Every script again on the migrated schema, on the same pool and through a second InitDB.
  platform::errors::Status again = RunMigrations(**first);
  ASSERT_TRUE(again.ok()) << again.error().message();
  auto second = InitDB(db_->dsn());
  ASSERT_TRUE(second.ok()) << second.error().message();
  // Three complete runs so far: the first InitDB, the direct RunMigrations and the second InitDB.
  // The line is logged only at the end of a run, so the count also shows that none stopped early.
  EXPECT_EQ(log.Count("[INFO] Database migrations executed successfully"), 3);
  (*first)->Close();
  (*second)->Close();
}

TEST_F(InitDBTest, ScriptsAreFoundInEachOfTheirLocations) {
  struct Layout {
    const char* name;
    const char* scripts_dir;  // where the scripts are put, relative to the temporary root
    const char* cwd;          // the working directory, relative to the temporary root
  };
  // One row for each place RunMigrations looks. With the scripts in root/migrations and the
  // working directory root/bin, "migrations/x.sql" is absent, and "../migrations/x.sql" is the
  // path that matches.
  constexpr Layout kLayouts[] = {
      {"migrations directory below the working directory", "migrations", "."},
      {"migrations directory beside the working directory", "migrations", "bin"},
      {"bare scripts in the working directory", ".", "."},
  };
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    // A new directory for each layout, so scripts from the layout before cannot satisfy the
    // search. The database is the same for all three: the first pass creates the tables, and the
    // later ones succeed only if every script is found and can run again.
    TempDir root;
    CopyScripts(root.path() / layout.scripts_dir);
    fs::create_directories(root.path() / layout.cwd);
    ScopedCwd cwd(root.path() / layout.cwd);
    auto db = InitDB(db_->dsn());
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_EQ(Tables(**db), kAllTables);
    (*db)->Close();
  }
}

TEST_F(InitDBTest, MissingScriptStopsTheRunAfterTheEarlierOnes) {
  TempDir root;
  // The scripts lie directly in the root, so they are found under their bare names, the last
  // location tried. That is why the expected message names the listed path first but ends with the
  // error for the bare file name.
  CopyScripts(root.path(), "003_sprint15_ecosystem_api.sql");
  ScopedCwd cwd(root.path());
  auto db = InitDB(db_->dsn());
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(),
            "failed to run migrations: required migration file "
            "migrations/003_sprint15_ecosystem_api.sql cannot be read (fail-closed): "
            "open 003_sprint15_ecosystem_api.sql: No such file or directory");

  // InitDB returned no pool, so the test opens its own to look at what remains. The scripts before
  // the missing one stay applied, which leaves four tables; none of the later ones may exist.
  auto check = pg::Pool::Open(db_->dsn());
  ASSERT_TRUE(check.ok());
  const std::set<std::string> tables = Tables(**check);
  EXPECT_EQ(tables,
            (std::set<std::string>{"certificates", "audit_logs", "usage_stats", "organizations"}));
}

// A database whose audit records still waited in the retired queue when it was upgraded: each
// of them, and each written after the upgrade, enters the tree exactly once; running the
// scripts again brings neither the queue nor its trigger back.
TEST_F(InitDBTest, UpgradeHandsQueuedAuditRecordsToTheAppender) {
  TempDir root;
  // Holding back script 007 leaves a database as scripts 001 to 006 make it, with the queue table
  // still in place. Script 008 is in the directory already but is not reached, because the run
  // stops at the gap.
  CopyScripts(root.path(), "007_audit_merkle_cursor.sql");
  ScopedCwd cwd(root.path());
  ASSERT_FALSE(InitDB(db_->dsn()).ok());  // stops at the missing script, after the others
  auto pool = pg::Pool::Open(db_->dsn());
  ASSERT_TRUE(pool.ok());
  // The two parameters bound a series, so {1, 5} writes the records c1 to c5 in one statement. The
  // numbered certificate ids let the final query show the order in which the records entered the
  // tree.
  constexpr std::string_view kInsert =
      "INSERT INTO audit_logs (operation_type, certificate_id, operator_identity) "
      "SELECT 'ISSUE', 'c' || g, 'system' FROM generate_series($1::int, $2::int) g";
  ASSERT_TRUE((*pool)->Exec(kInsert, {1, 5}).ok());
  // Confirms the starting point: the insert named only audit_logs, yet five rows wait in the
  // queue. Without this check the test could pass with nothing to hand over.
  ASSERT_EQ((*pool)->QueryRow("SELECT count(*) FROM audit_merkle_pending")->Int64(0).value(), 5);

  fs::copy_file(migrations_ / "007_audit_merkle_cursor.sql",
                root.path() / "007_audit_merkle_cursor.sql");
  // The first pass applies 007 and 008; the second runs every script again on the result, which
  // would reveal an earlier script that recreates the queue or its trigger.
  for (int run = 0; run < 2; ++run) {
    auto db = InitDB(db_->dsn());
    ASSERT_TRUE(db.ok()) << db.error().message();
    (*db)->Close();
  }
  // to_regclass yields NULL for a name that does not exist, so the query returns false instead of
  // failing once the table is gone. Internal triggers are left out because PostgreSQL creates
  // those itself to enforce foreign keys.
  EXPECT_FALSE((*pool)
                   ->QueryRow("SELECT to_regclass('audit_merkle_pending') IS NOT NULL "
                              "OR EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = "
                              "'audit_logs'::regclass AND NOT tgisinternal)")
                   ->Bool(0)
                   .value());
  ASSERT_TRUE((*pool)->Exec(kInsert, {6, 8}).ok());

  AuditLogStore store(*pool);
  // Returns the size and root it is given with constant bytes for the rest, so the result does not
  // depend on a clock or a real key. The 64 and 32 bytes are the lengths of an Ed25519 signature
  // and public key.
  const CheckpointSigner sign = [](uint64_t size, std::string root) {
    return Result<domain::AuditCheckpoint>(domain::AuditCheckpoint{
        size, std::move(root), "2026-01-01T00:00:00Z", std::string(64, 's'), std::string(32, 'k')});
  };
  // The result is checked only after the third call, so the test does not fix how the eight
  // records are divided among the calls.
  for (int step = 0; step < 3; ++step) {
    auto done = store.AppendPending({}, 4, std::string(32, 'k'), false, sign);
    ASSERT_TRUE(done.ok()) << done.error().message();
  }
  auto check = (*pool)->QueryRow(
      "SELECT (SELECT count(*) FROM audit_merkle_leaves), "
      "(SELECT count(DISTINCT audit_log_id) FROM audit_merkle_leaves), "
      "(SELECT count(*) FROM audit_merkle_backlog()), "
      "(SELECT string_agg(a.certificate_id, ',' ORDER BY l.leaf_index) "
      " FROM audit_merkle_leaves l JOIN audit_logs a ON a.id = l.audit_log_id)");
  ASSERT_TRUE(check.ok()) << check.error().message();
  // Eight leaves and eight distinct record ids together mean that no record was left out or
  // entered twice, and an empty backlog means none still waits. The joined ids put the five queued
  // records before the three written after the upgrade.
  EXPECT_EQ(check->Int64(0).value(), 8);
  EXPECT_EQ(check->Int64(1).value(), 8);
  EXPECT_EQ(check->Int64(2).value(), 0);
  EXPECT_EQ(check->Text(3).value(), "c1,c2,c3,c4,c5,c6,c7,c8");
  (*pool)->Close();
}

// A tree stored a leaf and a subtree to a row before the upgrade: afterwards the same leaves at
// the same indexes, the same root from the stored hashes, and the appender goes on from there.
TEST_F(InitDBTest, UpgradeMovesTheTreeIntoChunks) {
  TempDir root;
  // Without 008 the database still keeps one row for each leaf and each subtree, the layout that
  // the inserts below fill by hand.
  CopyScripts(root.path(), "008_audit_merkle_chunks.sql");
  ScopedCwd cwd(root.path());
  ASSERT_FALSE(InitDB(db_->dsn()).ok());  // stops at the missing script, after the others
  auto pool = pg::Pool::Open(db_->dsn());
  ASSERT_TRUE(pool.ok());

  // 150 leaves (two full chunks and part of a third) and every subtree they complete.
  constexpr uint64_t kOld = 150;
  // Serves as the reference: it computes the root independently of the database, and the stored
  // root is compared with it before and after new records are appended.
  engine::merkle::CompactRange tree;
  std::vector<engine::merkle::CompletedNode> nodes;
  std::vector<std::string> leaf_hashes;
  for (uint64_t i = 0; i < kOld; ++i) {
    leaf_hashes.push_back(engine::merkle::HashLeaf("leaf " + std::to_string(i)));
    // Each call adds to nodes the subtrees that this leaf completes, so after the loop the vector
    // holds every finished subtree of the 150 leaves. The record ids are 1000 + i, so an index
    // returned in place of an id would show.
    tree.Append(leaf_hashes.back(), &nodes);
    ASSERT_TRUE((*pool)
                    ->Exec("INSERT INTO audit_merkle_leaves VALUES ($1, $2, $3)",
                           {static_cast<int64_t>(i), static_cast<int64_t>(1000 + i),
                            pg::Param::Bytes(leaf_hashes.back())})
                    .ok());
  }
  for (const engine::merkle::CompletedNode& n : nodes) {
    ASSERT_TRUE((*pool)
                    ->Exec("INSERT INTO audit_merkle_nodes VALUES ($1, $2, $3)",
                           {n.id.level, static_cast<int64_t>(n.id.index), pg::Param::Bytes(n.hash)})
                    .ok());
  }
  // The checkpoint matches the 150 leaves and their root, so the appender later finds a tree whose
  // latest signed state agrees with its contents.
  ASSERT_TRUE((*pool)
                  ->Exec("INSERT INTO audit_checkpoints (tree_size, root_hash, \"timestamp\", "
                         "signature, public_key) VALUES ($1, $2, 't', $3, $4)",
                         {static_cast<int64_t>(kOld), pg::Param::Bytes(tree.Root()),
                          pg::Param::Bytes(std::string(64, 's')),
                          pg::Param::Bytes(std::string(32, 'k'))})
                  .ok());

  fs::copy_file(migrations_ / "008_audit_merkle_chunks.sql",
                root.path() / "008_audit_merkle_chunks.sql");
  for (int run = 0; run < 2; ++run) {
    auto db = InitDB(db_->dsn());
    ASSERT_TRUE(db.ok()) << db.error().message();
    (*db)->Close();
  }
  auto chunks = (*pool)->QueryRow(
      "SELECT string_agg(cardinality(audit_log_ids)::text, ',' ORDER BY chunk_index), "
      "(SELECT count(*) FROM audit_merkle_nodes WHERE level < 6) "
      "FROM audit_merkle_leaf_chunks");
  ASSERT_TRUE(chunks.ok()) << chunks.error().message();
  // 150 leaves make 64 + 64 + 22. A subtree of level 6 spans 2^6 = 64 leaves, exactly one full
  // chunk, so rows for lower levels are no longer kept.
  EXPECT_EQ(chunks->Text(0).value(), "64,64,22");
  EXPECT_EQ(chunks->Int64(1).value(), 0);

  AuditLogStore store(*pool);
  // Asks for ten leaves more than exist; the range is cut at the end of the tree and gives 150
  // without an error.
  auto leaves = store.Leaves({}, 0, kOld + 10);
  ASSERT_TRUE(leaves.ok()) << leaves.error().message();
  ASSERT_EQ(leaves->size(), kOld);
  for (uint64_t i = 0; i < kOld; ++i) {
    EXPECT_EQ((*leaves)[i].index, i);
    EXPECT_EQ((*leaves)[i].audit_log_id, static_cast<int64_t>(1000 + i));
    EXPECT_EQ((*leaves)[i].leaf_hash, leaf_hashes[i]);
  }
  const engine::merkle::Range whole{0, kOld};
  // One range over the whole tree has the tree's root as its hash. This shows that the moved
  // leaves and the kept upper nodes still combine to the value from before the upgrade.
  auto root_hash = store.RangeHashes({}, std::span(&whole, 1));
  ASSERT_TRUE(root_hash.ok()) << root_hash.error().message();
  EXPECT_EQ(root_hash->front(), tree.Root());

  // New rows go on the end of the third chunk and into a fourth.
  ASSERT_TRUE((*pool)
                  ->Exec("INSERT INTO audit_logs (operation_type, certificate_id, "
                         "operator_identity) SELECT 'ISSUE', 'c' || g, 'system' "
                         "FROM generate_series(1, 50) g")
                  .ok());
  const CheckpointSigner sign = [](uint64_t size, std::string root) {
    return Result<domain::AuditCheckpoint>(domain::AuditCheckpoint{
        size, std::move(root), "2026-01-01T00:00:00Z", std::string(64, 's'), std::string(32, 'k')});
  };
  auto done = store.AppendPending({}, 100, std::string(32, 'k'), false, sign);
  ASSERT_TRUE(done.ok()) << done.error().message();
  // The tree grows from 150 to 200 leaves: 42 of the new ones fill the third chunk from 22 to 64,
  // and the other 8 begin the fourth.
  EXPECT_EQ(done->tree_size, kOld + 50);
  auto all = store.Leaves({}, 0, kOld + 50);
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), kOld + 50);
  // Continues the reference tree from leaf 150 with the hashes the store returns. The comparison
  // below therefore proves that the new checkpoint's root fits the stored leaves, across the
  // boundary between old and new ones.
  for (uint64_t i = kOld; i < kOld + 50; ++i) tree.Append((*all)[i].leaf_hash, &nodes);
  auto latest = store.LatestCheckpoint({});
  ASSERT_TRUE(latest.ok() && latest->has_value());
  EXPECT_EQ((*latest)->root_hash, tree.Root());
  (*pool)->Close();
}

TEST_F(InitDBTest, RejectedScriptNamesTheScriptAndTheServerError) {
  TempDir root;
  // Leaves the genuine script out, then writes a broken one under its name. The file is closed
  // before InitDB runs, so its buffered text has reached the file by then.
  CopyScripts(root.path(), "002_usage_stats.sql");
  {
    std::FILE* f = std::fopen((root.path() / "002_usage_stats.sql").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("CREATE TABLE usage_stats (;\n", f);
    std::fclose(f);
  }
  ScopedCwd cwd(root.path());
  auto db = InitDB(db_->dsn());
  ASSERT_FALSE(db.ok());
  EXPECT_TRUE(db.error().message().starts_with(
      "failed to run migrations: failed executing migration migrations/002_usage_stats.sql: "
      "ERROR: syntax error"))
      << db.error().message();
  // The SQLSTATE can still be read from the error after two layers have put their own text before
  // the server's message, so callers can test the code instead of the wording.
  EXPECT_EQ(pg::SqlState(db.error()), "42601");
}

TEST_F(InitDBTest, ConcurrentStartsOnAFreshDatabaseAllSucceed) {
  // Set once, before the threads start, and restored after they have been joined. A change in each
  // thread would alter the directory for the others.
  ScopedCwd cwd(migrations_.parent_path());
  // Sized before any thread starts, so each thread writes only its own element and no lock is
  // needed. The assertions wait until after the joins and run on the test thread.
  std::vector<std::optional<platform::errors::Error>> failures(4);
  std::vector<std::thread> starts;
  for (size_t i = 0; i < failures.size(); ++i) {
    starts.emplace_back([&, i] {
      auto db = InitDB(db_->dsn());
      if (!db.ok())
        failures[i] = db.error();
      else
        (*db)->Close();
    });
  }
  for (std::thread& t : starts) t.join();
  for (const auto& f : failures) EXPECT_FALSE(f.has_value()) << f->message();
}

// The analytics statements, as ingestion runs them.
constexpr const char* kDedupInsert =
    "INSERT INTO usage_events_dedup (dedup_hash, org_subject_id, asset_id, hashed_nonce, "
    "created_at) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (org_subject_id, asset_id, hashed_nonce) DO NOTHING RETURNING (xmax = 0)";
// The first event of an aggregate inserts a count of 1; each later one meets the existing
// aggregate_id and raises the stored count by 1. Inside DO UPDATE the table name refers to the row
// already stored.
constexpr const char* kDailyUpsert =
    "INSERT INTO usage_stats_daily (aggregate_id, org_subject_id, asset_id, bucket_start, "
    "usage_count) VALUES ($1, $2, $3, $4, 1) ON CONFLICT (aggregate_id) "
    "DO UPDATE SET usage_count = usage_stats_daily.usage_count + 1";

class MigratedSchemaTest : public InitDBTest {
 protected:
  void SetUp() override {
    InitDBTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here; otherwise InitDB would run with db_ still null.
    if (IsSkipped() || HasFatalFailure()) return;
    ScopedCwd cwd(migrations_.parent_path());
    auto db = InitDB(db_->dsn());
    ASSERT_TRUE(db.ok()) << db.error().message();
    pool_ = std::move(db).value();
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when pool_ is still null. Closing here
    // ends the connections before the base class's db_ is destroyed.
    if (pool_) pool_->Close();
  }
  std::shared_ptr<pg::Pool> pool_;
};

TEST_F(MigratedSchemaTest, ConcurrentFirstEventsOfADaySerialiseOnTheUpsert) {
  const std::string hash(64, 'a');
  const std::string org = "urn:orva:id:" + std::string(64, '1');
  const std::string asset(64, 'b');
  for (const char* table : {"usage_events_dedup", "usage_stats_daily"}) {
    SCOPED_TRACE(table);
    const bool dedup = std::string_view(table) == "usage_events_dedup";
    auto run = [&](pg::Queryer& q) -> Result<int64_t> {
      if (dedup) {
        return q.Exec(kDedupInsert,
                      {"d", org, asset, hash, pg::Param::Time(std::chrono::system_clock::now())});
      }
      return q.Exec(kDailyUpsert, {"agg", org, asset, "2025-03-01T00:00:00Z"});
    };
    auto first = pool_->Begin();
    ASSERT_TRUE(first.ok());
    // One row is written but not yet committed. Another transaction with the same key cannot know
    // whether it will remain, so PostgreSQL makes it wait for the outcome.
    ASSERT_EQ(run(*first).value(), 1);
    // The second transaction blocks on the first one's row until it commits.
    std::optional<Result<int64_t>> second;
    std::thread other([&] {
      auto tx = pool_->Begin();
      // The comma with void() discards the reference that emplace returns, so this return agrees
      // with the lambda's void result.
      if (!tx.ok()) return second.emplace(tx.error()), void();
      second.emplace(run(*tx));
      if (second->ok()) {
        if (auto c = tx->Commit(); !c.ok()) second.emplace(c.error());
      }
    });
    // Gives the other thread time to reach the waiting statement. The expected results do not
    // depend on it: a statement that starts after the commit simply finds the committed row.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(first->Commit().ok());
    other.join();
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(second->ok()) << second->error().message();
    // DO NOTHING writes no row and so reports 0, while the conflicting upsert updates one row and
    // reports 1.
    EXPECT_EQ(**second, dedup ? 0 : 1);  // duplicate skipped / count raised
  }
  auto count = pool_->QueryRow("SELECT usage_count FROM usage_stats_daily");
  ASSERT_TRUE(count.ok());
  // One insert with count 1 and one update adding 1: neither event is lost although both
  // transactions began before the row was visible.
  EXPECT_EQ(count->Int64(0).value(), 2);
}

TEST_F(MigratedSchemaTest, DailyUpsertKeepsUpdatedAtCurrent) {
  const std::string org = "urn:orva:id:" + std::string(64, '1');
  ASSERT_TRUE(pool_->Exec(kDailyUpsert, {"agg", org, "a", "2025-03-01T00:00:00Z"}).ok());
  // Dates the row back, because the first upsert has just set a fresh time that would satisfy the
  // check by itself. The upsert does not mention updated_at, so the new time has to come from the
  // schema.
  ASSERT_TRUE(pool_->Exec("UPDATE usage_stats_daily SET updated_at = '2000-01-01Z'").ok());
  ASSERT_TRUE(pool_->Exec(kDailyUpsert, {"agg", org, "a", "2025-03-01T00:00:00Z"}).ok());
  auto row = pool_->QueryRow(
      "SELECT usage_count, updated_at > now() - interval '1 minute' FROM usage_stats_daily");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Int64(0).value(), 2);
  EXPECT_TRUE(row->Bool(1).value());
}

TEST_F(MigratedSchemaTest, ConstraintsRefuseValuesOutsideTheirVocabulary) {
  // The accepted token row refers to this organization. Since it exists, the refused 'nobody'
  // token can fail only for its own subject.
  ASSERT_TRUE(pool_
                  ->Exec("INSERT INTO organizations (subject_id, status) VALUES ('org', "
                         "'ACTIVE')")
                  .ok());
  struct Case {
    const char* name;
    const char* sql;
    const pg::Error* want;  // nullptr: accepted
  };
  const Case cases[] = {
      {"raw token instead of its hash",
       "INSERT INTO api_bearer_tokens (token_hash, subject_id, status, issued_at) "
       "VALUES ('secret-token', 'org', 'ACTIVE', now())",
       &pg::ErrCheckViolation},
      {"token hash",
       "INSERT INTO api_bearer_tokens (token_hash, subject_id, status, issued_at) "
       "VALUES (repeat('ab', 32), 'org', 'ACTIVE', now())",
       nullptr},
      {"token of an unknown organization",
       "INSERT INTO api_bearer_tokens (token_hash, subject_id, status, issued_at) "
       "VALUES (repeat('cd', 32), 'nobody', 'ACTIVE', now())",
       &pg::ErrForeignKeyViolation},
      {"unknown scope",
       "INSERT INTO api_scope_grants (grant_id, grantee_subject_id, scope, status, issued_at) "
       "VALUES ('g1', 'org', 'SCOPE_API_EVERYTHING', 'ACTIVE', now())",
       &pg::ErrCheckViolation},
      {"certificate whose status an operator set to EXPIRED",
       "INSERT INTO certificates (certificate_id, issuer, status, issued_at, valid_until, "
       "issuer_signature, manifest_signature, creator_public_key, created_at, updated_at) "
       "VALUES ('c1', 'i', 'EXPIRED', now(), now(), 's', 'm', 'k', now(), now())",
       nullptr},
      {"certificate without reason code",
       "INSERT INTO certificates (certificate_id, issuer, status, issued_at, valid_until, "
       "issuer_signature, manifest_signature, creator_public_key, reason_code, created_at, "
       "updated_at) VALUES ('c2', 'i', 'active', now(), now(), 's', 'm', 'k', NULL, now(), now())",
       nullptr},
      {"audit record of a revocation by a named operator",
       "INSERT INTO audit_logs (operation_type, certificate_id, operator_identity, request_id, "
       "details, created_at) VALUES ('REVOKE', 'c2', 'ops@example.org', '', '{}', now())",
       nullptr},
      {"audit record of an unknown operation",
       "INSERT INTO audit_logs (operation_type, certificate_id, operator_identity, request_id, "
       "details, created_at) VALUES ('DELETE', 'c2', 'system', '', '{}', now())",
       &pg::ErrCheckViolation},
      {"malformed publisher key",
       "INSERT INTO publisher_keys (issuer, public_key_hex) VALUES ('p', 'xyz')",
       &pg::ErrCheckViolation},
  };
  // Each statement runs by itself on the pool, outside a shared transaction, so a refused one does
  // not abort those after it. Accepted rows stay in the database for the later cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pool_->Exec(c.sql);
    if (c.want == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(platform::errors::Is(r.error(), *c.want)) << r.error().message();
    }
  }
}

// A database made by the earlier schema, which refused a status other than active/revoked and
// operator identities other than the two built-in ones, loses those constraints at the next
// start; and a start on a migrated database takes no lock that waits for serving readers.
TEST_F(MigratedSchemaTest, RerunDropsOldConstraintsAndWaitsForNoWriterWhenNothingChanges) {
  for (const char* sql :
       {"ALTER TABLE certificates ADD CONSTRAINT certificates_status_check "
        "CHECK (status IN ('active', 'revoked'))",
        "ALTER TABLE audit_logs ADD CONSTRAINT audit_logs_operator_identity_check "
        "CHECK (operator_identity IN ('system', 'admin_key'))",
        "ALTER TABLE certificates ALTER COLUMN container_media_bytes SET STORAGE EXTENDED"}) {
    ASSERT_TRUE(pool_->Exec(sql).ok()) << sql;
  }
  ScopedCwd cwd(migrations_.parent_path());
  // Brings the altered schema back to its current form. This has to come before the writer starts,
  // because the locks these changes need would conflict with its own.
  ASSERT_TRUE(RunMigrations(*pool_).ok());
  auto left = pool_->QueryRow(
      "SELECT count(*) FROM pg_constraint WHERE conname IN ('certificates_status_check', "
      "'audit_logs_operator_identity_check')");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->Int64(0).value(), 0);
  auto storage = pool_->QueryRow(
      "SELECT attstorage::text FROM pg_attribute WHERE attrelid = 'certificates'::regclass "
      "AND attname = 'container_media_bytes'");
  ASSERT_TRUE(storage.ok());
  // The letter "e" is PostgreSQL's code for EXTERNAL storage: large values are kept out of line
  // and not compressed. The ALTER above had set EXTENDED, code "x", so the migration has changed
  // it back.
  EXPECT_EQ(storage->Text(0).value(), "e");

  // A writer inside a transaction holds ROW EXCLUSIVE on every table, as a serving registry or
  // usage service may for a while; ALTER TABLE, CREATE INDEX and CREATE TRIGGER would wait for
  // it even when they change nothing (here: fail after the lock time-out).
  auto writer = pool_->Begin();
  ASSERT_TRUE(writer.ok());
  // The order matters: the organization must exist before the token that refers to it. The
  // transaction stays open, so its locks are held throughout the second run.
  for (const char* sql : {
           "INSERT INTO certificates (certificate_id, issuer, status, issued_at, valid_until, "
           "issuer_signature, manifest_signature, creator_public_key) "
           "VALUES ('w', 'i', 'active', now(), now(), 's', 'm', 'k')",
           "INSERT INTO audit_logs (operation_type, certificate_id, operator_identity) "
           "VALUES ('ISSUE', 'w', 'system')",
           "INSERT INTO organizations (subject_id, status) VALUES ('o', 'ACTIVE')",
           "INSERT INTO api_bearer_tokens (token_hash, subject_id, status, issued_at) "
           "VALUES (repeat('a', 64), 'o', 'ACTIVE', now())",
           "INSERT INTO api_scope_grants (grant_id, grantee_subject_id, scope, status, issued_at) "
           "VALUES ('g', 'o', 'SCOPE_API_REGISTRY_READ', 'ACTIVE', now())",
           "INSERT INTO usage_events_dedup (dedup_hash, org_subject_id, asset_id, hashed_nonce) "
           "VALUES ('d', 'o', 'a', repeat('b', 64))",
           "INSERT INTO usage_stats_daily (aggregate_id, org_subject_id, asset_id, bucket_start) "
           "VALUES ('agg', 'o', 'a', now())",
           "INSERT INTO usage_stats (asset_id) VALUES ('u')",
           "INSERT INTO publisher_keys (issuer, public_key_hex) VALUES ('p', repeat('a', 64))",
       }) {
    ASSERT_TRUE(writer->Exec(sql).ok()) << sql;
  }
  // The time-out is in milliseconds and applies only to connections opened with this string.
  // Without it, a script that needs a conflicting lock would wait forever, since the writer is
  // rolled back by this same thread after RunMigrations returns.
  auto dsn = pg::WithConnOption(db_->dsn(), "options", "-c lock_timeout=2000");
  ASSERT_TRUE(dsn.ok());
  auto second = pg::Pool::Open(*dsn);
  ASSERT_TRUE(second.ok());
  platform::errors::Status again = RunMigrations(**second);
  EXPECT_TRUE(again.ok()) << again.error().message();
  (*second)->Close();
  ASSERT_TRUE(writer->Rollback().ok());
}

// A port on which nothing listens (bound and released again).
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialized, so the port is 0 and the kernel picks a free one at bind; getsockname then
  // reads back which one, in network byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(InitDBUnreachableTest, FailsWithThePingErrorWithinTheDeadline) {
  pg::SilentListener silent;
  struct Case {
    const char* name;
    int port;
  };
  const Case cases[] = {
      {"connection refused", ClosedPort()},
      {"server accepts but never answers", silent.port()},
  };
  // Both cases must report a ping error and not an open error: opening the pool does not reveal an
  // unreachable server, and the ping is the first step that does. The refused port fails at once,
  // while the silent one uses up the time limit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto db =
        InitDB(fmt::format("host=127.0.0.1 port={} user=orva dbname=orva sslmode=disable", c.port));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(db.ok());
    EXPECT_TRUE(db.error().message().starts_with("failed to ping database: "))
        << db.error().message();
    // Two seconds above the 5-second ping limit, so under 7 in all, to allow for connection set-up
    // and a slow machine.
    EXPECT_LT(elapsed, kPingTimeout + 2s);
  }
}

TEST(InitDBUnreachableTest, MalformedConnectionStringFailsToOpen) {
  // The word "port" has no "=" and value, which libpq rejects while parsing the string. The
  // failure therefore comes from opening the pool, before any network traffic.
  auto db = InitDB("host=127.0.0.1 port");
  ASSERT_FALSE(db.ok());
  EXPECT_TRUE(db.error().message().starts_with("failed to open database connection: "))
      << db.error().message();
}

}  // namespace
}  // namespace orva::repository
