// orvactl audit verify and audit checkpoint from outside: a tree built by the registry's
// appender over real rows, then each way of tampering with the trail, each named by verify as
// its first fault (exit 1), and the untouched log passing (exit 0).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/crypto/ed25519.h"
#include "internal/repository/migrated_database.h"
#include "internal/service/audit_log_service.h"
#include "tests/support/process.h"

namespace orva::tests {
namespace {

namespace fs = std::filesystem;

// The result of one tool run. status is the exit status, or -1 when the wait gives none. As -1 is
// neither 0 nor 1, such a run fails the status checks below.
struct ToolRun {
  int status;
  std::string output;
};

// Runs the built tool to its end and then takes its log. The database is passed in the
// environment, so args holds just the subcommand and its flags.
ToolRun Orvactl(std::vector<std::string> args, const std::string& dsn) {
  Process p({.program = BuildPath("cmd/orvactl/orvactl"),
             .args = std::move(args),
             .env = {{"DB_CONN_STRING", dsn}}});
  auto status = p.Wait();
  return {status.value_or(-1), p.Log()};
}

// Twenty records fill four batches of five. The SQL and verdicts below spell out 15, 20 and 21, so
// a new value here means new texts there.
constexpr int kRecords = 20;

// A migrated database holding `records` audit rows, appended five at a time by the appender
// (so checkpoints of sizes 5, 10, 15, ... exist). The tree keeps 64 leaves to a row of
// audit_merkle_leaf_chunks (row ids and 32-byte hashes in tree order); the tampering below edits
// those rows, leaf i of chunk 0 being element i + 1 and bytes 32 * i + 1 .. 32 * i + 32.
class AuditToolTest : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = repository::MigratedDatabase::UnavailableReason(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    // The process id keeps the directories of concurrent runs apart.
    dir_ = fs::temp_directory_path() / ("orvactl-audit-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  // Also runs after a skipped SetUp, when no database was built. The error_code overload keeps a
  // failed removal from throwing.
  void TearDown() override {
    db_.Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Replaces the database with a fresh one, so a test can call it once per case and no case sees
  // the tampering of the one before.
  void Build(int records = kRecords) {
    auto m = repository::MigratedDatabase::Create();
    ASSERT_TRUE(m.ok()) << m.error().message();
    db_.Close();
    db_ = std::move(m).value();
    auto store = std::make_shared<repository::AuditLogStore>(db_.pool);
    service::AuditLogAppender appender(store, platform::crypto::GenerateEd25519Key()->private_key,
                                       platform::timefmt::DefaultClock(), {.batch = 5});
    ASSERT_TRUE(appender.Step(true).ok());
    for (int i = 1; i <= records; ++i) {
      // The rows go in one by one, and the cases count on ids that start at 1: audit record n is
      // cert-n and becomes leaf n - 1.
      Exec(
          "INSERT INTO audit_logs (operation_type, certificate_id, operator_identity, "
          "request_id, details) VALUES ('ISSUE', 'cert-" +
          std::to_string(i) + "', 'system', 'req-" + std::to_string(i) +
          "', '{\"valid_until\":\"2025-05-30T12:00:00Z\"}')");
    }
    // A step takes one batch, so 20 records need 4 steps and 70 need 14. A count that is not a
    // multiple of five would leave its last rows outside the tree.
    for (int i = 0; i < records / 5; ++i) {
      auto step = appender.Step(false);
      ASSERT_TRUE(step.ok()) << step.error().message();
    }
  }
  void Exec(const std::string& sql) {
    auto done = db_.pool->ExecScript(sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().message();
  }

  repository::MigratedDatabase db_;
  fs::path dir_;
};

TEST_F(AuditToolTest, VerifyNamesEachTamperingAsItsFirstFault) {
  struct Case {
    const char* name;
    const char* tamper;  // SQL run after the tree was built
    const char* want;    // the start of verify's verdict
    // The missing-leaf case asks for 70 so that a second chunk exists: chunk 0 holds leaves 0 to
    // 63, the next one 64 to 69. Cutting leaf 5 (bytes 161 to 192) out of chunk 0 moves its later
    // leaves down one place, so the gap shows at leaf 63, not at 5.
    int records = kRecords;
  };
  // The byte offsets follow from 32 * i + 1: the hash of leaf 2 starts at 65, leaf 3 at 97, leaf 4
  // at 129, leaf 8 at 257, and 480 bytes are 15 hashes. Moving ids alone leaves a row beside the
  // hash of another, which verify can name. Moving ids and hashes together keeps the pairs
  // matching, so the fault shows in the tree's root instead. A rewritten leaf hash gets the same
  // verdict as an edited row, since both end as a row and a hash that disagree.
  const Case cases[] = {
      {"untouched", "", "audit log intact: 20 records in the tree"},
      {"row altered",
       "UPDATE audit_logs SET details = '{\"valid_until\":\"2099-01-01T00:00:00Z\"}' "
       "WHERE id = 7",
       "audit log NOT intact: row altered: audit record 7 (leaf 6)"},
      {"row deleted", "DELETE FROM audit_logs WHERE id = 7",
       "audit log NOT intact: row deleted: audit record 7 (leaf 6)"},
      {"rows reordered (contents swapped)",
       "UPDATE audit_logs a SET certificate_id = b.certificate_id, request_id = b.request_id, "
       "created_at = b.created_at FROM audit_logs b WHERE (a.id, b.id) IN ((3, 9), (9, 3))",
       "audit log NOT intact: rows reordered: audit record 3 (leaf 2) holds the record of "
       "audit record 9"},
      {"rows reordered (leaves pointed elsewhere)",
       "UPDATE audit_merkle_leaf_chunks SET audit_log_ids[3] = 9, audit_log_ids[9] = 3 "
       "WHERE chunk_index = 0",
       "audit log NOT intact: rows reordered: audit record 9 (leaf 2) sits where leaf 8"},
      {"leaves swapped in the tree",
       "UPDATE audit_merkle_leaf_chunks SET "
       "audit_log_ids[3] = audit_log_ids[9], audit_log_ids[9] = audit_log_ids[3], "
       "leaf_hashes = overlay(overlay(leaf_hashes PLACING substring(leaf_hashes FROM 257 FOR 32) "
       "FROM 65) PLACING substring(leaf_hashes FROM 65 FOR 32) FROM 257) WHERE chunk_index = 0",
       "audit log NOT intact: tree rewritten or reordered: the rows' tree of size 20"},
      {"leaf missing from the tree",
       "UPDATE audit_merkle_leaf_chunks SET audit_log_ids = audit_log_ids[1:5] || "
       "audit_log_ids[7:64], leaf_hashes = overlay(leaf_hashes PLACING '' FROM 161 FOR 32) "
       "WHERE chunk_index = 0",
       "audit log NOT intact: leaf missing: leaf 63 is absent from the tree (it holds leaves up "
       "to 69)",
       70},
      {"leaf duplicated",
       "UPDATE audit_merkle_leaf_chunks SET audit_log_ids[5] = audit_log_ids[4], "
       "leaf_hashes = overlay(leaf_hashes PLACING substring(leaf_hashes FROM 97 FOR 32) FROM 129) "
       "WHERE chunk_index = 0",
       "audit log NOT intact: leaf duplicated: audit record 4 is leaf 3 and leaf 4"},
      {"record never in the tree",
       "INSERT INTO audit_logs (operation_type, certificate_id, operator_identity, xact) "
       "VALUES ('REVOKE', 'x', 'admin_key', NULL)",
       "audit log NOT intact: leaf missing: audit record 21"},
      {"tree truncated",
       "UPDATE audit_merkle_leaf_chunks SET audit_log_ids = audit_log_ids[1:15], "
       "leaf_hashes = substring(leaf_hashes FROM 1 FOR 480)",
       "audit log NOT intact: tree truncated: the newest checkpoint covers 20 leaves, the tree "
       "holds 15"},
      {"leaf hash rewritten",
       "UPDATE audit_merkle_leaf_chunks SET leaf_hashes = overlay(leaf_hashes PLACING "
       "sha256('forged') FROM 129) WHERE chunk_index = 0",
       "audit log NOT intact: row altered: audit record 5 (leaf 4)"},
      {"bad signature",
       "UPDATE audit_checkpoints SET root_hash = sha256('forged') "
       "WHERE id = (SELECT max(id) FROM audit_checkpoints)",
       "audit log NOT intact: bad signature: the newest checkpoint (tree size 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(c.records);
    if (*c.tamper != '\0') Exec(c.tamper);
    const ToolRun run = Orvactl({"audit", "verify"}, db_.db->dsn());
    // The wanted status follows from the wanted text: "audit log intact" means 0, and "audit log
    // NOT intact" does not match that prefix, so it means 1.
    EXPECT_EQ(run.status, std::string_view(c.want).starts_with("audit log intact") ? 0 : 1)
        << run.output;
    EXPECT_TRUE(run.output.starts_with(c.want)) << run.output;
    // Exactly one newline: a second fault or a stray log line in the output fails the case even
    // when the first line is right.
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
  }
}

// A rollback that leaves the database consistent (rows, leaves and checkpoints beyond 15
// removed) passes on its own, and is caught by a checkpoint saved before it.
TEST_F(AuditToolTest, SavedCheckpointCatchesRollback) {
  Build();
  const ToolRun saved = Orvactl({"audit", "checkpoint"}, db_.db->dsn());
  ASSERT_EQ(saved.status, 0) << saved.output;
  EXPECT_TRUE(saved.output.starts_with("{\"tree_size\":20,\"root_hash\":\"")) << saved.output;
  const fs::path file = dir_ / "checkpoint.json";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the tool opens it.
  std::ofstream(file) << saved.output;

  const ToolRun consistent =
      Orvactl({"audit", "verify", "--checkpoint", file.string()}, db_.db->dsn());
  EXPECT_EQ(consistent.status, 0) << consistent.output;
  EXPECT_NE(consistent.output.find("consistent with the saved checkpoint (tree size 20)"),
            std::string::npos)
      << consistent.output;

  // The rows go first, as they are picked by leaf index, before the chunk is cut to 15 leaves. A
  // node at a level covers leaves up to (node_index + 1) << level: at level 2, node 2 ends at 12
  // and stays, while node 3 ends at 16 and goes.
  Exec(
      "DELETE FROM audit_logs WHERE id IN (SELECT audit_log_id FROM audit_merkle_leaves "
      "WHERE leaf_index >= 15);"
      "UPDATE audit_merkle_leaf_chunks SET audit_log_ids = audit_log_ids[1:15], "
      "leaf_hashes = substring(leaf_hashes FROM 1 FOR 480);"
      "DELETE FROM audit_merkle_nodes WHERE ((node_index + 1) << level) > 15;"
      "DELETE FROM audit_checkpoints WHERE tree_size > 15");
  // The newest checkpoint left is the one of size 15, which agrees with the 15 leaves, so nothing
  // inside the database shows the loss.
  const ToolRun alone = Orvactl({"audit", "verify"}, db_.db->dsn());
  EXPECT_EQ(alone.status, 0) << alone.output;
  EXPECT_TRUE(alone.output.starts_with("audit log intact: 15 records")) << alone.output;

  const ToolRun caught = Orvactl({"audit", "verify", "--checkpoint", file.string()}, db_.db->dsn());
  EXPECT_EQ(caught.status, 1) << caught.output;
  EXPECT_TRUE(caught.output.starts_with(
      "audit log NOT intact: tree truncated or rolled back: the saved checkpoint (tree size 20)"))
      << caught.output;

  std::string forged = saved.output;
  // One hex digit changed to another hex digit (flipping a bit of 'a' or 'f' would leave hex).
  char& digit = forged[forged.find("\"signature\":\"") + 13];
  // digit refers into forged, so this edits the text in place, and the result differs from the old
  // digit whatever that was.
  digit = digit == '0' ? '1' : '0';
  std::ofstream(file) << forged;
  // The database is still rolled back to 15, yet the wanted verdict is the bad signature: the
  // saved checkpoint's signature is judged before its size is compared.
  const ToolRun bad = Orvactl({"audit", "verify", "--checkpoint", file.string()}, db_.db->dsn());
  EXPECT_EQ(bad.status, 1) << bad.output;
  EXPECT_TRUE(bad.output.starts_with("audit log NOT intact: bad signature: the saved checkpoint"))
      << bad.output;
}

}  // namespace
}  // namespace orva::tests
