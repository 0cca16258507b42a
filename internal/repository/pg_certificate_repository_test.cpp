/*
 * Exercises PgCertificateRepository against a migrated PostgreSQL database, through real SQL
 * rather than a mock. The base fixture obtains a database and a pool and builds the repository on
 * them; tests then act through the Repository interface and often check the outcome with SQL sent
 * straight to the pool. Saving, updating and refreshing take an audit record as well, so many
 * tests count audit_logs rows beside the certificates. A derived fixture rebuilds the repository
 * with a loop connection and turns the asynchronous calls into blocking ones by running an
 * io_context on the test's own thread.
 */
#include "internal/repository/pg_certificate_repository.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>

#include "internal/domain/errors.h"
#include "internal/platform/pg/errors.h"
#include "internal/platform/pg/test_database.h"
#include "internal/platform/timefmt/rfc3339.h"
#include "internal/repository/migrated_database.h"

namespace orva::repository {
namespace {

using platform::context::Context;

namespace pg = platform::pg;
namespace timefmt = platform::timefmt;
using domain::Certificate;
using domain::ErrCertificateNotFound;
using platform::errors::Is;
using platform::errors::Status;

// Builds an active certificate without a reason code, valid for 90 days (30 left in March, 30 in
// April, 30 in May). Its times are fixed rather than read from the clock, so two certificates made
// from one id serialize alike and can be compared as JSON.
Certificate MakeCert(const std::string& id) {
  Certificate c;
  c.certificate_id = id;
  c.issuer = "orva-local";
  c.status = "active";
  c.issued_at = timefmt::Time::Date(2025, 3, 1, 12, 0, 0);
  c.valid_until = timefmt::Time::Date(2025, 5, 30, 12, 0, 0);
  // The two signatures have the same length but different fill characters, so a statement that
  // swapped their columns would not read back equal.
  c.issuer_signature = std::string(128, 'a');
  c.manifest_signature = std::string(128, 'B');
  c.creator_public_key = "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n";
  c.created_at = c.issued_at;
  c.updated_at = c.issued_at;
  return c;
}

// The record a change stores with it; the stored row names the certificate the change wrote.
const domain::AuditLog kAudit{.operation_type = "REFRESH",
                              .certificate_id = "",
                              .operator_identity = "system",
                              .request_id = "req-t",
                              .details = "{}",
                              .created_at = timefmt::Time::Date(2025, 3, 1, 12, 0, 0)};

// Gives a test its own repository over a migrated database. Tests rely on starting with empty
// tables: several count rows without a WHERE clause.
class PgRepositoryTest : public testing::Test {
 protected:
  void SetUp() override {
    // The skip also returns from SetUp, so pool_ and repo_ stay null and the test body does not
    // run.
    if (auto why = MigratedDatabase::UnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto db = MigratedDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.error().message();
    MigratedDatabase m = std::move(db).value();
    testdb_ = std::move(m.db);
    pool_ = std::move(m.pool);
    repo_ = std::make_shared<PgCertificateRepository>(pool_);
  }
  void TearDown() override {
    // pool_ is null when SetUp skipped or failed before assigning it, and TearDown runs in those
    // cases too.
    if (pool_) pool_->Close();
  }

  // From now on every audit insert fails ("audit refused"), until the trigger is dropped.
  void RefuseAuditRecords() {
    // The trigger fires before each row is inserted, and its exception aborts the whole inserting
    // statement. Dropping the trigger leaves the function behind, and CREATE FUNCTION has no OR
    // REPLACE, so a second call in the same database would fail.
    ASSERT_TRUE(
        pool_
            ->ExecScript("CREATE FUNCTION refuse_audit() RETURNS trigger LANGUAGE plpgsql AS "
                         "$$BEGIN RAISE EXCEPTION 'audit refused'; END$$; "
                         "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_logs "
                         "FOR EACH ROW EXECUTE FUNCTION refuse_audit()")
            .ok());
  }

  // Runs a query whose first column is an integer and returns that value from its row, going
  // through the pool and not through the repository under test.
  int64_t Count(const std::string& sql) {
    auto row = pool_->QueryRow(sql);
    EXPECT_TRUE(row.ok()) << row.error().message();
    // A failed query gives -1, which no count(*) can equal, so the caller's comparison fails as
    // well instead of reading a missing row.
    return row.ok() ? row->Int64(0).value() : -1;
  }

  // Declared before pool_ and repo_ because members are destroyed in reverse order: the database
  // handle outlives the fixture's handles to the pool.
  std::unique_ptr<pg::TestDatabase> testdb_;
  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<Repository> repo_;
  Context ctx_;
};

TEST_F(PgRepositoryTest, SavedCertificateReadsBackUnchanged) {
  Certificate c = MakeCert(std::string(64, '1'));
  ASSERT_TRUE(repo_->SaveCertificate(ctx_, c, kAudit).ok());
  auto got = repo_->GetCertificate(ctx_, c.certificate_id);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(domain::MarshalJSON(*got), domain::MarshalJSON(c));
  // An absent reason must come back as absent, not as an empty string. The count below confirms
  // that the column itself holds NULL, so the reading side is not merely hiding a stored value.
  EXPECT_FALSE(got->reason_code.has_value());
  EXPECT_EQ(timefmt::FormatNano9UTC(got->issued_at), "2025-03-01T12:00:00.000000000Z");
  EXPECT_EQ(Count("SELECT count(*) FROM certificates WHERE reason_code IS NULL"), 1);
}

// The messages are compared for equality, not by prefix: a missing row gives the bare sentinel
// error, while a failed statement is reported behind an operation prefix.
TEST_F(PgRepositoryTest, MissingRowsAreNotFoundUnwrapped) {
  const std::string id(64, '9');
  auto got = repo_->GetCertificate(ctx_, id);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), ErrCertificateNotFound.message());
  EXPECT_TRUE(Is(got.error(), ErrCertificateNotFound));

  auto upd = repo_->UpdateCertificate(ctx_, MakeCert(id), kAudit);
  ASSERT_FALSE(upd.ok());
  EXPECT_EQ(upd.error().message(), ErrCertificateNotFound.message());
  // The update of an unknown id must not have inserted a row, as an upsert would.
  EXPECT_EQ(Count("SELECT count(*) FROM certificates"), 0);

  auto bytes = repo_->GetContainerMediaBytes(ctx_, id);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().message(), ErrCertificateNotFound.message());
  EXPECT_TRUE(Is(repo_->SaveContainerMediaBytes(ctx_, id, "x").error(), ErrCertificateNotFound));
}

// Only b is stored, so a and c stand for ids without a row: they are left out of the answer and do
// not turn it into an error.
TEST_F(PgRepositoryTest, GetCertificatesReturnsEachExistingRowOnce) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  ASSERT_TRUE(repo_->SaveCertificate(ctx_, MakeCert(b), kAudit).ok());

  // An empty id list is a valid request with an empty answer.
  auto none = repo_->GetCertificates(ctx_, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto some = repo_->GetCertificates(ctx_, {a, b, c});
  ASSERT_TRUE(some.ok()) << some.error().message();
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].certificate_id, b);

  // Asking twice for one id must not return its row twice.
  auto dup = repo_->GetCertificates(ctx_, {b, b});
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(dup->size(), 1u);

  // A long list of 500 ids: 499 copies of the absent a, then b at the last index, 499. Getting b
  // back shows that the end of the list is still looked up.
  std::vector<std::string> many(500, a);
  many[499] = b;
  auto big = repo_->GetCertificates(ctx_, many);
  ASSERT_TRUE(big.ok()) << big.error().message();
  EXPECT_EQ(big->size(), 1u);
}

// The modified copy differs in two kinds of fields. Status, reason, issue time and issuer
// signature must take the new values; issuer, manifest signature and creation time are changed in
// the argument too, yet must read back as first saved.
TEST_F(PgRepositoryTest, UpdateWritesOnlyTheChangeableColumns) {
  Certificate c = MakeCert(std::string(64, 'd'));
  ASSERT_TRUE(repo_->SaveCertificate(ctx_, c, kAudit).ok());
  Certificate changed = c;
  changed.status = "revoked";
  changed.reason_code = "FRAUD";
  changed.issued_at = timefmt::Time::Date(2025, 4, 1, 8, 30, 0);
  changed.updated_at = changed.issued_at;
  changed.issuer_signature = std::string(128, 'f');
  // From here on the values must be ignored by the update. They differ from the stored ones so
  // that a statement writing these columns would be noticed.
  changed.issuer = "someone-else";
  changed.manifest_signature = "changed";
  changed.created_at = changed.issued_at;
  ASSERT_TRUE(repo_->UpdateCertificate(ctx_, changed, kAudit).ok());

  auto got = repo_->GetCertificate(ctx_, c.certificate_id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, "revoked");
  EXPECT_EQ(got->reason_code, std::optional<std::string>("FRAUD"));
  EXPECT_EQ(got->issued_at, changed.issued_at);
  EXPECT_EQ(got->issuer_signature, changed.issuer_signature);
  EXPECT_EQ(got->issuer, c.issuer);
  EXPECT_EQ(got->manifest_signature, c.manifest_signature);
  EXPECT_EQ(got->created_at, c.created_at);
}

TEST_F(PgRepositoryTest, RefreshNeverOverwritesARevokedRow) {
  Certificate c = MakeCert(std::string(64, 'e'));
  c.status = "revoked";
  c.reason_code = "TEST";
  ASSERT_TRUE(repo_->SaveCertificate(ctx_, c, kAudit).ok());
  // Same id as the revoked row but with status active and no reason, so writing it would bring the
  // certificate back to life.
  Certificate refreshed = MakeCert(c.certificate_id);
  refreshed.issued_at = timefmt::Time::Date(2026, 1, 1);
  auto s = repo_->RefreshCertificate(ctx_, refreshed, kAudit);
  ASSERT_FALSE(s.ok());
  // A refresh treats a revoked row like a missing one, so its caller cannot tell the two apart by
  // this error.
  EXPECT_TRUE(Is(s.error(), ErrCertificateNotFound));
  auto got = repo_->GetCertificate(ctx_, c.certificate_id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, "revoked");
  EXPECT_EQ(got->issued_at, c.issued_at);

  // The counterpart: the same kind of refresh on an active row succeeds, so the refusal above
  // comes from the stored status and not from the new date.
  Certificate active = MakeCert(std::string(64, 'f'));
  ASSERT_TRUE(repo_->SaveCertificate(ctx_, active, kAudit).ok());
  active.issued_at = timefmt::Time::Date(2026, 1, 1);
  ASSERT_TRUE(repo_->RefreshCertificate(ctx_, active, kAudit).ok());
  EXPECT_EQ(repo_->GetCertificate(ctx_, active.certificate_id)->issued_at, active.issued_at);
}

TEST_F(PgRepositoryTest, DuplicateSaveIsCertificateExists) {
  Certificate c = MakeCert(std::string(64, '2'));
  ASSERT_TRUE(repo_->SaveCertificate(ctx_, c, kAudit).ok());
  auto again = repo_->SaveCertificate(ctx_, c, kAudit);
  ASSERT_FALSE(again.ok());
  // The error keeps the server's own text behind the prefix and still matches ErrCertificateExists
  // through Is, so callers can test for the duplicate without parsing the message.
  EXPECT_TRUE(again.error().message().starts_with("failed to save certificate: ERROR: "))
      << again.error().message();
  EXPECT_TRUE(Is(again.error(), ErrCertificateExists));
}

TEST_F(PgRepositoryTest, ContainerBytesRoundTripInBinary) {
  Certificate c = MakeCert(std::string(64, '3'));
  ASSERT_TRUE(repo_->SaveCertificate(ctx_, c, kAudit).ok());
  // NULL column: indistinguishable from a missing certificate.
  EXPECT_TRUE(
      Is(repo_->GetContainerMediaBytes(ctx_, c.certificate_id).error(), ErrCertificateNotFound));
  // Saving empty bytes succeeds for an existing certificate, but reading them back gives the same
  // answer as a column that was not set.
  ASSERT_TRUE(repo_->SaveContainerMediaBytes(ctx_, c.certificate_id, "").ok());
  EXPECT_TRUE(
      Is(repo_->GetContainerMediaBytes(ctx_, c.certificate_id).error(), ErrCertificateNotFound));

  std::string blob(3 << 20, '\0');
  // 7919 is 239 modulo 256, an odd step, so every run of 256 bytes holds each byte value once: 0,
  // 239, 222 and so on. The 3 MiB blob thus includes zero bytes and values above 127, which a
  // transfer as text could cut short or alter.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 7919) & 0xff);
  ASSERT_TRUE(repo_->SaveContainerMediaBytes(ctx_, c.certificate_id, blob).ok());
  auto got = repo_->GetContainerMediaBytes(ctx_, c.certificate_id);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), blob.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 3 MiB strings.
  EXPECT_TRUE(*got == blob);
}

TEST_F(PgRepositoryTest, AuditLogInsertNamesSixColumns) {
  // The time carries 123456789 nanoseconds, finer than a PostgreSQL timestamp, which keeps
  // microseconds. The expected .123456 shows that the last three digits are cut off; rounding
  // would give .123457.
  domain::AuditLog a{.operation_type = "REVOKE",
                     .certificate_id = std::string(64, '4'),
                     .operator_identity = "admin_key",
                     .request_id = "req-1",
                     .details = R"({"reason_code":"FRAUD","revoked_at":"2025-03-01T12:00:00Z"})",
                     .created_at = timefmt::Time::FromUnix(1740830400, 123456789)};
  ASSERT_TRUE(repo_->SaveAuditLog(ctx_, a).ok());
  // No WHERE clause is needed, since the record just saved is the table's only row. The time is
  // formatted by the server in UTC, so the session's time zone does not matter.
  auto row = pool_->QueryRow(
      "SELECT operation_type, operator_identity, request_id, details, "
      "to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), id FROM audit_logs");
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->Text(0).value(), "REVOKE");
  EXPECT_EQ(row->Text(1).value(), "admin_key");
  EXPECT_EQ(row->Text(2).value(), "req-1");
  EXPECT_EQ(row->Text(3).value(), a.details);
  EXPECT_EQ(row->Text(4).value(), "2025-03-01 12:00:00.123456");
  // The record passed in has no id, so a positive value here was assigned by the database.
  EXPECT_GT(row->Int64(5).value(), 0);
}

// A change and its audit record are stored together or not at all: with every audit insert
// refused, each change fails and leaves the rows as they were; a change that matches no row
// writes no record.
TEST_F(PgRepositoryTest, ChangesAndTheirAuditRecordsLandTogether) {
  Certificate active = MakeCert(std::string(64, '6'));
  ASSERT_TRUE(repo_->SaveCertificate(ctx_, active, kAudit).ok());
  // kAudit leaves certificate_id empty, so finding the row under this id shows that the repository
  // filled it in from the certificate.
  ASSERT_EQ(Count("SELECT count(*) FROM audit_logs WHERE certificate_id = repeat('6', 64)"), 1);
  RefuseAuditRecords();
  const Certificate fresh = MakeCert(std::string(64, '7'));
  Certificate changed = active;
  changed.issued_at = timefmt::Time::Date(2026, 1, 1);
  changed.issuer_signature = std::string(128, 'c');
  Certificate revoked = changed;
  revoked.status = "revoked";
  revoked.reason_code = "FRAUD";
  // The initializers run in order while the trigger is in place, so all three changes are tried
  // before the first check below.
  const std::pair<platform::errors::Status, std::string_view> refused[] = {
      {repo_->SaveCertificate(ctx_, fresh, kAudit), "failed to save certificate: "},
      {repo_->RefreshCertificate(ctx_, changed, kAudit), "failed to update certificate: "},
      {repo_->UpdateCertificate(ctx_, revoked, kAudit), "failed to update certificate: "},
  };
  for (const auto& [status, prefix] : refused) {
    SCOPED_TRACE(prefix);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().message().starts_with(prefix)) << status.error().message();
    // The server's reason must survive behind the prefix.
    EXPECT_NE(status.error().message().find("audit refused"), std::string::npos);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM certificates"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_logs"), 1);
  auto kept = repo_->GetCertificate(ctx_, active.certificate_id);
  ASSERT_TRUE(kept.ok());
  // A refresh or update that had stuck without its record would show here as a new issue time,
  // signature or status.
  EXPECT_EQ(domain::MarshalJSON(*kept), domain::MarshalJSON(active));

  ASSERT_TRUE(pool_->Exec("DROP TRIGGER refuse_audit ON audit_logs").ok());
  // The same three changes now succeed, so it was the refused record that stopped them. The
  // refresh has to come before the revocation, because afterwards it no longer matches the row.
  ASSERT_TRUE(repo_->SaveCertificate(ctx_, fresh, kAudit).ok());
  ASSERT_TRUE(repo_->RefreshCertificate(ctx_, changed, kAudit).ok());
  ASSERT_TRUE(repo_->UpdateCertificate(ctx_, revoked, kAudit).ok());
  EXPECT_TRUE(Is(repo_->RefreshCertificate(ctx_, changed, kAudit).error(), ErrCertificateNotFound));
  EXPECT_TRUE(Is(repo_->UpdateCertificate(ctx_, MakeCert(std::string(64, '8')), kAudit).error(),
                 ErrCertificateNotFound));
  // Three records for this certificate: the first save, the refresh and the revocation. The save
  // of the other certificate makes four in all, and the two calls answered with not found add
  // none.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_logs WHERE certificate_id = repeat('6', 64)"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_logs"), 4);
  EXPECT_EQ(repo_->GetCertificate(ctx_, active.certificate_id)->status, "revoked");
}

// Every failure other than "no row" is wrapped behind the operation's prefix.
TEST_F(PgRepositoryTest, StatementFailuresCarryTheirPrefix) {
  // With both tables gone, each call below reaches the server and fails there, so a single cause
  // can be checked behind every prefix.
  ASSERT_TRUE(pool_->Exec("DROP TABLE certificates").ok());
  ASSERT_TRUE(pool_->Exec("DROP TABLE audit_logs").ok());
  const std::string id(64, '5');
  const Certificate c = MakeCert(id);
  const std::pair<platform::errors::Error, std::string_view> cases[] = {
      {repo_->GetCertificate(ctx_, id).error(), "failed to retrieve certificate: "},
      {repo_->GetCertificates(ctx_, {id}).error(), "failed to query certificates: "},
      {repo_->GetContainerMediaBytes(ctx_, id).error(), "failed to query container media bytes: "},
      {repo_->SaveAuditLog(ctx_, {}).error(), "failed to save audit log: "},
      {repo_->SaveCertificate(ctx_, c, kAudit).error(), "failed to save certificate: "},
      {repo_->UpdateCertificate(ctx_, c, kAudit).error(), "failed to update certificate: "},
      {repo_->RefreshCertificate(ctx_, c, kAudit).error(), "failed to update certificate: "},
  };
  for (const auto& [err, prefix] : cases) {
    SCOPED_TRACE(prefix);
    EXPECT_TRUE(err.message().starts_with(prefix)) << err.message();
    // Is must find the cause through the added prefix; otherwise callers would have to match
    // message text.
    EXPECT_TRUE(Is(err, pg::ErrUndefinedTable)) << err.message();
  }
}

// The event-loop forms over one loop connection of the test database, answered by running the
// loop on the test's thread.
class PgRepositoryLoopTest : public PgRepositoryTest {
 protected:
  void SetUp() override {
    PgRepositoryTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this
    // check the next line would dereference a null testdb_.
    if (IsSkipped() || HasFatalFailure()) return;
    loop_conns_ = std::make_shared<const pg::AsyncConnGroup>(testdb_->dsn());
    repo_ = std::make_shared<PgCertificateRepository>(pool_, loop_conns_);
    // Only loop_ctx_ names the loop. The inherited ctx_ stays without one, which a test below uses
    // to provoke ErrNoLoopConnection.
    loop_ctx_.event_loop = &io_;
  }

  // Runs the loop until `done` holds; false when it did not within 20 seconds.
  bool RunUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      // An io_context that runs out of work becomes stopped, and later runs return at once until
      // it is restarted. Without this, a second operation on the same loop would get no answer.
      if (io_.stopped()) io_.restart();
      // Waits at most 10 ms for a handler, so that `done` and the time limit are checked again
      // even when nothing arrives.
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Makes the asynchronous update look synchronous: the callback stores its status in `out`, and
  // the loop runs on this thread until it is there. A timeout fails the test and yields a "no
  // answer" error, so the caller still has a status to inspect.
  Status UpdateOnLoop(const Context& ctx, const Certificate& c, const domain::AuditLog& a) {
    std::optional<Status> out;
    repo_->UpdateCertificateAsync(ctx, c, a, [&out](Status s) { out = std::move(s); });
    EXPECT_TRUE(RunUntil([&] { return out.has_value(); }));
    return out ? std::move(*out) : Status(platform::errors::Error::New("no answer"));
  }
  // Every result becomes a string: the certificate's JSON, or a text describing the error. Tests
  // can compare it directly with the expected JSON, and a failed read appears as a readable
  // mismatch.
  std::string StoredOnLoop(const std::string& id) {
    std::optional<platform::errors::Result<Certificate>> out;
    repo_->GetCertificateAsync(loop_ctx_, id, [&out](auto r) { out = std::move(r); });
    EXPECT_TRUE(RunUntil([&] { return out.has_value(); }));
    if (!out) return "no answer";
    return out->ok() ? domain::MarshalJSON(**out) : "error: " + out->error().message();
  }

  boost::asio::io_context io_;  // destroyed first: its loop connection closes before the database
  std::shared_ptr<const pg::AsyncConnGroup> loop_conns_;
  Context loop_ctx_;
};

// Differs from kAudit in operation, operator and request id, so a count can tell revocation
// records from those written by the first save.
const domain::AuditLog kRevokeAudit{
    .operation_type = "REVOKE",
    .certificate_id = "",
    .operator_identity = "admin_key",
    .request_id = "req-r",
    .details = R"({"reason_code":"FRAUD","revoked_at":"2025-03-02T12:00:00Z"})",
    .created_at = timefmt::Time::Date(2025, 3, 2, 12, 0, 0)};

// Changes a copy and leaves the issuer, validity end, manifest signature and creation time alone,
// so the result equals what a correct update leaves in the row. The new signature follows the
// reason's first letter: FRAUD gives 128 times 'f', DUPLICATE gives 'd'. The reason must not be
// empty, because front() needs a character.
Certificate Revoked(Certificate c, const std::string& reason, const timefmt::Time& at) {
  c.status = "revoked";
  c.reason_code = reason;
  c.issued_at = at;
  c.updated_at = at;
  c.issuer_signature = std::string(128, reason.front() == 'F' ? 'f' : 'd');
  return c;
}

// A revocation on the loop connection writes the row and its record in one statement: a missing
// row writes nothing, a refused record undoes the change, and a revoked row may be revoked again.
TEST_F(PgRepositoryLoopTest, RevocationOnTheLoopStoresTheChangeWithItsRecordOrNothing) {
  const Certificate active = MakeCert(std::string(64, 'a'));
  ASSERT_TRUE(repo_->SaveCertificate(ctx_, active, kAudit).ok());
  const Certificate fraud = Revoked(active, "FRAUD", timefmt::Time::Date(2025, 3, 2, 12, 0, 0));

  Status missing = UpdateOnLoop(loop_ctx_, MakeCert(std::string(64, 'b')), kRevokeAudit);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), ErrCertificateNotFound.message());
  // The one record is from the save above; the update without a matching row added nothing.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_logs"), 1);

  RefuseAuditRecords();
  Status refused = UpdateOnLoop(loop_ctx_, fraud, kRevokeAudit);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("failed to update certificate: "))
      << refused.error().message();
  EXPECT_NE(refused.error().message().find("audit refused"), std::string::npos);
  EXPECT_EQ(StoredOnLoop(active.certificate_id), domain::MarshalJSON(active));
  EXPECT_EQ(Count("SELECT count(*) FROM audit_logs"), 1);
  ASSERT_TRUE(pool_->Exec("DROP TRIGGER refuse_audit ON audit_logs").ok());

  ASSERT_TRUE(UpdateOnLoop(loop_ctx_, fraud, kRevokeAudit).ok());
  EXPECT_EQ(StoredOnLoop(active.certificate_id), domain::MarshalJSON(fraud));
  // Built from the already revoked certificate with another reason, time and signature. Unlike a
  // refresh, an update accepts a revoked row and replaces these values.
  const Certificate duplicate =
      Revoked(fraud, "DUPLICATE", timefmt::Time::Date(2025, 3, 3, 12, 0, 0));
  ASSERT_TRUE(UpdateOnLoop(loop_ctx_, duplicate, kRevokeAudit).ok());
  EXPECT_EQ(StoredOnLoop(active.certificate_id), domain::MarshalJSON(duplicate));
  // Two records, one for each successful revocation. With the one from the first save the table
  // holds three, so neither the missing row nor the refused attempt left a trace.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_logs WHERE operation_type = 'REVOKE' AND "
                  "certificate_id = repeat('a', 64) AND operator_identity = 'admin_key' AND "
                  "request_id = 'req-r'"),
            2);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_logs"), 3);
}

// Without a loop, past its deadline, or on a connection that breaks, the revocation fails as a
// failed write (behind the same prefix) and stores nothing; the next one runs on a new
// connection.
TEST_F(PgRepositoryLoopTest, RevocationOnTheLoopFailsAsAFailedWriteAndTheConnectionRecovers) {
  const Certificate active = MakeCert(std::string(64, 'c'));
  ASSERT_TRUE(repo_->SaveCertificate(ctx_, active, kAudit).ok());
  const Certificate fraud = Revoked(active, "FRAUD", timefmt::Time::Date(2025, 3, 2, 12, 0, 0));
  ASSERT_EQ(StoredOnLoop(active.certificate_id), domain::MarshalJSON(active));  // connected
  // The read above has opened the loop connection, so its server process id is known and not 0. It
  // serves twice: to end that process, and later to recognize a new connection.
  const int pid = loop_conns_->For(io_).BackendPid();
  ASSERT_NE(pid, 0);

  // Keeps the loop but sets a deadline one second in the past, so the deadline is the only reason
  // for this case to fail.
  Context past = loop_ctx_;
  past.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const std::pair<Status, const platform::errors::Error*> cases[] = {
      {UpdateOnLoop(ctx_, fraud, kRevokeAudit), &ErrNoLoopConnection},
      {UpdateOnLoop(past, fraud, kRevokeAudit), &pg::ErrDeadlineExceeded},
  };
  for (const auto& [status, cause] : cases) {
    SCOPED_TRACE(cause->message());
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().message().starts_with("failed to update certificate: "))
        << status.error().message();
    EXPECT_TRUE(Is(status.error(), *cause)) << status.error().message();
  }

  // Ends the loop connection's server process from a pool connection. The loop is not run
  // meanwhile, so the break comes to light in the next update.
  auto killed = pool_->QueryRow("SELECT pg_terminate_backend($1)", {pid});
  ASSERT_TRUE(killed.ok()) << killed.error().message();
  Status broken = UpdateOnLoop(loop_ctx_, fraud, kRevokeAudit);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().message().starts_with("failed to update certificate: "))
      << broken.error().message();
  // The cause must still be recognizable as a connection failure behind the prefix, as distinct
  // from a statement the server rejected.
  EXPECT_TRUE(pg::IsConnectionFailure(broken.error())) << broken.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM audit_logs"), 1);
  EXPECT_EQ(repo_->GetCertificate(ctx_, active.certificate_id)->status, "active");

  // The same call now succeeds without any reset by the caller: the failed attempt costs one
  // update, not the use of the loop.
  ASSERT_TRUE(UpdateOnLoop(loop_ctx_, fraud, kRevokeAudit).ok());
  // A different process id proves that a new connection served the update.
  EXPECT_NE(loop_conns_->For(io_).BackendPid(), pid);
  EXPECT_EQ(StoredOnLoop(active.certificate_id), domain::MarshalJSON(fraud));
  // One record from the save and one from the last revocation; the three failed attempts left
  // none.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_logs"), 2);
}

}  // namespace
}  // namespace orva::repository
