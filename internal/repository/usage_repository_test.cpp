#include "internal/repository/usage_repository.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/domain/errors.h"
#include "internal/platform/pg/test_database.h"
#include "internal/platform/timefmt/rfc3339.h"
#include "internal/repository/init_db.h"
#include "internal/repository/usage_init_db.h"
#include "internal/repository/usage_memory_repository.h"
#include "internal/repository/usage_pg_repository.h"

namespace orva::repository {
namespace {

using platform::context::Context;

namespace fs = std::filesystem;
namespace pg = platform::pg;
using platform::timefmt::FakeClock;
using platform::timefmt::Time;
using namespace std::chrono_literals;

const Context kCtx{};

// The fallback is whatever the working directory is at the moment of the call, so call this before
// a ScopedCwd takes effect, as PutScript's callers do.
fs::path SourceDir() {
  const char* dir = std::getenv("ORVA_SOURCE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::current_path();
}

// Runs a test body with the working directory set to `dir`, restoring it afterwards.
class ScopedCwd {
 public:
  // old_ is initialised before the body switches directory, so it holds the original path. The
  // working directory belongs to the whole process, so code on other threads sees the change too.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

enum class StoreKind { kMemory, kPostgres };

// The contract both stores share, run against each.
class UsageRepositoryTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    // The clock starts at 10:00:00.75, so a store that kept fractions of a second, or rounded them
    // up, would fail the whole-second expectations below.
    clock_.Set(Time::Date(2024, 5, 1, 10, 0, 0, 750'000'000));
    if (GetParam() == StoreKind::kMemory) {
      repo_ = std::make_shared<InMemoryUsageRepository>(clock_);
      return;
    }
    // Skipping returns from SetUp with repo_, db_ and pool_ still null; the test body is then not
    // run, but TearDown is.
    if (!pg::TestDatabase::Available()) GTEST_SKIP() << "ORVA_TEST_PG_DSN not set";
    auto db = pg::TestDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
    // The guard restores the previous directory when SetUp returns, including the early return of
    // a failed ASSERT.
    ScopedCwd cwd(SourceDir());
    auto pool = InitDB(db_->dsn());
    ASSERT_TRUE(pool.ok()) << pool.error().message();
    pool_ = *pool;
    repo_ = std::make_shared<PgUsageRepository>(pool_, clock_);
  }
  void TearDown() override {
    // pool_ is null for the memory store and after a skipped or failed SetUp. Closing it here
    // comes before the fixture's members, and with them the test database, are destroyed.
    if (pool_) pool_->Close();
  }

  // A helper that returns a value cannot use ASSERT macros, so a failed addition is recorded as a
  // non-fatal failure and a default record is handed back for the caller's remaining expectations.
  UsageStat Add(const std::string& asset, int64_t n, const std::string& proof = "") {
    auto stat = repo_->IncrementUsageStat(kCtx, asset, n, proof);
    EXPECT_TRUE(stat.ok()) << stat.error().message();
    return stat.ok() ? *stat : UsageStat{};
  }

  // Members are destroyed in reverse order: the repository goes first, then the pool, the database
  // and last the clock. Keep this order, because the repository is built on the clock and the
  // pool.
  FakeClock clock_;
  std::unique_ptr<pg::TestDatabase> db_;
  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<UsageRepository> repo_;
};

// All three times are expected cut down to 10:00:00. The final read compares the whole record, so
// what an increment returns must equal what a later lookup finds.
TEST_P(UsageRepositoryTest, FirstAdditionCreatesTotalWithThreeEqualWholeSecondTimes) {
  UsageStat stat = Add("asset-1", 5);
  const Time want = Time::Date(2024, 5, 1, 10, 0, 0);
  EXPECT_EQ(stat.asset_id, "asset-1");
  EXPECT_EQ(stat.total_usage_count, 5);
  EXPECT_EQ(stat.publisher_opt_in_proof, "");
  EXPECT_EQ(stat.created_at, want);
  EXPECT_EQ(stat.last_synced_at, want);
  EXPECT_EQ(stat.updated_at, want);
  EXPECT_EQ(platform::timefmt::FormatRFC3339Nano(stat.updated_at.UTC()), "2024-05-01T10:00:00Z");

  auto read = repo_->GetUsageStat(kCtx, "asset-1");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, stat);
}

TEST_P(UsageRepositoryTest, AdditionsFollowEachOther) {
  struct Step {
    int64_t increment;
    const char* proof;
    int64_t want_total;
    const char* want_proof;
  };
  // The expected totals run on from step to step: 0 + 5 = 5, 5 + 3 = 8, 8 + 0 = 8, 8 - 10 = -2.
  // Inserting or reordering a step means recomputing those after it.
  constexpr Step kSteps[] = {
      {5, "p1", 5, "p1"},     // first addition stores the proof
      {3, "", 8, "p1"},       // an empty proof keeps the stored one
      {0, "", 8, "p1"},       // zero changes only the times
      {-10, "p2", -2, "p2"},  // negative additions are accepted; a new proof replaces
  };
  Time created;
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    SCOPED_TRACE(i);
    // Advancing before the addition puts step i at minute 1 + i, so step 0 happens at 10:01 and
    // step 3 at 10:04. created_at must stay at 10:01 while the other two times move.
    clock_.Advance(1min);
    UsageStat stat = Add("asset", kSteps[i].increment, kSteps[i].proof);
    if (i == 0) created = stat.created_at;
    EXPECT_EQ(stat.total_usage_count, kSteps[i].want_total);
    EXPECT_EQ(stat.publisher_opt_in_proof, kSteps[i].want_proof);
    EXPECT_EQ(stat.created_at, created);
    EXPECT_EQ(stat.last_synced_at, Time::Date(2024, 5, 1, 10, 1 + static_cast<int>(i), 0));
    EXPECT_EQ(stat.updated_at, stat.last_synced_at);
  }
}

// Comparing the exact message as well as the identity means a store may not wrap this error in
// text of its own. "KNOWN" shows that lookups are case-sensitive, and "" is unknown as long as
// nothing was added under it.
TEST_P(UsageRepositoryTest, UnknownAssetIsTheNamedErrorItself) {
  Add("known", 1);
  for (const char* asset : {"unknown", "", "KNOWN"}) {
    SCOPED_TRACE(asset);
    auto stat = repo_->GetUsageStat(kCtx, asset);
    ASSERT_FALSE(stat.ok());
    EXPECT_TRUE(stat.error().Is(domain::ErrUsageStatNotFound));
    EXPECT_EQ(stat.error().message(), domain::ErrUsageStatNotFound.message());
  }
}

TEST_P(UsageRepositoryTest, EmptyAndUnusualAssetIDsAreKeptApart) {
  Add("", 2);
  Add("a/b", 3);
  Add("ä <&>", 4);
  for (auto [asset, want] : {std::pair<const char*, int64_t>{"", 2}, {"a/b", 3}, {"ä <&>", 4}}) {
    auto stat = repo_->GetUsageStat(kCtx, asset);
    ASSERT_TRUE(stat.ok()) << asset;
    EXPECT_EQ(stat->total_usage_count, want) << asset;
  }
}

// `first` comes from an increment and `read` from a lookup. The second addition raises the stored
// total to 2 and sets a proof, and neither earlier record may show it.
TEST_P(UsageRepositoryTest, ReturnedRecordsDoNotChangeLater) {
  UsageStat first = Add("asset", 1);
  auto read = repo_->GetUsageStat(kCtx, "asset");
  ASSERT_TRUE(read.ok());
  Add("asset", 1, "proof");
  EXPECT_EQ(first.total_usage_count, 1);
  EXPECT_EQ(read->total_usage_count, 1);
  EXPECT_EQ(read->publisher_opt_in_proof, "");
}

// The maximum plus 1 does not fit in int64_t. The addition must fail rather than wrap to a
// negative total, and the stored value must survive the refusal.
TEST_P(UsageRepositoryTest, TotalBeyondInt64IsRefusedAndKept) {
  Add("big", std::numeric_limits<int64_t>::max());
  auto over = repo_->IncrementUsageStat(kCtx, "big", 1, "");
  EXPECT_FALSE(over.ok());
  auto read = repo_->GetUsageStat(kCtx, "big");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->total_usage_count, std::numeric_limits<int64_t>::max());
}

TEST_P(UsageRepositoryTest, ConcurrentAdditionsToOneAssetLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  // Worker threads only count failures here; the expectations run on the main thread after every
  // join.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The
    // references stay valid because all threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every thread starts on the same fresh asset, so first additions race too.
        auto stat = repo_->IncrementUsageStat(kCtx, "hot", t + 1, "");
        if (!stat.ok()) failures++;
        if (!repo_->GetUsageStat(kCtx, "hot").ok()) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto stat = repo_->GetUsageStat(kCtx, "hot");
  ASSERT_TRUE(stat.ok());
  // Thread t adds t + 1 fifty times, so the total is 50 * (1 + 2 + ... + 8) = 50 * 36 = 1800. A
  // lost update would leave it lower.
  EXPECT_EQ(stat->total_usage_count, kPerThread * kThreads * (kThreads + 1) / 2);
}

TEST_P(UsageRepositoryTest, BatchAdditionsStandAloneAndKeepTheirOrderPerAsset) {
  Add("big", std::numeric_limits<int64_t>::max());
  Add("b", 10, "old");
  // The explicit length keeps all three bytes; built from the literal alone, the string would end
  // at the NUL.
  const std::string with_nul("x\0y", 3);
  // More additions than one pipeline carries, a refused one in the middle, a NUL text (which
  // only PostgreSQL refuses) and one asset's additions spread over the batch (the later proof
  // wins, the empty one keeps it).
  std::vector<UsageIncrement> batch = {{"b", 1, "p1"}, {"a", 2, ""},      {"big", 1, ""},
                                       {"b", 3, ""},   {with_nul, 1, ""}, {"a", 4, "q"}};
  std::vector<std::string> many;
  // 150 additions over 70 names: m0 to m9 occur three times (m0 at i = 0, 70 and 140) and m10 to
  // m69 twice, which gives the totals 3 and 2 checked below.
  for (int i = 0; i < 150; ++i) many.push_back("m" + std::to_string(i % 70));
  for (const std::string& id : many) batch.push_back({id, 1, ""});
  batch.push_back({"b", 5, "p2"});

  auto out = repo_->IncrementUsageStats(kCtx, batch);
  ASSERT_EQ(out.size(), batch.size());
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    // Index 2 overflows "big" in either store; index 4 holds the NUL text. Every other addition
    // must succeed although it shares the batch with refused ones.
    const bool refused = i == 2 || (i == 4 && GetParam() == StoreKind::kPostgres);
    EXPECT_EQ(out[i].ok(), !refused) << (out[i].ok() ? "" : out[i].error().message());
  }
  // Each result shows the total right after its own addition, not the batch's final one: "b"
  // starts at 10 and goes to 11, 14 and 19.
  EXPECT_EQ(out[0]->total_usage_count, 11);
  EXPECT_EQ(out[3]->total_usage_count, 14);
  EXPECT_EQ(out.back()->total_usage_count, 19);
  EXPECT_EQ(out.back()->publisher_opt_in_proof, "p2");
  EXPECT_EQ(repo_->GetUsageStat(kCtx, "a")->total_usage_count, 6);
  EXPECT_EQ(repo_->GetUsageStat(kCtx, "a")->publisher_opt_in_proof, "q");
  EXPECT_EQ(repo_->GetUsageStat(kCtx, "b")->total_usage_count, 19);
  EXPECT_EQ(repo_->GetUsageStat(kCtx, "m0")->total_usage_count, 3);
  EXPECT_EQ(repo_->GetUsageStat(kCtx, "m69")->total_usage_count, 2);
  EXPECT_EQ(repo_->GetUsageStat(kCtx, "big")->total_usage_count,
            std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(repo_->IncrementUsageStats(kCtx, {}).empty());
}

// One addition of a test batch, owning its texts.
struct Addition {
  std::string asset_id;
  int64_t increment;
  std::string proof;
};

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A batch answers, addition by addition, what the same additions made one at a time answer: the
// same total, proof and times after each, the same refusals with the same texts, and the same
// totals afterwards. Each case runs twice in one store, under the prefixes "batch/" and
// "single/", over totals set up by `before`.
TEST_P(UsageRepositoryTest, BatchAnswersAsAdditionsOneByOne) {
  struct Case {
    const char* name;
    std::vector<Addition> before;
    std::vector<Addition> batch;
  };
  const std::string nul("n\0ul", 4);
  const std::vector<Case> kCases = {
      {"repeated assets, proofs replaced only by non-empty ones",
       {{"a", 10, "old"}, {"b", 1, ""}},
       {{"a", 1, ""},
        {"b", 2, "p"},
        {"a", 3, "q"},
        {"a", 4, ""},
        {"b", 5, ""},
        {"a", 6, "r"},
        {"c", 7, ""},
        {"c", 8, "s"}}},
      {"no proof in the batch keeps the stored one",
       {{"k", 1, "keep"}},
       {{"k", 1, ""}, {"k", 2, ""}, {"new", 3, ""}}},
      {"failing additions in the middle stand alone",
       {{"big", kMax, ""}},
       {{"x", 1, ""}, {"big", 1, ""}, {"x", 2, "p"}, {nul, 1, ""}, {"big", -1, ""}, {"x", 3, ""}}},
      {"a total that leaves the range on the way",
       {{"edge", kMax - 5, ""}},
       {{"edge", 10, ""}, {"edge", -10, ""}, {"edge", 4, ""}}},
      {"increments whose sum leaves the range",
       {},
       {{"sum", kMax, ""}, {"sum", kMax, ""}, {"sum", -kMax, ""}}},
      {"texts that need quoting in an array",
       {},
       {{"q\"uote", 1, "p\\1"},
        {"{brace},comma", 2, " "},
        {"NULL", 3, "NULL"},
        {" ", 4, "\""},
        {"ä <&>", 5, ""},
        {"q\"uote", 6, ""}}},
      {"a text PostgreSQL refuses", {}, {{"ok", 1, ""}, {"bad\xff", 1, ""}, {"ok", 2, ""}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* prefix : {"batch/", "single/"}) {
      for (const Addition& a : c.before) Add(prefix + a.asset_id, a.increment, a.proof);
    }
    std::vector<std::string> ids;
    for (const Addition& a : c.batch) ids.push_back("batch/" + a.asset_id);
    std::vector<UsageIncrement> batch;
    for (size_t i = 0; i < c.batch.size(); ++i) {
      batch.push_back({ids[i], c.batch[i].increment, c.batch[i].proof});
    }
    auto batched = repo_->IncrementUsageStats(kCtx, batch);
    ASSERT_EQ(batched.size(), batch.size());
    for (size_t i = 0; i < c.batch.size(); ++i) {
      SCOPED_TRACE(i);
      const Addition& a = c.batch[i];
      auto single = repo_->IncrementUsageStat(kCtx, "single/" + a.asset_id, a.increment, a.proof);
      ASSERT_EQ(batched[i].ok(), single.ok())
          << (single.ok() ? batched[i].error().message() : single.error().message());
      if (!single.ok()) {
        EXPECT_EQ(batched[i].error().message(), single.error().message());
        continue;
      }
      EXPECT_EQ(batched[i]->asset_id, ids[i]);
      UsageStat want = *single;
      want.asset_id = ids[i];
      EXPECT_EQ(*batched[i], want);
    }
    for (const Addition& a : c.batch) {
      auto from_batch = repo_->GetUsageStat(kCtx, "batch/" + a.asset_id);
      auto from_single = repo_->GetUsageStat(kCtx, "single/" + a.asset_id);
      ASSERT_EQ(from_batch.ok(), from_single.ok()) << a.asset_id;
      if (!from_single.ok()) continue;
      EXPECT_EQ(from_batch->total_usage_count, from_single->total_usage_count) << a.asset_id;
      EXPECT_EQ(from_batch->publisher_opt_in_proof, from_single->publisher_opt_in_proof);
    }
  }
}

// Many batches at once over the same assets (so that the PostgreSQL store combines them): no
// count is lost, and the totals the additions report fit one order of all of them: sorted, each
// is the one before plus its own increment.
TEST_P(UsageRepositoryTest, ConcurrentBatchesOnTheSameAssetsReportOneOrderOfAdditions) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  constexpr int kAssets = 10;
  struct Seen {
    int64_t total;
    int64_t increment;
  };
  std::mutex mu;
  std::vector<std::vector<Seen>> seen(kAssets);
  std::atomic<int> failures{0};
  std::vector<std::string> ids;
  for (int i = 0; i < kAssets; ++i) ids.push_back("same-" + std::to_string(i));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Every asset twice, the second time with another increment; both positive, so that
        // every total an asset passes through is reported once.
        std::vector<UsageIncrement> batch;
        for (int pass = 0; pass < 2; ++pass) {
          for (int i = 0; i < kAssets; ++i) {
            batch.push_back({ids[i], pass == 0 ? t + 1 : round + 1, ""});
          }
        }
        auto out = repo_->IncrementUsageStats(kCtx, batch);
        std::lock_guard lock(mu);
        if (out.size() != batch.size()) {
          failures++;
          continue;
        }
        for (size_t k = 0; k < out.size(); ++k) {
          if (!out[k].ok() || out[k]->asset_id != batch[k].asset_id) {
            failures++;
            continue;
          }
          seen[k % kAssets].push_back({out[k]->total_usage_count, batch[k].increment});
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kAssets; ++i) {
    SCOPED_TRACE(ids[i]);
    std::vector<Seen>& totals = seen[i];
    ASSERT_EQ(totals.size(), 2u * kThreads * kRounds);
    std::sort(totals.begin(), totals.end(),
              [](const Seen& x, const Seen& y) { return x.total < y.total; });
    int64_t before = 0;
    for (const Seen& s : totals) {
      ASSERT_EQ(s.total, before + s.increment);
      before = s.total;
    }
    auto stored = repo_->GetUsageStat(kCtx, ids[i]);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->total_usage_count, before);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, UsageRepositoryTest,
                         ::testing::Values(StoreKind::kMemory, StoreKind::kPostgres),
                         [](const auto& info) {
                           // The returned text becomes the last part of the test name, so it must
                           // be unique and free of spaces or punctuation.
                           return info.param == StoreKind::kMemory ? "Memory" : "Postgres";
                         });

// PostgreSQL-only behaviour: error texts, NUL bytes, InitUsageDB's two locations.
class PgUsageRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pg::TestDatabase::Available()) GTEST_SKIP() << "ORVA_TEST_PG_DSN not set";
    auto db = pg::TestDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
    // The pool is opened without InitDB, so the usage table does not exist until a test creates
    // it. FailuresCarryTheStoreTexts depends on that.
    auto pool = pg::Pool::Open(db_->dsn());
    ASSERT_TRUE(pool.ok());
    pool_ = *pool;
    // The process id keeps test processes running side by side apart, and remove_all clears what
    // an earlier process with the same id may have left.
    tmp_ = fs::temp_directory_path() / ("usage_init_" + std::to_string(::getpid()));
    fs::remove_all(tmp_);
    fs::create_directories(tmp_ / "sub");
  }
  void TearDown() override {
    if (pool_) pool_->Close();
    // tmp_ is still empty when SetUp was skipped or failed before setting it.
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }
  // Copies the real script to the same relative path below `dir`. Only "migrations" is created, so
  // kUsageMigrationFile has to lie directly in that directory.
  void PutScript(const fs::path& dir) {
    fs::create_directories(dir / "migrations");
    fs::copy_file(SourceDir() / kUsageMigrationFile, dir / kUsageMigrationFile);
  }

  std::unique_ptr<pg::TestDatabase> db_;
  std::shared_ptr<pg::Pool> pool_;
  fs::path tmp_;
};

TEST_F(PgUsageRepositoryTest, InitUsageDBFindsScriptHereOrInParentAndReruns) {
  PutScript(tmp_);
  {
    ScopedCwd cwd(tmp_);
    auto s = InitUsageDB(*pool_);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  {
    ScopedCwd cwd(tmp_ / "sub");  // through "../", and on a table that already exists
    auto s = InitUsageDB(*pool_);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  auto repo = std::make_shared<PgUsageRepository>(pool_);
  auto stat = repo->IncrementUsageStat(kCtx, "a", 1, "");
  EXPECT_TRUE(stat.ok()) << stat.error().message();
}

TEST_F(PgUsageRepositoryTest, InitUsageDBDoesNotTryTheBareFileName) {
  // A script that would run sits in the working directory under its bare name, so the call would
  // succeed if that name were tried. The expected text names the "../" path, the last one
  // attempted.
  std::ofstream(tmp_ / "002_usage_stats.sql") << "SELECT 1;";
  ScopedCwd cwd(tmp_);
  auto s = InitUsageDB(*pool_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "usage DB migration file unreadable: open ../migrations/002_usage_stats.sql: No such "
            "file or directory");
}

TEST_F(PgUsageRepositoryTest, InitUsageDBReportsRejectedScript) {
  fs::create_directories(tmp_ / "migrations");
  // The file is found but the server rejects its SQL. Only the prefix is compared, since the rest
  // of the message comes from the server; rfind(prefix, 0) == 0 means "starts with".
  std::ofstream(tmp_ / kUsageMigrationFile) << "CREATE TABLE broken (;";
  ScopedCwd cwd(tmp_);
  auto s = InitUsageDB(*pool_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("failed executing usage DB migration: ", 0), 0u)
      << s.error().message();
}

TEST_F(PgUsageRepositoryTest, FailuresCarryTheStoreTexts) {
  auto repo = std::make_shared<PgUsageRepository>(pool_);
  // No table yet: both statements fail on the server.
  auto add = repo->IncrementUsageStat(kCtx, "a", 1, "");
  ASSERT_FALSE(add.ok());
  EXPECT_EQ(add.error().message().rfind("failed to increment usage stat in postgres: ", 0), 0u)
      << add.error().message();
  // The store's text goes in front, yet the cause must still be recognisable through Is.
  EXPECT_TRUE(add.error().Is(pg::ErrUndefinedTable));
  auto get = repo->GetUsageStat(kCtx, "a");
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error().message().rfind("failed to query usage stat from postgres: ", 0), 0u)
      << get.error().message();
  // A failed query must not look like an asset without usage.
  EXPECT_FALSE(get.error().Is(domain::ErrUsageStatNotFound));

  // A closed pool stands for a database that has gone away.
  pool_->Close();
  add = repo->IncrementUsageStat(kCtx, "a", 1, "");
  ASSERT_FALSE(add.ok());
  EXPECT_EQ(add.error().message().rfind("failed to increment usage stat in postgres: ", 0), 0u);
}

// A check that only runs at commit, on the asset 'refused-at-commit', stands for a commit that
// fails (or a crash before it).
constexpr std::string_view kRefuseAtCommit = R"sql(
CREATE FUNCTION refuse_at_commit() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.asset_id = 'refused-at-commit' THEN RAISE EXCEPTION 'refused at commit'; END IF;
  RETURN NULL;
END $$;
CREATE CONSTRAINT TRIGGER refuse_at_commit AFTER INSERT OR UPDATE ON usage_stats
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_at_commit();)sql";

TEST_F(PgUsageRepositoryTest, BatchIsKeptWholeOrNotAtAll) {
  {
    ScopedCwd cwd(SourceDir());
    ASSERT_TRUE(InitUsageDB(*pool_).ok());
  }
  ASSERT_TRUE(pool_->ExecScript(kRefuseAtCommit).ok());
  auto repo = std::make_shared<PgUsageRepository>(pool_);
  const std::vector<UsageIncrement> batch = {{"a", 1, ""}, {"refused-at-commit", 1, ""}};
  auto out = repo->IncrementUsageStats(kCtx, batch);
  ASSERT_EQ(out.size(), 2u);
  for (const auto& o : out) {
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().message().rfind("failed to increment usage stat in postgres: ", 0), 0u)
        << o.error().message();
  }
  EXPECT_TRUE(repo->GetUsageStat(kCtx, "a").error().Is(domain::ErrUsageStatNotFound));

  // A batch that cannot even begin fails every addition with the store's text.
  pool_->Close();
  out = repo->IncrementUsageStats(kCtx, batch);
  ASSERT_EQ(out.size(), 2u);
  for (const auto& o : out) {
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().message().rfind("failed to increment usage stat in postgres: ", 0), 0u);
  }
}

// Counts the statements that write usage_stats (a statement-level trigger logs each one that
// is kept), which shows whether a batch went through as one statement or addition by addition.
constexpr std::string_view kLogWritingStatements = R"sql(
CREATE TABLE usage_statement_log (logged_at timestamptz NOT NULL DEFAULT now());
CREATE FUNCTION log_usage_statement() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO usage_statement_log DEFAULT VALUES;
  RETURN NULL;
END $$;
CREATE TRIGGER log_usage_statement AFTER INSERT ON usage_stats
  FOR EACH STATEMENT EXECUTE FUNCTION log_usage_statement();)sql";

int64_t WritingStatements(pg::Pool& pool) {
  auto row = pool.QueryRow("SELECT count(*) FROM usage_statement_log");
  EXPECT_TRUE(row.ok()) << row.error().message();
  if (!row.ok()) return -1;
  auto count = row->Int64(0);
  return count.ok() ? *count : -1;
}

TEST_F(PgUsageRepositoryTest, BatchTakesOneStatementUnlessAnAdditionMustFailAlone) {
  {
    ScopedCwd cwd(SourceDir());
    ASSERT_TRUE(InitUsageDB(*pool_).ok());
  }
  ASSERT_TRUE(pool_->ExecScript(kLogWritingStatements).ok());
  auto repo = std::make_shared<PgUsageRepository>(pool_);
  ASSERT_TRUE(repo->IncrementUsageStat(kCtx, "big", kMax, "").ok());
  struct Case {
    const char* name;
    std::vector<Addition> batch;
    int64_t statements;  // kept statements that wrote usage_stats
  };
  const Case kCases[] = {
      {"repeated assets, no proof", {{"b", 1, ""}, {"a", 2, ""}, {"b", 3, ""}}, 1},
      {"every asset's proofs from its first addition on",
       {{"a", 1, "p"}, {"b", 1, ""}, {"a", 1, ""}},
       1},
      {"an asset's additions before its first proof and after", {{"a", 1, ""}, {"a", 1, "q"}}, 2},
      // One statement fails and is rolled back; then one per kept addition.
      {"an addition that fails alone", {{"a", 1, ""}, {"big", 1, ""}, {"b", 1, ""}}, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<UsageIncrement> batch;
    for (const Addition& a : c.batch) batch.push_back({a.asset_id, a.increment, a.proof});
    const int64_t before = WritingStatements(*pool_);
    auto out = repo->IncrementUsageStats(kCtx, batch);
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].ok(), c.batch[i].asset_id != "big") << i;
    }
    EXPECT_EQ(WritingStatements(*pool_) - before, c.statements);
  }
}

// Two batches over the same assets, given in opposite orders and some of the assets new in each
// round, run side by side: neither waits for the other in a cycle (each stays one statement,
// which a deadlock would have broken), and no count is lost. They go through two stores over one
// database, as two processes would, so that neither store combines them into one group.
TEST_F(PgUsageRepositoryTest, ConcurrentBatchesInOppositeOrdersNeitherDeadlockNorLoseCounts) {
  {
    ScopedCwd cwd(SourceDir());
    ASSERT_TRUE(InitUsageDB(*pool_).ok());
  }
  ASSERT_TRUE(pool_->ExecScript(kLogWritingStatements).ok());
  PgUsageRepository forward_store(pool_);
  PgUsageRepository backward_store(pool_);
  constexpr int kAssets = 40;
  constexpr int kRounds = 30;
  constexpr int kAddsPerAsset = 2;  // each asset twice per batch, apart
  // Every fourth asset is new in each round, so first insertions race too.
  auto asset = [](int round, int i) {
    return i % 4 == 0 ? "r" + std::to_string(round) + "-" + std::to_string(i)
                      : "hot-" + std::to_string(i);
  };
  std::atomic<int> failures{0};
  auto run = [&](bool reversed) {
    PgUsageRepository& repo = reversed ? backward_store : forward_store;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::string> ids;
      for (int i = 0; i < kAssets; ++i) ids.push_back(asset(round, i));
      if (reversed) std::reverse(ids.begin(), ids.end());
      std::vector<UsageIncrement> batch;
      for (int k = 0; k < kAddsPerAsset; ++k) {
        for (const std::string& id : ids) batch.push_back({id, 1, ""});
      }
      for (const auto& outcome : repo.IncrementUsageStats(kCtx, batch)) {
        if (!outcome.ok()) failures++;
      }
    }
  };
  std::thread forward(run, false);
  std::thread backward(run, true);
  forward.join();
  backward.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(WritingStatements(*pool_), 2 * kRounds);
  for (int i = 0; i < kAssets; ++i) {
    const std::string id = asset(kRounds - 1, i);
    auto stat = forward_store.GetUsageStat(kCtx, id);
    ASSERT_TRUE(stat.ok()) << id;
    EXPECT_EQ(stat->total_usage_count, (i % 4 == 0 ? 2 : 2 * kRounds) * kAddsPerAsset) << id;
  }
}

TEST_F(PgUsageRepositoryTest, NulBytesAreRefusedNotTruncated) {
  {
    ScopedCwd cwd(SourceDir());
    ASSERT_TRUE(InitUsageDB(*pool_).ok());
  }
  auto repo = std::make_shared<PgUsageRepository>(pool_);
  // Seven bytes with a NUL in the middle. Passed on as a C string it would shrink to "abc", so the
  // lookup of "abc" below must find nothing.
  const std::string with_nul("abc\0def", 7);
  auto add = repo->IncrementUsageStat(kCtx, with_nul, 1, "");
  ASSERT_FALSE(add.ok());
  EXPECT_EQ(add.error().message().rfind("failed to increment usage stat in postgres: ", 0), 0u);
  EXPECT_TRUE(repo->GetUsageStat(kCtx, "abc").error().Is(domain::ErrUsageStatNotFound));
  // Looking up such an id reports an absent asset rather than a query failure, unlike the
  // increment, which is refused with the store's text.
  EXPECT_TRUE(repo->GetUsageStat(kCtx, with_nul).error().Is(domain::ErrUsageStatNotFound));
}

// Batches that the store combines into one group, in a known order: a first call over the asset
// "gate", whose row the test holds locked, leads a group of its own and waits on the lock; the
// batches queue behind it one at a time; then the lock is let go.
class PgUsageGroupTest : public PgUsageRepositoryTest {
 protected:
  void SetUp() override {
    PgUsageRepositoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ScopedCwd cwd(SourceDir());
    ASSERT_TRUE(InitUsageDB(*pool_).ok());
    repo_ = std::make_unique<PgUsageRepository>(pool_);
    ASSERT_TRUE(repo_->IncrementUsageStat(kCtx, "gate", 1, "").ok());
  }

  using Outcomes = std::vector<platform::errors::Result<UsageStat>>;

  // Locks the gate's row and starts the call that leads a group of its own and waits on it.
  void CloseGate() {
    auto lock = pool_->Begin();
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    gate_lock_.emplace(std::move(lock).value());
    ASSERT_TRUE(
        gate_lock_->Exec("SELECT 1 FROM usage_stats WHERE asset_id = $1 FOR UPDATE", {"gate"})
            .ok());
    gate_leader_ = std::thread([this] { gate_out_ = repo_->IncrementUsageStats(kCtx, kGate); });
    ASSERT_TRUE(WaitUntil([&] {
      auto waiting = pool_->QueryRow(
          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
          "wait_event_type = $1",
          {"Lock"});
      return waiting.ok() && waiting->Int64(0).ok() && *waiting->Int64(0) > 0;
    }));
  }
  // Lets the gate's call go on, and waits for it.
  void OpenGate() {
    if (gate_lock_) {
      EXPECT_TRUE(gate_lock_->Commit().ok());
    }
    gate_leader_.join();
    ASSERT_EQ(gate_out_.size(), 1u);
    EXPECT_TRUE(gate_out_[0].ok()) << gate_out_[0].error().message();
  }

  // Each batch's outcomes, in the order of `batches`.
  std::vector<Outcomes> RunAsOneGroup(const std::vector<std::vector<Addition>>& batches) {
    std::vector<std::vector<UsageIncrement>> views(batches.size());
    for (size_t b = 0; b < batches.size(); ++b) {
      for (const Addition& a : batches[b]) views[b].push_back({a.asset_id, a.increment, a.proof});
    }
    CloseGate();
    if (HasFatalFailure()) return {};
    std::vector<Outcomes> out(batches.size());
    std::vector<std::thread> callers;
    for (size_t b = 0; b < batches.size(); ++b) {
      callers.emplace_back([&, b] { out[b] = repo_->IncrementUsageStats(kCtx, views[b]); });
      EXPECT_TRUE(WaitUntil([&] { return repo_->QueuedBatches() == b + 1; }));
    }
    OpenGate();
    for (auto& th : callers) th.join();
    return out;
  }

  // Whether `done` came true; gives up after a minute, so that a fault fails the test instead
  // of hanging it.
  static bool WaitUntil(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 1min;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // A test that failed half-way leaves no call waiting on the gate.
  void TearDown() override {
    if (gate_leader_.joinable()) OpenGate();
    PgUsageRepositoryTest::TearDown();
  }

  static inline const std::vector<UsageIncrement> kGate = {{"gate", 1, ""}};
  std::unique_ptr<PgUsageRepository> repo_;
  std::optional<pg::Tx> gate_lock_;
  std::thread gate_leader_;
  Outcomes gate_out_;
};

TEST_F(PgUsageGroupTest, QueuedBatchesShareOneStatementAndReportTheirOrder) {
  ASSERT_TRUE(pool_->ExecScript(kLogWritingStatements).ok());
  const int64_t before = WritingStatements(*pool_);
  auto out = RunAsOneGroup({{{"s", 1, ""}, {"t", 2, "p"}}, {{"t", 3, ""}}, {{"s", 4, ""}}});
  ASSERT_EQ(out.size(), 3u);
  // The gate's group, then one statement for the three batches.
  EXPECT_EQ(WritingStatements(*pool_) - before, 2);
  struct Want {
    size_t batch, addition;
    int64_t total;
    const char* proof;
  };
  constexpr Want kWant[] = {{0, 0, 1, ""}, {0, 1, 2, "p"}, {1, 0, 5, "p"}, {2, 0, 5, ""}};
  for (const Want& w : kWant) {
    SCOPED_TRACE(testing::Message() << w.batch << "/" << w.addition);
    ASSERT_EQ(out[w.batch].size(), w.batch == 0 ? 2u : 1u);
    const auto& got = out[w.batch][w.addition];
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->total_usage_count, w.total);
    EXPECT_EQ(got->publisher_opt_in_proof, w.proof);
  }
}

TEST_F(PgUsageGroupTest, FailedCommitFailsEveryCallOfTheGroupAndTheNextGroupWorks) {
  ASSERT_TRUE(pool_->ExecScript(kRefuseAtCommit).ok());
  auto out = RunAsOneGroup({{{"a", 1, ""}, {"b", 2, "p"}},
                            {{"c", 1, ""}, {"refused-at-commit", 1, ""}},
                            {{"a", 3, ""}}});
  ASSERT_EQ(out.size(), 3u);
  for (const Outcomes& batch : out) {
    ASSERT_FALSE(batch.empty());
    for (const auto& o : batch) {
      ASSERT_FALSE(o.ok());
      EXPECT_EQ(o.error().message().rfind("failed to increment usage stat in postgres: ", 0), 0u)
          << o.error().message();
    }
  }
  for (const char* asset : {"a", "b", "c", "refused-at-commit"}) {
    EXPECT_TRUE(repo_->GetUsageStat(kCtx, asset).error().Is(domain::ErrUsageStatNotFound)) << asset;
  }
  out = RunAsOneGroup({{{"a", 1, ""}}, {{"a", 2, ""}}});
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[1].size(), 1u);
  ASSERT_TRUE(out[1][0].ok()) << out[1][0].error().message();
  EXPECT_EQ(out[1][0]->total_usage_count, 3);
  EXPECT_EQ(repo_->GetUsageStat(kCtx, "a")->total_usage_count, 3);
}

TEST_F(PgUsageGroupTest, AdditionThatFailsAloneFailsNoOtherCallOfTheGroup) {
  ASSERT_TRUE(repo_->IncrementUsageStat(kCtx, "big", kMax, "").ok());
  auto out = RunAsOneGroup({{{"x", 1, ""}, {"big", 1, ""}, {"y", 5, "pa"}},
                            {{"x", 2, "pb"}, {"y", 1, ""}},
                            {{"big", -1, ""}, {"x", 4, ""}}});
  ASSERT_EQ(out.size(), 3u);
  struct Want {
    size_t batch, addition;
    int64_t total;  // 0: refused
    const char* proof;
  };
  constexpr Want kWant[] = {{0, 0, 1, ""},   {0, 1, 0, ""},        {0, 2, 5, "pa"}, {1, 0, 3, "pb"},
                            {1, 1, 6, "pa"}, {2, 0, kMax - 1, ""}, {2, 1, 7, "pb"}};
  for (const Want& w : kWant) {
    SCOPED_TRACE(testing::Message() << w.batch << "/" << w.addition);
    ASSERT_LT(w.addition, out[w.batch].size());
    const auto& got = out[w.batch][w.addition];
    if (w.total == 0) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->total_usage_count, w.total);
    EXPECT_EQ(got->publisher_opt_in_proof, w.proof);
  }
  EXPECT_EQ(repo_->GetUsageStat(kCtx, "x")->total_usage_count, 7);
  EXPECT_EQ(repo_->GetUsageStat(kCtx, "y")->total_usage_count, 6);
  EXPECT_EQ(repo_->GetUsageStat(kCtx, "big")->total_usage_count, kMax - 1);
}

// A call still queued when its deadline passes leaves with the store's deadline error, and the
// group it would have joined goes on without it.
TEST_F(PgUsageGroupTest, QueuedCallPastItsDeadlineLeavesWithoutJoining) {
  CloseGate();
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<UsageIncrement> late = {{"late", 1, ""}, {"late", 2, ""}};
  auto out = repo_->IncrementUsageStats(Context::WithTimeout(20ms), late);
  EXPECT_EQ(repo_->QueuedBatches(), 0u);
  OpenGate();
  ASSERT_EQ(out.size(), 2u);
  for (const auto& o : out) {
    ASSERT_FALSE(o.ok());
    EXPECT_TRUE(o.error().Is(pg::ErrDeadlineExceeded)) << o.error().message();
    EXPECT_EQ(o.error().message(),
              "failed to increment usage stat in postgres: waiting for the batches before it: "
              "deadline exceeded");
  }
  EXPECT_TRUE(repo_->GetUsageStat(kCtx, "late").error().Is(domain::ErrUsageStatNotFound));
  EXPECT_EQ(repo_->GetUsageStat(kCtx, "gate")->total_usage_count, 2);
}

}  // namespace
}  // namespace orva::repository
