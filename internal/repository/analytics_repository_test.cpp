#include "internal/repository/analytics_repository.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/crypto/sha256.h"
#include "internal/platform/pg/errors.h"
#include "internal/repository/migrated_database.h"

namespace orva::repository {
namespace {

using namespace std::chrono_literals;
namespace errors = platform::errors;
namespace pg = platform::pg;
using platform::timefmt::Time;

const std::string kOrg = "urn:orva:id:" + std::string(64, '1');
const std::string kAsset(64, 'a');
const Time kNow = Time::FromUnix(1740832496);  // 2025-03-01T12:34:56Z

AnalyticsEvent Event(const std::string& asset, const std::string& nonce) {
  return {asset, platform::crypto::Sha256Hex(nonce)};
}

class AnalyticsRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MigratedDatabase::UnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto db = MigratedDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
  }
  void TearDown() override { db_.Close(); }

  int64_t Count(const std::string& sql) {
    auto row = db_.pool->QueryRow(sql);
    EXPECT_TRUE(row.ok()) << (row.ok() ? "" : row.error().message());
    if (!row.ok() || row->IsNull(0)) return 0;
    return row->Int64(0).value();
  }
  void Clear() {
    ASSERT_TRUE(db_.pool->Exec("DELETE FROM usage_events_dedup").ok());
    ASSERT_TRUE(db_.pool->Exec("DELETE FROM usage_stats_daily").ok());
  }

  MigratedDatabase db_;
};

TEST_F(AnalyticsRepositoryTest, CountsEachDistinctEventOncePerDay) {
  PgAnalyticsRepository store(db_.pool);
  const std::string other(64, 'b');
  AnalyticsBatch batch{
      kOrg,
      kNow,
      {Event(kAsset, "n1"), Event(other, "n1"), Event(kAsset, "n2"), Event(kAsset, "n1")}};
  auto first = store.RecordEvents({}, batch);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, 3);
  auto again = store.RecordEvents({}, batch);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(Count("SELECT usage_count FROM usage_stats_daily WHERE asset_id = '" + kAsset + "'"),
            2);
  EXPECT_EQ(Count("SELECT usage_count FROM usage_stats_daily WHERE asset_id = '" + other + "'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM usage_stats_daily WHERE bucket_start = "
                  "'2025-03-01T00:00:00Z'"),
            2);
  EXPECT_EQ(Count("SELECT count(*) FROM usage_events_dedup"), 3);
}

TEST_F(AnalyticsRepositoryTest, FailuresAreNamedAndStoreNothing) {
  PgAnalyticsRepository store(db_.pool);
  // The aggregate's count may not go negative; an existing row near the 64-bit limit makes the
  // upsert overflow after the dedup rows went in.
  const std::string aggregate =
      platform::crypto::Sha256Hex(kOrg + ":" + kAsset + ":2025-03-01T00:00:00Z");
  ASSERT_TRUE(db_.pool
                  ->Exec("INSERT INTO usage_stats_daily (aggregate_id, org_subject_id, asset_id, "
                         "bucket_start, usage_count) VALUES ($1, $2, $3, "
                         "'2025-03-01T00:00:00Z', 9223372036854775807)",
                         {aggregate, kOrg, kAsset})
                  .ok());
  auto overflow = store.RecordEvents({}, {kOrg, kNow, {Event(kAsset, "n1")}});
  ASSERT_FALSE(overflow.ok());
  EXPECT_TRUE(errors::Is(overflow.error(), ErrAnalyticsAggregateFailed))
      << overflow.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM usage_events_dedup"), 0);

  db_.pool->Close();
  auto closed = store.RecordEvents({}, {kOrg, kNow, {Event(kAsset, "n1")}});
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(errors::Is(closed.error(), ErrAnalyticsBeginFailed)) << closed.error().message();
}

TEST_F(AnalyticsRepositoryTest, DailyAggregatesPageInKeyOrderWithinTheWindow) {
  PgAnalyticsRepository store(db_.pool);
  const std::string other_org = "urn:orva:id:" + std::string(64, '2');
  // Four days of one asset, two assets on the second day, and another organization's row.
  for (int day = 0; day < 4; ++day) {
    const Time at = kNow.AddSeconds(int64_t{day} * 86400);
    ASSERT_TRUE(
        store.RecordEvents({}, {kOrg, at, {Event(kAsset, "d" + std::to_string(day))}}).ok());
  }
  ASSERT_TRUE(
      store
          .RecordEvents({}, {kOrg,
                             kNow.AddSeconds(86400),
                             {Event(std::string(64, 'b'), "x"), Event(std::string(64, 'b'), "y")}})
          .ok());
  ASSERT_TRUE(store.RecordEvents({}, {other_org, kNow, {Event(kAsset, "o")}}).ok());

  const Time start = Time::FromUnix(1740787200);  // 2025-03-01T00:00:00Z
  const Time end = start.AddSeconds(2 * 86400);   // three days
  std::vector<DailyAggregate> all;
  std::optional<DailyAggregateKey> after;
  for (int page = 0; page < 5; ++page) {
    auto got = store.ListDailyAggregates({}, kOrg, start, end, after, 2);
    ASSERT_TRUE(got.ok()) << got.error().message();
    all.insert(all.end(), got->begin(), got->end());
    if (got->size() < 2) break;
    after = DailyAggregateKey{got->back().bucket_start, got->back().aggregate_id};
  }
  ASSERT_EQ(all.size(), 4u);  // days 0, 1 (two assets), 2; not day 3, not the other organization
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_TRUE(all[i - 1].bucket_start < all[i].bucket_start ||
                (all[i - 1].bucket_start == all[i].bucket_start &&
                 all[i - 1].aggregate_id < all[i].aggregate_id));
  }
  EXPECT_EQ(all[0].bucket_start, start);
  EXPECT_EQ(all[0].asset_id, kAsset);
  EXPECT_EQ(all[0].usage_count, 1);
  int64_t second_day = 0;
  for (const DailyAggregate& a : all) {
    if (a.bucket_start == start.AddSeconds(86400)) second_day += a.usage_count;
  }
  EXPECT_EQ(second_day, 3);

  db_.pool->Close();
  auto closed = store.ListDailyAggregates({}, kOrg, start, end, std::nullopt, 2);
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(errors::Is(closed.error(), ErrAnalyticsQueryFailed));
}

// One transaction on a thread of its own, advanced one statement at a time by the test.
class SteppedTx {
 public:
  using Step = std::function<errors::Status(pg::Tx&)>;

  SteppedTx(pg::Pool& pool, std::vector<Step> steps) : steps_(std::move(steps)) {
    auto tx = pool.Begin();
    EXPECT_TRUE(tx.ok());
    tx_.emplace(std::move(tx).value());
    // Deadlocks are found after deadlock_timeout; shorter keeps the test quick (superuser only).
    (void)tx_->Exec("SET LOCAL deadlock_timeout = '200ms'");
    pid_ = tx_->QueryRow("SELECT pg_backend_pid()")->Int64(0).value();
    steps_.push_back([](pg::Tx& tx) { return tx.Commit(); });
  }
  ~SteppedTx() {
    if (running_.valid()) running_.wait();
  }

  [[nodiscard]] bool finished() const { return failure_.has_value() || next_ == steps_.size(); }
  [[nodiscard]] bool running() const { return running_.valid(); }
  [[nodiscard]] const std::optional<errors::Error>& failure() const { return failure_; }

  // Starts the next statement; it may block on another transaction's lock.
  void StartNext() {
    Step& step = steps_[next_++];
    running_ = std::async(std::launch::async, [this, &step] { return step(*tx_); });
  }
  // Collects a statement that has completed; false while it is still running.
  bool Collect() {
    if (!running_.valid()) return true;
    if (running_.wait_for(0ms) != std::future_status::ready) return false;
    errors::Status s = running_.get();
    if (!s.ok()) {
      failure_ = s.error();
      (void)tx_->Rollback();
    }
    return true;
  }
  [[nodiscard]] int64_t pid() const { return pid_; }

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
  std::optional<pg::Tx> tx_;
  std::future<errors::Status> running_;
  std::optional<errors::Error> failure_;
  int64_t pid_ = 0;
};

// Runs two stepped transactions in the order `schedule` names (0 or 1 per statement). A
// transaction whose statement waits on a lock is left waiting and the other one goes on; when
// both wait, the database must break the tie.
void RunSchedule(pg::Pool& observer, SteppedTx& a, SteppedTx& b, const std::vector<int>& schedule) {
  SteppedTx* txs[] = {&a, &b};
  auto waiting_on_lock = [&](const SteppedTx& t) {
    auto row = observer.QueryRow("SELECT cardinality(pg_blocking_pids($1::int)) > 0", {t.pid()});
    return row.ok() && row->Bool(0).value();
  };
  // Starts the transaction's next statement and returns once it completed or waits on a lock.
  auto advance = [&](SteppedTx& t) {
    t.StartNext();
    for (;;) {
      if (t.Collect()) return;
      if (waiting_on_lock(t)) return;
      std::this_thread::sleep_for(2ms);
    }
  };
  size_t k = 0;
  while (!(a.finished() && b.finished() && !a.running() && !b.running())) {
    for (SteppedTx* t : txs) (void)t->Collect();
    int pick = k < schedule.size() ? schedule[k] : 0;
    ++k;
    SteppedTx* first = txs[pick];
    SteppedTx* second = txs[1 - pick];
    if (!first->running() && !first->finished()) {
      advance(*first);
    } else if (!second->running() && !second->finished()) {
      advance(*second);
    } else {
      std::this_thread::sleep_for(5ms);  // both wait: a commit or the deadlock detector ends it
    }
  }
}

// Interleaving each event's dedup insert with its aggregate upsert lets batch {w, z} hold the
// aggregate while it waits for z, which batch {z} inserted and which now waits for the aggregate.
TEST_F(AnalyticsRepositoryTest, PerEventInterleavingDeadlocks) {
  constexpr std::string_view kDedup =
      "INSERT INTO usage_events_dedup (dedup_hash, org_subject_id, asset_id, hashed_nonce, "
      "created_at) VALUES ($1, $2, $3, $4, now()) "
      "ON CONFLICT (org_subject_id, asset_id, hashed_nonce) DO NOTHING";
  constexpr std::string_view kUpsert =
      "INSERT INTO usage_stats_daily (aggregate_id, org_subject_id, asset_id, bucket_start, "
      "usage_count) VALUES ('agg', $1, $2, '2025-03-01T00:00:00Z', 1) ON CONFLICT (aggregate_id) "
      "DO UPDATE SET usage_count = usage_stats_daily.usage_count + 1";
  auto dedup = [&](const std::string& nonce) -> SteppedTx::Step {
    return [&, nonce](pg::Tx& tx) -> errors::Status {
      const std::string digest = platform::crypto::Sha256Hex(nonce);
      auto r = tx.Exec(kDedup, {"d" + nonce, kOrg, kAsset, digest});
      return r.ok() ? errors::Ok() : errors::Status(r.error());
    };
  };
  SteppedTx::Step upsert = [&](pg::Tx& tx) -> errors::Status {
    auto r = tx.Exec(kUpsert, {kOrg, kAsset});
    return r.ok() ? errors::Ok() : errors::Status(r.error());
  };
  SteppedTx a(*db_.pool, {dedup("w"), upsert, dedup("z"), upsert});
  SteppedTx b(*db_.pool, {dedup("z"), upsert});
  RunSchedule(*db_.pool, a, b, {0, 0, 1, 1, 0});
  const bool a_deadlocked = a.failure() && errors::Is(*a.failure(), pg::ErrDeadlockDetected);
  const bool b_deadlocked = b.failure() && errors::Is(*b.failure(), pg::ErrDeadlockDetected);
  EXPECT_TRUE(a_deadlocked != b_deadlocked)
      << (a.failure() ? a.failure()->message() : "A committed") << " / "
      << (b.failure() ? b.failure()->message() : "B committed");
}

// The store's lock order: under every interleaving of its statements, batches {w, z} and {z} of
// one organization and asset both commit, and each nonce counts once.
TEST_F(AnalyticsRepositoryTest, EveryInterleavingOfOverlappingBatchesCommits) {
  const AnalyticsBatch first{kOrg, kNow, {Event(kAsset, "z"), Event(kAsset, "w")}};
  const AnalyticsBatch second{kOrg, kNow, {Event(kAsset, "z")}};
  auto steps_of = [](AnalyticsBatchWrite& write) {
    std::vector<SteppedTx::Step> steps;
    for (size_t i = 0; i < write.Steps(); ++i) {
      steps.push_back([&write, i](pg::Tx& tx) { return write.RunStep(i, tx, {}); });
    }
    return steps;
  };
  const size_t n = AnalyticsBatchWrite(first).Steps() + 1;  // statements and the commit
  const size_t m = AnalyticsBatchWrite(second).Steps() + 1;
  // Every placement of the first batch's n statements among n + m.
  int schedules = 0;
  for (uint32_t mask = 0; mask < (1u << (n + m)); ++mask) {
    if (static_cast<size_t>(__builtin_popcount(mask)) != m) continue;
    std::vector<int> schedule;
    for (size_t i = 0; i < n + m; ++i) schedule.push_back((mask >> i) & 1);
    SCOPED_TRACE(::testing::PrintToString(schedule));
    ++schedules;
    Clear();
    AnalyticsBatchWrite wa(first), wb(second);
    {
      SteppedTx a(*db_.pool, steps_of(wa));
      SteppedTx b(*db_.pool, steps_of(wb));
      RunSchedule(*db_.pool, a, b, schedule);
      ASSERT_FALSE(a.failure().has_value()) << a.failure()->message();
      ASSERT_FALSE(b.failure().has_value()) << b.failure()->message();
    }
    EXPECT_EQ(wa.Processed() + wb.Processed(), 2);
    EXPECT_EQ(Count("SELECT usage_count FROM usage_stats_daily"), 2);
    EXPECT_EQ(Count("SELECT count(*) FROM usage_events_dedup"), 2);
  }
  EXPECT_EQ(schedules, 35);
}

}  // namespace
}  // namespace orva::repository
