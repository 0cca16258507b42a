/*
 * Tests the blocking PostgreSQL client end to end against a real server: parameters and typed
 * readers, error identities, transactions, prepared statements, pipelines and the pool's
 * bookkeeping. PgTest gives each test a database and a pool of its own, so tables and pool limits
 * set by one test do not reach another. Where the pool's behaviour matters, the tests identify
 * connections by their server process id and compare the counters from Stats(). The plain TEST
 * cases need no test database: they parse timestamps, or open pools that never reach a working
 * server.
 */
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "internal/platform/pg/errors.h"
#include "internal/platform/pg/pool.h"
#include "internal/platform/pg/silent_listener.h"
#include "internal/platform/pg/test_database.h"

namespace orva::platform::pg {
namespace {

using namespace std::chrono_literals;
using errors::Result;
using errors::Status;

// Deadlines are points on the steady clock, so a change of the wall clock during a test does not
// move them.
Deadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestDatabase::Available()) GTEST_SKIP() << "ORVA_TEST_PG_DSN not set";
    auto db = TestDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
    pool_ = OpenPool({});
  }
  void TearDown() override {
    // Null when SetUp skipped the test or failed early, since TearDown runs in those cases too.
    if (pool_) pool_->Close();
  }

  // Uses EXPECT because ASSERT cannot leave a function that returns a value; a failed open is
  // reported and yields null.
  std::shared_ptr<Pool> OpenPool(PoolOptions options) {
    auto pool = Pool::Open(db_->dsn(), options);
    EXPECT_TRUE(pool.ok()) << pool.error().message();
    return pool.ok() ? pool.value() : nullptr;
  }

  // Declared before pool_, so the pool handle is let go before the database object.
  std::unique_ptr<TestDatabase> db_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(PgTest, TextIntegerBoolAndNullParametersRoundTrip) {
  std::optional<std::string> absent;
  // The integer is -(2^53 + 1), which a double cannot hold, so a detour through floating point
  // would change it. $4 and $5 reach NULL by two routes, Param::Null() and an empty optional; $6
  // is an optional that has a value.
  auto row = pool_->QueryRow(
      "SELECT $1::text, $2::bigint, $3::bool, $4::text IS NULL, $5::text IS NULL, $6::text",
      {"héllo 'quoted'", int64_t{-9007199254740993}, true, Param::Null(), absent,
       std::optional<std::string>("x")});
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->Text(0).value(), "héllo 'quoted'");
  EXPECT_EQ(row->Int64(1).value(), -9007199254740993);
  EXPECT_TRUE(row->Bool(2).value());
  EXPECT_TRUE(row->Bool(3).value());
  EXPECT_TRUE(row->Bool(4).value());
  EXPECT_EQ(row->OptionalText(5), "x");

  auto null_row = pool_->QueryRow("SELECT NULL::text");
  ASSERT_TRUE(null_row.ok());
  EXPECT_TRUE(null_row->IsNull(0));
  // The plain reader treats NULL as an error, while OptionalText reports it as an absent value.
  EXPECT_FALSE(null_row->Text(0).ok());
  EXPECT_EQ(null_row->OptionalText(0), std::nullopt);
}

TEST_F(PgTest, TextParameterWithNulByteIsRefused) {
  // The explicit length 3 keeps the inner NUL in the string. Text parameters go to libpq as
  // NUL-terminated strings, so sending this one would store just "a"; it has to be refused
  // instead.
  auto r = pool_->QueryRow("SELECT $1::text", {std::string("a\0b", 3)});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("NUL"), std::string::npos);
}

TEST_F(PgTest, ByteaRoundTripsInBinaryAndTextFormat) {
  ASSERT_TRUE(pool_->ExecScript("CREATE TABLE blobs (id int PRIMARY KEY, data bytea)").ok());
  // A little over 3 MiB, 3145735 bytes, filled from a fixed seed so that a failure can be repeated
  // with the same content.
  std::string blob(3 * 1024 * 1024 + 7, '\0');
  std::mt19937 rng(42);
  for (char& c : blob) c = static_cast<char>(rng());
  blob[0] = '\0';  // leading zero bytes must survive too

  // `blob` is borrowed and lives past the call, while the temporary empty string is handed over.
  // Row 2 holds an empty byte string and row 3 NULL, which the reads below must keep apart.
  auto inserted = pool_->Exec("INSERT INTO blobs VALUES (1, $1), (2, $2), (3, NULL)",
                              {Param::Bytes(blob), Param::Bytes(std::string())});
  ASSERT_TRUE(inserted.ok()) << inserted.error().message();
  EXPECT_EQ(*inserted, 3);

  auto len = pool_->QueryRow("SELECT octet_length(data) FROM blobs WHERE id = 1");
  ASSERT_TRUE(len.ok());
  // Measured on the server, so a fault in sending shows here before the reading side is involved.
  EXPECT_EQ(len->Int64(0).value(), static_cast<int64_t>(blob.size()));

  // The same rows are read in both formats; in text format Bytea has to turn the server's text
  // form back into bytes.
  for (ResultFormat format : {ResultFormat::kBinary, ResultFormat::kText}) {
    SCOPED_TRACE(format == ResultFormat::kBinary ? "binary" : "text");
    QueryOptions opts;
    opts.result_format = format;
    auto rows = pool_->Query("SELECT data FROM blobs ORDER BY id", {}, opts);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), 3);
    auto big = rows->row(0).Bytea(0);
    ASSERT_TRUE(big.ok()) << big.error().message();
    ASSERT_TRUE(big->has_value());
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(**big == blob);
    // Present but empty, in contrast to the nullopt of the NULL row after it.
    EXPECT_EQ(rows->row(1).Bytea(0).value(), std::optional<std::string>(""));
    EXPECT_EQ(rows->row(2).Bytea(0).value(), std::nullopt);
  }
}

TEST_F(PgTest, TypedReadersAcceptBinaryResults) {
  QueryOptions opts;
  opts.result_format = ResultFormat::kBinary;
  // One column for each integer width: -70000 does not fit in 16 bits and 5000000000 does not fit
  // in 32, so Int64 has to go by the width that was sent.
  auto row = pool_->QueryRow(
      "SELECT 7::smallint, -70000::int, 5000000000::bigint, false, "
      "timestamptz '2025-03-01 12:00:00.25+00'",
      {}, opts);
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->Int64(0).value(), 7);
  EXPECT_EQ(row->Int64(1).value(), -70000);
  EXPECT_EQ(row->Int64(2).value(), 5000000000);
  EXPECT_FALSE(row->Bool(3).value());
  // The fraction .25 comes back as 250000 microseconds, padded to six digits.
  EXPECT_EQ(FormatTimestamp(row->Time(4).value()), "2025-03-01T12:00:00.250000Z");
}

TEST_F(PgTest, TimestampsRoundTripAsTheSameInstant) {
  using namespace std::chrono;
  const sys_seconds t = sys_days(year(2025) / 3 / 1) + 12h;
  // 13:00 at +01 is 12:00 UTC. Letting the server compare as well catches an error that formatting
  // and parsing would cancel out between them.
  auto row = pool_->QueryRow("SELECT $1::timestamptz, $1::timestamptz = '2025-03-01 13:00+01'",
                             {Param::Time(t)});
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->Time(0).value(), t);
  EXPECT_TRUE(row->Bool(1).value());
}

TEST(ParseTimestampTest, ReadsServerTextForms) {
  using namespace std::chrono;
  const Timestamp base = sys_days(year(2025) / 3 / 1) + 12h;
  struct Case {
    const char* text;
    Timestamp want;
  };
  // Each text names noon UTC, some with a fraction. 17:30 at +05:30 and 07:00 at -05 both come to
  // 12:00; nine fraction digits are cut to 123456 microseconds, not rounded to 123457; a text
  // without an offset counts as UTC.
  const Case cases[] = {
      {"2025-03-01 12:00:00+00", base},
      {"2025-03-01 12:00:00.5+00", base + 500ms},
      {"2025-03-01 12:00:00.123456789+00", base + 123456us},
      {"2025-03-01 17:30:00+05:30", base},
      {"2025-03-01 07:00:00-05", base},
      {"2025-03-01T12:00:00Z", base},
      {"2025-03-01 12:00:00", base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseTimestamp(c.text);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(*t, c.want);
  }
  // In turn: no finite instant, a day that does not exist, a decimal point without digits, missing
  // seconds, and an era suffix. Each must be an error and not a nearby time.
  for (const char* bad : {"infinity", "2025-02-30 00:00:00+00", "2025-03-01 12:00:00.+00",
                          "2025-03-01 12:00+00", "2025-03-01 12:00:00 BC"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseTimestamp(bad).ok());
  }
}

TEST_F(PgTest, SingleRowQueryWithoutMatchReportsErrNoRows) {
  // The condition compares 'something' with 'nothing', so the query succeeds on the server with
  // zero rows; the error is made on the client side.
  auto row = pool_->QueryRow("SELECT 1 WHERE $1::text = 'nothing'", {"something"});
  ASSERT_FALSE(row.ok());
  EXPECT_TRUE(errors::Is(row.error(), ErrNoRows));
  // Callers add context before they look at the cause, so the identity has to survive wrapping.
  EXPECT_TRUE(errors::Is(row.error().Wrap("failed to retrieve certificate"), ErrNoRows));
}

TEST_F(PgTest, ExecReportsRowsAffected) {
  ASSERT_TRUE(pool_->ExecScript("CREATE TABLE t (id int PRIMARY KEY, v text)").ok());
  EXPECT_EQ(pool_->Exec("INSERT INTO t VALUES (1,'a'),(2,'b'),(3,'c')").value(), 3);
  // Ids 2 and 3 match, hence 2.
  EXPECT_EQ(pool_->Exec("UPDATE t SET v = $1 WHERE id >= $2", {"z", 2}).value(), 2);
  // Matching no row is a success with count 0, unlike QueryRow, which reports ErrNoRows.
  EXPECT_EQ(pool_->Exec("UPDATE t SET v = 'q' WHERE id = $1", {99}).value(), 0);
  EXPECT_EQ(pool_->Exec("DELETE FROM t").value(), 3);
}

TEST_F(PgTest, ServerErrorsCarryTheirSqlState) {
  ASSERT_TRUE(pool_->ExecScript("CREATE TABLE u (id text PRIMARY KEY)").ok());
  ASSERT_TRUE(pool_->Exec("INSERT INTO u VALUES ($1)", {"a"}).ok());
  auto dup = pool_->Exec("INSERT INTO u VALUES ($1)", {"a"});
  ASSERT_FALSE(dup.ok());
  // The checks on `wrapped` go through an added layer, as they would in a store that puts its own
  // message on top.
  errors::Error wrapped = dup.error().Wrap("failed to save certificate");
  EXPECT_TRUE(errors::Is(wrapped, ErrUniqueViolation));
  EXPECT_FALSE(errors::Is(wrapped, ErrCheckViolation));
  EXPECT_EQ(SqlState(wrapped), "23505");
  // A constraint violation leaves the connection usable and must not be taken for a lost one.
  EXPECT_FALSE(IsConnectionFailure(wrapped));
  EXPECT_NE(dup.error().message().find("duplicate key"), std::string::npos);
  EXPECT_NE(dup.error().message().find("(SQLSTATE 23505)"), std::string::npos);

  auto syntax = pool_->Exec("SELEC 1");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(SqlState(syntax.error()), "42601");
  EXPECT_EQ(SqlState(errors::Error::New("SQLSTATE 23505")), "");  // look-alike text only
}

TEST_F(PgTest, TransactionRollsBackOnScopeExitAndCommitsOnRequest) {
  ASSERT_TRUE(pool_->ExecScript("CREATE TABLE t (id int PRIMARY KEY)").ok());
  {
    // Never committed: leaving this block destroys the transaction, and that must roll it back.
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)").ok());
    // Inside the transaction the row is visible; another connection does not see it.
    EXPECT_EQ(tx->QueryRow("SELECT count(*) FROM t")->Int64(0).value(), 1);
    // The transaction occupies its connection, so the pool runs this on another one, which cannot
    // see the uncommitted row.
    EXPECT_EQ(pool_->QueryRow("SELECT count(*) FROM t")->Int64(0).value(), 0);
  }
  EXPECT_EQ(pool_->QueryRow("SELECT count(*) FROM t")->Int64(0).value(), 0);

  auto tx = pool_->Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (2)").ok());
  ASSERT_TRUE(tx->Commit().ok());
  // A finished transaction refuses further statements; had row 3 been written, the count below
  // would be 2.
  EXPECT_TRUE(errors::Is(tx->Exec("INSERT INTO t VALUES (3)").error(), ErrTxDone));
  EXPECT_TRUE(errors::Is(tx->Commit().error(), ErrTxDone));
  EXPECT_EQ(pool_->QueryRow("SELECT count(*) FROM t")->Int64(0).value(), 1);
  EXPECT_EQ(pool_->Stats().open, pool_->Stats().idle);  // every connection came back
}

TEST_F(PgTest, CommitAfterFailedStatementReportsRollback) {
  ASSERT_TRUE(pool_->ExecScript("CREATE TABLE t (id int PRIMARY KEY)").ok());
  auto tx = pool_->Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)").ok());
  // The duplicate key puts the whole transaction into the failed state, the first insert included.
  EXPECT_FALSE(tx->Exec("INSERT INTO t VALUES (1)").ok());
  // PostgreSQL answers COMMIT of a failed transaction with a rollback and no error, so the client
  // has to turn that into ErrTxCommitRollback; otherwise the caller would believe its data was
  // stored.
  Status commit = tx->Commit();
  ASSERT_FALSE(commit.ok());
  EXPECT_TRUE(errors::Is(commit.error(), ErrTxCommitRollback));
  EXPECT_EQ(pool_->QueryRow("SELECT count(*) FROM t")->Int64(0).value(), 0);
}

// How many prepared statements of the connection behind `q` have exactly this text.
int64_t PreparedCount(Queryer& q, std::string_view sql) {
  // The view lists only the statements of the session that asks, so `q` has to run on the very
  // connection being examined. This query's own text differs from `sql` and is not counted.
  auto row = q.QueryRow("SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", {sql});
  EXPECT_TRUE(row.ok()) << row.error().message();
  // -1 can never equal a real count, so the caller's comparison fails as well.
  if (!row.ok()) return -1;
  auto n = row->Int64(0);
  return n.ok() ? *n : -1;
}

TEST_F(PgTest, StatementsArePreparedOncePerConnectionAndParameterTypes) {
  // One connection is held throughout because prepared statements belong to a server session;
  // separate pool calls might land on different ones.
  auto conn = pool_->Acquire();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  constexpr std::string_view kLength = "SELECT octet_length($1)";
  // octet_length counts bytes: "héllo" gives 6, the same as the size of its UTF-8 string_view.
  // Three different values must share one prepared statement.
  for (const char* text : {"a", "héllo", ""}) {
    auto row = conn->QueryRow(kLength, {text});
    ASSERT_TRUE(row.ok()) << row.error().message();
    EXPECT_EQ(row->Int64(0).value(), static_cast<int64_t>(std::string_view(text).size()));
  }
  EXPECT_EQ(PreparedCount(*conn, kLength), 1);
  // The same text with a byte-string parameter is a statement of its own (bytea, not text).
  auto bytes = conn->QueryRow(kLength, {Param::Bytes(std::string("\0\1\2", 3))});
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  EXPECT_EQ(bytes->Int64(0).value(), 3);
  // One entry for the text parameter and one for bytea, under the same SQL text.
  EXPECT_EQ(PreparedCount(*conn, kLength), 2);
}

TEST_F(PgTest, PreparedStatementsOutliveRollbackAndFailedPreparesAreNotKept) {
  // With a single connection allowed, the transaction and the later Acquire are bound to use the
  // same server session.
  auto pool = OpenPool({.max_open = 1, .max_idle = 1});
  constexpr std::string_view kAdd = "SELECT $1::int + 1";
  {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    // Prepares kAdd inside the transaction. PostgreSQL does not undo a prepare on rollback, so
    // forgetting the statement on the client would make it prepare a second copy later.
    ASSERT_TRUE(tx->QueryRow(kAdd, {1}).ok());
    // A statement the server cannot parse fails as it always did, and is not remembered.
    auto bad = tx->QueryRow("SELECT $1::int +");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(SqlState(bad.error()), "42601");
    EXPECT_FALSE(tx->QueryRow(kAdd, {2}).ok());  // the transaction is aborted
    ASSERT_TRUE(tx->Rollback().ok());
  }
  // The one connection of the pool still knows the statement after the rollback.
  auto conn = pool->Acquire();
  ASSERT_TRUE(conn.ok());
  auto row = conn->QueryRow(kAdd, {41});
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->Int64(0).value(), 42);
  // Exactly 1: the statement was neither lost in the rollback nor prepared again.
  EXPECT_EQ(PreparedCount(*conn, kAdd), 1);
  EXPECT_EQ(PreparedCount(*conn, "SELECT $1::int +"), 0);
  conn->Release();
  pool->Close();
}

TEST_F(PgTest, PipelineReportsEachStatementAndSkipsTheRestAfterAFailure) {
  ASSERT_TRUE(pool_->ExecScript("CREATE TABLE p (id int PRIMARY KEY)").ok());
  // RETURNING id * 10 gives every insert a row to check, so id 1 must answer 10.
  constexpr std::string_view kInsert = "INSERT INTO p VALUES ($1) RETURNING id * 10";
  const Param one[] = {1}, two[] = {2}, three[] = {3};
  {
    // Outside a transaction the pipeline is one implicit transaction: the failure undoes it.
    auto conn = pool_->Acquire();
    ASSERT_TRUE(conn.ok());
    // The second insert repeats key 1 and fails; the third would be valid by itself but is
    // skipped.
    const Statement statements[] = {{kInsert, one}, {kInsert, one}, {kInsert, two}};
    auto results = conn->Pipeline(statements);
    ASSERT_TRUE(results.ok()) << results.error().message();
    ASSERT_EQ(results->size(), 3u);
    ASSERT_TRUE((*results)[0].ok());
    EXPECT_EQ((*results)[0]->row(0).Int64(0).value(), 10);
    EXPECT_TRUE(errors::Is((*results)[1].error(), ErrUniqueViolation));
    EXPECT_TRUE(errors::Is((*results)[2].error(), ErrPipelineAborted));
    EXPECT_EQ(conn->QueryRow("SELECT count(*) FROM p")->Int64(0).value(), 0);
  }
  // Inside a transaction, a savepoint keeps a failed statement's damage to itself.
  auto tx = pool_->Begin();
  ASSERT_TRUE(tx.ok());
  // The duplicate at index 2 makes the server skip indexes 3 and 4. Since RELEASE is among the
  // skipped ones, the savepoint still exists afterwards and can be rolled back to.
  const Statement statements[] = {{kInsert, one},
                                  {"SAVEPOINT s", {}},
                                  {kInsert, one},
                                  {"RELEASE SAVEPOINT s", {}},
                                  {kInsert, three}};
  auto results = tx->Pipeline(statements);
  ASSERT_TRUE(results.ok()) << results.error().message();
  ASSERT_EQ(results->size(), 5u);
  EXPECT_TRUE((*results)[0].ok());
  EXPECT_TRUE(errors::Is((*results)[2].error(), ErrUniqueViolation));
  EXPECT_TRUE(errors::Is((*results)[4].error(), ErrPipelineAborted));
  // Lifts the failed state while keeping row 1, which was inserted before the savepoint. Without
  // it the next pipeline would fail from its first statement.
  ASSERT_TRUE(tx->Exec("ROLLBACK TO SAVEPOINT s").ok());
  const Statement rest[] = {{kInsert, three}, {kInsert, two}};
  auto more = tx->Pipeline(rest);
  ASSERT_TRUE(more.ok()) << more.error().message();
  EXPECT_TRUE((*more)[0].ok() && (*more)[1].ok());
  ASSERT_TRUE(tx->Commit().ok());
  // Row 1 comes from the first pipeline, rows 3 and 2 from the second; the aggregate sorts them by
  // id.
  EXPECT_EQ(pool_->QueryRow("SELECT string_agg(id::text, ',' ORDER BY id) FROM p")->Text(0).value(),
            "1,2,3");
  EXPECT_EQ(pool_->Stats().open, pool_->Stats().idle);
}

TEST_F(PgTest, AcquireBlocksWhenExhaustedAndResumesOnRelease) {
  pool_->SetMaxOpenConns(2);
  auto a = pool_->Acquire();
  auto b = pool_->Acquire();
  ASSERT_TRUE(a.ok() && b.ok());

  // Both permitted connections are held, so this waits the full 150 ms and then gives up without
  // opening a third.
  auto timed_out = pool_->Acquire(In(150ms));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(errors::Is(timed_out.error(), ErrDeadlineExceeded));

  std::atomic<bool> got{false};
  // Needs no atomic: the thread writes it before it ends and the test reads it only after join().
  int waiter_pid = 0;
  std::thread waiter([&] {
    auto c = pool_->Acquire();
    if (c.ok()) waiter_pid = c->BackendPid();
    got = c.ok();
  });
  while (pool_->Stats().waiting == 0) std::this_thread::sleep_for(1ms);
  // The waiter is known to be queued by now, so it must still be blocked.
  EXPECT_FALSE(got.load());
  // Read before Release(), which leaves the handle empty.
  const int released_pid = a->BackendPid();
  a->Release();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(waiter_pid, released_pid);  // the released connection itself was handed over
  EXPECT_LE(pool_->Stats().open, 2);
}

// Connections released faster than the blocked Acquire calls wake are theirs, not surplus to
// the idle limit: closing them would have the waiters open new connections at once.
TEST_F(PgTest, ConnectionsReleasedWhileOthersWaitGoToThemInsteadOfClosing) {
  pool_->SetMaxOpenConns(3);
  pool_->SetMaxIdleConns(1);
  std::vector<Conn> held;
  for (int i = 0; i < 3; ++i) {
    auto c = pool_->Acquire();
    ASSERT_TRUE(c.ok());
    held.push_back(std::move(c).value());
  }
  // `opened` is compared before and after, so it reveals a connection that was closed and replaced
  // even though the number open looks the same.
  const uint64_t opened = pool_->Stats().opened;
  std::atomic<int> served{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      auto c = pool_->Acquire();
      if (c.ok() && c->Query("SELECT 1", {}, {}).ok()) ++served;
    });
  }
  while (pool_->Stats().waiting < 2) std::this_thread::sleep_for(1ms);
  // Three connections come back in quick succession with an idle limit of 1. Counting just the
  // idle limit would close two of them while two threads are still waiting.
  for (Conn& c : held) c.Release();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(served.load(), 2);
  EXPECT_EQ(pool_->Stats().opened, opened);  // both waiters got a released connection
  EXPECT_EQ(pool_->Stats().idle, 1);         // and the idle limit holds once they are done
}

TEST_F(PgTest, ClosedPoolFailsWaitersAndLaterAcquires) {
  pool_->SetMaxOpenConns(1);
  auto a = pool_->Acquire();
  ASSERT_TRUE(a.ok());
  std::optional<errors::Error> waiter_error;
  std::thread waiter([&] {
    auto c = pool_->Acquire();
    if (!c.ok()) waiter_error = c.error();
  });
  while (pool_->Stats().waiting == 0) std::this_thread::sleep_for(1ms);
  // Closed while `a` is still held: the waiter has to be woken with ErrPoolClosed, as no release
  // would come in time to end its wait.
  pool_->Close();
  waiter.join();
  ASSERT_TRUE(waiter_error.has_value());
  EXPECT_TRUE(errors::Is(*waiter_error, ErrPoolClosed));
  // A connection that comes back after Close() is closed and not kept, which brings the open count
  // to 0.
  a->Release();
  EXPECT_EQ(pool_->Stats().open, 0);
  EXPECT_TRUE(errors::Is(pool_->Acquire().error(), ErrPoolClosed));
}

TEST_F(PgTest, IdleConnectionsAreCappedAndExpire) {
  pool_->SetMaxIdleConns(1);
  {
    auto a = pool_->Acquire();
    auto b = pool_->Acquire();
    auto c = pool_->Acquire();
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_EQ(pool_->Stats().open, 3);
  }
  // The three connections went back at the end of the block; one fits under the idle limit and the
  // other two were closed.
  EXPECT_EQ(pool_->Stats().open, 1);
  EXPECT_EQ(pool_->Stats().idle, 1);

  // The temporary Conn goes back to the pool at the end of this statement, so the next Acquire can
  // receive the same session.
  int first_pid = pool_->Acquire()->BackendPid();
  EXPECT_EQ(pool_->Acquire()->BackendPid(), first_pid);  // reused while young
  pool_->SetConnMaxLifetime(1ms);
  // 5 ms is well past the new lifetime of 1 ms, so the pooled connection has expired by the next
  // Acquire.
  std::this_thread::sleep_for(5ms);
  EXPECT_NE(pool_->Acquire()->BackendPid(), first_pid);  // replaced once too old
}

// Ends the server session `pid` and waits until it is gone.
void Terminate(Pool& admin, int pid) {
  auto r = admin.QueryRow("SELECT pg_terminate_backend($1)", {pid});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // pg_terminate_backend only signals the process, so its end is polled for, up to 500 times with
  // 10 ms between tries, about 5 s of waiting. Returning earlier would let a test race against a
  // session that is still alive.
  for (int i = 0; i < 500; ++i) {
    auto n = admin.QueryRow("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {pid});
    ASSERT_TRUE(n.ok());
    if (n->Int64(0).value() == 0) return;
    std::this_thread::sleep_for(10ms);
  }
  FAIL() << "backend " << pid << " did not end";
}

TEST_F(PgTest, BrokenConnectionsAreReplaced) {
  // A pool of its own is needed: pool_ is limited to one connection, and while the test holds that
  // one, a kill sent through pool_ would wait for it forever.
  auto admin = OpenPool({});
  pool_->SetMaxOpenConns(1);

  // An idle pooled connection killed by the server is noticed at Acquire.
  int pid = pool_->Acquire()->BackendPid();
  Terminate(*admin, pid);
  auto row = pool_->QueryRow("SELECT pg_backend_pid()");
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_NE(row->Int64(0).value(), pid);

  // A connection killed while held fails its statement and is not reused.
  auto conn = pool_->Acquire();
  ASSERT_TRUE(conn.ok());
  pid = conn->BackendPid();
  Terminate(*admin, pid);
  auto failed = conn->Exec("SELECT 1");
  ASSERT_FALSE(failed.ok());
  // Accepts either form of the loss: the server's shutdown code for the session or a plain
  // ErrConnectionFailure.
  EXPECT_TRUE(IsConnectionFailure(failed.error())) << failed.error().message();
  EXPECT_FALSE(conn->Usable());
  conn->Release();
  auto again = pool_->QueryRow("SELECT pg_backend_pid()");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_NE(again->Int64(0).value(), pid);
  // Both dead connections have left the count; otherwise the limit of 1 would have blocked the
  // query above.
  EXPECT_EQ(pool_->Stats().open, 1);
}

TEST_F(PgTest, StatementPastItsDeadlineIsCancelled) {
  QueryOptions opts;
  // 200 ms against a sleep of 30 s, so the error can only come from the deadline.
  opts.deadline = In(200ms);
  auto slow = pool_->Exec("SELECT pg_sleep(30)", {}, opts);
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(errors::Is(slow.error(), ErrDeadlineExceeded));
  // The timed-out statement must not leave the pool with a connection that fails its next user.
  auto next = pool_->QueryRow("SELECT 1");
  ASSERT_TRUE(next.ok()) << next.error().message();
}

TEST_F(PgTest, ScriptRunsEveryStatementAndStopsAtTheFirstError) {
  Status ok = pool_->ExecScript(
      "CREATE TABLE s (id int PRIMARY KEY);\n"
      "INSERT INTO s VALUES (1);\n"
      "INSERT INTO s VALUES (2);");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(pool_->QueryRow("SELECT count(*) FROM s")->Int64(0).value(), 2);

  // Row 3 is inserted, the missing table then stops the script, and row 4 is never tried.
  Status bad = pool_->ExecScript(
      "INSERT INTO s VALUES (3); INSERT INTO missing VALUES (1); INSERT INTO s VALUES (4);");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(errors::Is(bad.error(), ErrUndefinedTable));
  // A simple-protocol script runs as one implicit transaction: the failure undoes it all.
  EXPECT_EQ(pool_->QueryRow("SELECT count(*) FROM s")->Int64(0).value(), 2);
}

TEST(PgPoolTest, PingHonoursItsDeadlineAgainstASilentServer) {
  SilentListener silent;
  // In libpq a connect_timeout of 0 means waiting without limit, so nothing but the deadline given
  // to Ping can end the attempt.
  auto pool =
      Pool::Open(fmt::format("host=127.0.0.1 port={} user=x dbname=x sslmode=disable "
                             "connect_timeout=0",
                             silent.port()));
  ASSERT_TRUE(pool.ok());
  const auto start = std::chrono::steady_clock::now();
  Status ping = (*pool)->Ping(In(300ms));
  ASSERT_FALSE(ping.ok());
  EXPECT_TRUE(errors::Is(ping.error(), ErrDeadlineExceeded)) << ping.error().message();
  // Leaves ample room above the 300 ms deadline for a slow machine, yet fails if the connect
  // hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The abandoned attempt must give up its place in the count, or repeated pings would use up the
  // pool's limit.
  EXPECT_EQ((*pool)->Stats().open, 0);
}

TEST(PgPoolTest, OpenRejectsMalformedConnectionStrings) {
  // The keyword `port` has no `=value`, so the string already fails to parse, before any network
  // access.
  auto pool = Pool::Open("host=127.0.0.1 port");
  ASSERT_FALSE(pool.ok());
  EXPECT_FALSE(pool.error().message().empty());
  EXPECT_TRUE(Pool::Open("postgres://u@127.0.0.1:1/db").ok());  // opening does not connect
}

}  // namespace
}  // namespace orva::platform::pg
