/*
 * Exercises AsyncConn and AsyncConnGroup on a single thread: the tests queue statements with Run()
 * and then turn the Asio loop by hand until the callbacks have filled local variables. Nothing is
 * sent or answered between those turns, so a test can line up a whole batch before the first
 * answer arrives. AsyncConnTest gives each test its own loop and database, plus a separate
 * blocking pool that acts on the server from outside the connection under test. Assertions then
 * compare the order of the answers, their error identities and the server process id, which tells
 * a kept connection from a reopened one.
 */
#include "internal/platform/pg/async_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <thread>

#include "internal/platform/pg/errors.h"
#include "internal/platform/pg/pool.h"
#include "internal/platform/pg/test_database.h"

namespace orva::platform::pg {
namespace {

using namespace std::chrono_literals;
using errors::Result;

class AsyncConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown, with admin_ and db_ left null.
    if (!TestDatabase::Available()) GTEST_SKIP() << "ORVA_TEST_PG_DSN not set";
    auto db = TestDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
    auto pool = Pool::Open(db_->dsn(), {});
    ASSERT_TRUE(pool.ok()) << pool.error().message();
    admin_ = std::move(pool).value();
  }
  void TearDown() override {
    if (admin_) admin_->Close();
  }

  // Runs the loop until `done` holds (false when it did not within `limit`).
  bool RunUntil(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      // A stopped context returns from run_one_for at once without running handlers, so without
      // the restart later statements would never be answered and the wait would spin until
      // `limit`.
      if (io_.stopped()) io_.restart();  // it stops whenever it runs out of work
      // Runs at most one handler and waits 10 ms at most, so both `done` and the time limit are
      // looked at again even when the loop stays quiet.
      io_.run_one_for(10ms);
    }
    return true;
  }

  // One statement run to its answer.
  Result<Rows> RunOne(AsyncConn& conn, std::string_view sql, std::vector<Param> params = {},
                      QueryOptions opts = {}) {
    std::optional<Result<Rows>> out;
    conn.Run(sql, std::move(params), opts, [&](Result<Rows> r) { out = std::move(r); });
    EXPECT_TRUE(RunUntil([&] { return out.has_value(); }));
    // After a timeout the caller gets an ordinary failed Result, so its own ok() check fails
    // instead of an empty optional being read.
    return out ? std::move(*out) : Result<Rows>(errors::Error::New("no answer"));
  }

  // Declared first and so destroyed last, after the database and the pool; an AsyncConn that is a
  // local of a test is gone before it.
  boost::asio::io_context io_;
  std::unique_ptr<TestDatabase> db_;
  std::shared_ptr<Pool> admin_;
};

TEST_F(AsyncConnTest, StatementsOfSeveralCallersAreAnsweredInOrder) {
  AsyncConnGroup group(db_->dsn());
  AsyncConn& conn = group.For(io_);
  EXPECT_EQ(&group.For(io_), &conn) << "one connection per loop";
  AsyncConnGroup pair(db_->dsn(), 2);
  AsyncConn& first = pair.For(io_);
  AsyncConn& second = pair.For(io_);
  EXPECT_NE(&first, &second);
  // With two connections per loop the third call wraps round to the first one.
  EXPECT_EQ(&pair.For(io_), &first) << "handed out in turn";
  EXPECT_NE(&first, &conn);
  // Three callers interleave two statement texts; all are sent before the first answer.
  constexpr int kCallers = 3, kEach = 40;
  std::vector<int> sent, answered;
  int errors_seen = 0;
  for (int i = 0; i < kEach; ++i) {
    for (int caller = 0; caller < kCallers; ++caller) {
      // Unique per statement, since i stays below 1000: the values sent run 0, 1000, 2000, 1, 1001
      // and so on up to 2039.
      const int value = caller * 1000 + i;
      sent.push_back(value);
      // Caller 1 uses a different text with the same result, so executions of two prepared
      // statements alternate on the connection.
      const std::string_view sql = caller == 1 ? "SELECT $1::int + 0" : "SELECT $1::int";
      conn.Run(sql, {value}, {}, [&answered, &errors_seen](Result<Rows> r) {
        if (!r.ok()) {
          ++errors_seen;
          return;
        }
        answered.push_back(static_cast<int>(r->row(0).Int64(0).value()));
      });
    }
  }
  // The loop has not run yet and Run() never answers from inside itself, so all 3 * 40 = 120
  // statements still count as pending.
  EXPECT_EQ(conn.pending(), sent.size());
  ASSERT_TRUE(RunUntil([&] { return answered.size() + errors_seen == sent.size(); }));
  EXPECT_EQ(errors_seen, 0);
  // Compares values and positions at once: an answer handed to the wrong place would show up here
  // even if no statement failed.
  EXPECT_EQ(answered, sent);
  EXPECT_EQ(conn.pending(), 0u);
}

TEST_F(AsyncConnTest, FailingStatementAffectsNoOther) {
  AsyncConn conn(io_, db_->dsn());
  ASSERT_TRUE(RunOne(conn, "CREATE TABLE t (n int PRIMARY KEY)").ok());
  // Sent together: each statement is its own transaction, so a failure undoes only itself.
  struct Case {
    const char* sql;
    int param;
    const char* sqlstate;  // nullptr: succeeds
  };
  // Order matters: the first insert makes the second a duplicate, 1 / (1 - 1) divides by zero, and
  // the final count must see exactly the rows 1 and 2.
  const Case kCases[] = {
      {"INSERT INTO t VALUES ($1)", 1, nullptr},
      {"INSERT INTO t VALUES ($1)", 1, "23505"},  // duplicate, executing a prepared statement
      {"SELECT 1 / ($1::int - 1)", 1, "22012"},
      {"SELEC $1", 1, "42601"},  // fails at prepare
      {"INSERT INTO t VALUES ($1)", 2, nullptr},
      {"SELEC $1", 2, "42601"},  // prepared again, fails again
      {"SELECT count(*) FROM t WHERE n >= $1", 1, nullptr},
  };
  std::vector<std::optional<Result<Rows>>> out(std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    conn.Run(kCases[i].sql, {kCases[i].param}, {},
             [&out, i](Result<Rows> r) { out[i] = std::move(r); });
  }
  // Answers come in the order of sending, so once the last slot is filled the earlier ones are
  // too.
  ASSERT_TRUE(RunUntil([&] { return out.back().has_value(); }));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].sql);
    ASSERT_TRUE(out[i].has_value());
    if (kCases[i].sqlstate == nullptr) {
      EXPECT_TRUE(out[i]->ok()) << out[i]->error().message();
    } else {
      ASSERT_FALSE(out[i]->ok());
      EXPECT_EQ(SqlState(out[i]->error()), kCases[i].sqlstate) << out[i]->error().message();
    }
  }
  EXPECT_EQ(out.back()->value().row(0).Int64(0).value(), 2);
}

TEST_F(AsyncConnTest, DeadlineCancelsTheRunningStatementAndKeepsTheConnection) {
  AsyncConn conn(io_, db_->dsn());
  ASSERT_TRUE(RunOne(conn, "SELECT 1").ok());
  const int pid = conn.BackendPid();
  ASSERT_NE(pid, 0);
  const auto start = std::chrono::steady_clock::now();
  std::optional<Result<Rows>> slow, next;
  // The sleep of 30 s is longer than the 20 s limit of RunUntil, so the test can only pass if the
  // server really stops the statement early.
  conn.Run("SELECT pg_sleep($1::int)", {30}, {.deadline = std::chrono::steady_clock::now() + 200ms},
           [&](Result<Rows> r) { slow = std::move(r); });
  conn.Run("SELECT $1::int", {7}, {}, [&](Result<Rows> r) { next = std::move(r); });
  ASSERT_TRUE(RunUntil([&] { return slow.has_value(); }));
  ASSERT_FALSE(slow->ok());
  EXPECT_TRUE(errors::Is(slow->error(), ErrDeadlineExceeded)) << slow->error().message();
  // The statement behind it runs once the server has stopped the late one, long before the
  // sleep would have ended, on the same connection.
  ASSERT_TRUE(RunUntil([&] { return next.has_value(); }));
  ASSERT_TRUE(next->ok()) << next->error().message();
  EXPECT_EQ(next->value().row(0).Int64(0).value(), 7);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // An unchanged process id shows that the cancel did not cost the connection.
  EXPECT_EQ(conn.BackendPid(), pid);
}

TEST_F(AsyncConnTest, TerminatedConnectionFailsItsStatementThenReconnects) {
  AsyncConn conn(io_, db_->dsn());
  ASSERT_TRUE(RunOne(conn, "SELECT 1").ok());
  const int pid = conn.BackendPid();
  std::optional<Result<Rows>> pending;
  conn.Run("SELECT pg_sleep($1::int)", {30}, {}, [&](Result<Rows> r) { pending = std::move(r); });
  io_.poll();  // connected and sent
  // This call blocks the thread that also runs io_, so the AsyncConn notices the loss only when
  // RunUntil turns the loop again.
  auto killed = admin_->QueryRow("SELECT pg_terminate_backend($1)", {pid});
  ASSERT_TRUE(killed.ok()) << killed.error().message();
  ASSERT_TRUE(RunUntil([&] { return pending.has_value(); }));
  ASSERT_FALSE(pending->ok());
  EXPECT_TRUE(IsConnectionFailure(pending->error())) << pending->error().message();

  auto again = RunOne(conn, "SELECT pg_backend_pid()");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_NE(again->row(0).Int64(0).value(), pid);
  EXPECT_EQ(conn.BackendPid(), again->row(0).Int64(0).value());
}

TEST_F(AsyncConnTest, RefusesPastItsQueueBoundAndWhenTheServerCannotBeReached) {
  // Statements 0 and 1 fill the queue while the connection is still to be opened, so statement 2
  // is refused. Hence out[0] belongs to statement 2, and out[1] and out[2] to statements 0 and 1.
  AsyncConn conn(io_, db_->dsn(), {.max_pending = 2});
  std::vector<Result<Rows>> out;
  for (int i = 0; i < 3; ++i) {
    conn.Run("SELECT $1::int", {i}, {}, [&](Result<Rows> r) { out.push_back(std::move(r)); });
  }
  ASSERT_TRUE(RunUntil([&] { return out.size() == 3; }));
  // The refusal comes first: it is answered from the loop at once.
  ASSERT_FALSE(out[0].ok());
  EXPECT_TRUE(errors::Is(out[0].error(), ErrQueueFull));
  EXPECT_TRUE(out[1].ok());
  EXPECT_TRUE(out[2].ok());

  // Relies on nothing listening on port 1 of the local host; the statement queued during the
  // attempt receives the connect error.
  AsyncConn nowhere(io_, "host=127.0.0.1 port=1 connect_timeout=5 dbname=none");
  auto r = RunOne(nowhere, "SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsConnectionFailure(r.error())) << r.error().message();
}

}  // namespace
}  // namespace orva::platform::pg
