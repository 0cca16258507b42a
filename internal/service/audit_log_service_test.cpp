// The audit log's tree against a real PostgreSQL: the appender's tree and the served proofs are
// checked by a verifier written here from RFC 9162 §2.1.3.2 and §2.1.4.2 (hashing with OpenSSL
// directly, not with the project's Merkle code), and two appenders on one database racing
// writers (some of whose transactions roll back) put every committed record in exactly once.

#include "internal/service/audit_log_service.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/metrics/registry.h"
#include "internal/repository/migrated_database.h"

namespace orva::service {
namespace {

namespace pg = platform::pg;
using platform::context::Context;
using namespace std::chrono_literals;

// ---- The independent verifier ----

std::string Sha(std::string_view prefix, std::string_view a, std::string_view b = {}) {
  std::string in = std::string(prefix) + std::string(a) + std::string(b);
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}
std::string Leaf(std::string_view data) { return Sha(std::string_view("\0", 1), data); }
std::string Node(std::string_view l, std::string_view r) { return Sha("\x01", l, r); }

// MTH(D[n]) by the definition.
std::string Root(const std::vector<std::string>& leaf_hashes, size_t begin, size_t end) {
  if (end - begin == 1) return leaf_hashes[begin];
  size_t k = 1;
  while (k << 1 < end - begin) k <<= 1;
  return Node(Root(leaf_hashes, begin, begin + k), Root(leaf_hashes, begin + k, end));
}

bool CheckInclusion(uint64_t leaf_index, uint64_t tree_size, std::string hash,
                    const std::vector<std::string>& path, const std::string& root) {
  if (leaf_index >= tree_size) return false;
  uint64_t fn = leaf_index, sn = tree_size - 1;
  for (const std::string& p : path) {
    if (sn == 0) return false;
    if ((fn & 1) == 1 || fn == sn) {
      hash = Node(p, hash);
      while ((fn & 1) == 0 && fn != 0) fn >>= 1, sn >>= 1;
    } else {
      hash = Node(hash, p);
    }
    fn >>= 1, sn >>= 1;
  }
  return sn == 0 && hash == root;
}

bool CheckConsistency(uint64_t first, uint64_t second, const std::string& first_hash,
                      const std::string& second_hash, std::vector<std::string> path) {
  if (first == second) return path.empty() && first_hash == second_hash;
  if ((first & (first - 1)) == 0) path.insert(path.begin(), first_hash);
  if (path.empty()) return false;
  uint64_t fn = first - 1, sn = second - 1;
  while ((fn & 1) == 1) fn >>= 1, sn >>= 1;
  std::string fr = path[0], sr = path[0];
  for (size_t i = 1; i < path.size(); ++i) {
    if (sn == 0) return false;
    if ((fn & 1) == 1 || fn == sn) {
      fr = Node(path[i], fr);
      sr = Node(path[i], sr);
      while ((fn & 1) == 0 && fn != 0) fn >>= 1, sn >>= 1;
    } else {
      sr = Node(sr, path[i]);
    }
    fn >>= 1, sn >>= 1;
  }
  return fr == first_hash && sr == second_hash && sn == 0;
}

// ---- Fixture ----

constexpr std::string_view kInsert =
    "INSERT INTO audit_logs (operation_type, certificate_id, operator_identity, request_id, "
    "details) VALUES ('ISSUE', $1, 'system', $2, $3)";

class AuditLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = repository::MigratedDatabase::UnavailableReason(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    auto m = repository::MigratedDatabase::Create();
    ASSERT_TRUE(m.ok()) << m.error().message();
    db_ = std::move(m).value();
    store_ = std::make_shared<repository::AuditLogStore>(db_.pool);
    service_ = std::make_unique<AuditLogService>(store_);
    key_ = platform::crypto::GenerateEd25519Key().value();
  }
  void TearDown() override { db_.Close(); }

  void Insert(pg::Queryer& q, int n) {
    auto done = q.Exec(kInsert, {"cert-" + std::to_string(n), "req-" + std::to_string(n),
                                 R"({"z":)" + std::to_string(n) + R"(,"a":"x"})"});
    ASSERT_TRUE(done.ok()) << done.error().message();
  }

  // The leaf hashes of [0, n) computed here from the served entries.
  std::vector<std::string> LeafHashes(uint64_t n) {
    std::vector<std::string> out;
    for (uint64_t start = 0; start < n; start += kMaxAuditEntries) {
      auto entries = service_->Entries({}, start, std::min(n, start + kMaxAuditEntries));
      EXPECT_TRUE(entries.ok()) << entries.error().message();
      if (!entries.ok()) return out;
      for (const AuditEntry& e : *entries) {
        EXPECT_EQ(e.index, out.size());
        out.push_back(Leaf(e.record));
      }
    }
    return out;
  }

  repository::MigratedDatabase db_;
  std::shared_ptr<repository::AuditLogStore> store_;
  std::unique_ptr<AuditLogService> service_;
  platform::crypto::Ed25519KeyPair key_;
};

// Trees of every size from 1 to 40, appended one record at a time, and a tree of 300 appended
// in uneven batches: every checkpoint is signed over the tree's root, every inclusion proof of
// every size up to 40 and every consistency proof between those sizes verify, as do random pairs
// in the larger tree; sizes beyond the tree are refused.
TEST_F(AuditLogTest, ProofsVerifyIndependently) {
  AuditLogAppender appender(store_, key_.private_key, platform::timefmt::DefaultClock(),
                            {.batch = 7});
  // The first step signs the empty tree.
  ASSERT_TRUE(appender.Step(true).ok());
  auto empty = service_->Checkpoint({});
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(empty->tree_size, 0u);

  platform::metrics::Counter& appended =
      platform::metrics::Default().NewCounter("orva_audit_leaves_appended_total", "");
  const double appended_before = appended.Value();
  std::vector<std::string> roots = {""};
  for (int n = 1; n <= 40; ++n) {
    Insert(*db_.pool, n);
    auto step = appender.Step(false);
    ASSERT_TRUE(step.ok()) << step.error().message();
    ASSERT_EQ(step->tree_size, static_cast<uint64_t>(n));
    auto cp = service_->Checkpoint({});
    ASSERT_TRUE(cp.ok());
    EXPECT_TRUE(cp->VerifySignature(key_.public_key));
    roots.push_back(cp->root_hash);
  }
  const std::vector<std::string> leaves = LeafHashes(40);
  ASSERT_EQ(leaves.size(), 40u);
  EXPECT_EQ(appended.Value() - appended_before, 40);
  // The first record as served: the stored fields, details re-ordered canonically.
  auto first = service_->Entries({}, 0, 1);
  ASSERT_TRUE(first.ok());
  auto record = platform::json::Parse((*first)[0].record);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->Find("certificate_id")->string_value(), "cert-1");
  EXPECT_EQ(record->Find("request_id")->string_value(), "req-1");
  EXPECT_TRUE((*first)[0].record.find(R"("details":{"a":"x","z":1})") != std::string::npos)
      << (*first)[0].record;

  for (uint64_t n = 1; n <= 40; ++n) {
    ASSERT_EQ(roots[n], Root(leaves, 0, n)) << "size " << n;
    for (uint64_t i = 0; i < n; ++i) {
      auto proof = service_->InclusionProof({}, i, n);
      ASSERT_TRUE(proof.ok()) << proof.error().message();
      EXPECT_EQ(proof->leaf_hash, leaves[i]);
      EXPECT_TRUE(CheckInclusion(i, n, leaves[i], proof->hashes, roots[n]))
          << "leaf " << i << " of " << n;
    }
    for (uint64_t m = 1; m <= n; ++m) {
      auto proof = service_->ConsistencyProof({}, m, n);
      ASSERT_TRUE(proof.ok()) << proof.error().message();
      EXPECT_TRUE(CheckConsistency(m, n, roots[m], roots[n], *proof)) << m << " to " << n;
    }
  }

  // Uneven batches up to 300 leaves; then random pairs.
  std::mt19937 rng(23);
  for (int n = 41; n <= 300; ++n) {
    Insert(*db_.pool, n);
    if (rng() % 5 == 0) {
      ASSERT_TRUE(appender.Step(false).ok());
    }
  }
  for (int i = 0; i < 100; ++i) {
    auto step = appender.Step(false);
    ASSERT_TRUE(step.ok());
    if (step->tree_size == 300) break;
  }
  auto cp = service_->Checkpoint({});
  ASSERT_TRUE(cp.ok());
  ASSERT_EQ(cp->tree_size, 300u);
  const std::vector<std::string> all = LeafHashes(300);
  ASSERT_EQ(cp->root_hash, Root(all, 0, 300));
  for (int i = 0; i < 60; ++i) {
    const uint64_t n = 1 + rng() % 300;
    const uint64_t m = 1 + rng() % n;
    const uint64_t leaf = rng() % n;
    const std::string root_n = Root(all, 0, n);
    auto consistency = service_->ConsistencyProof({}, m, n);
    ASSERT_TRUE(consistency.ok());
    EXPECT_TRUE(CheckConsistency(m, n, Root(all, 0, m), root_n, *consistency)) << m << "," << n;
    auto inclusion = service_->InclusionProof({}, leaf, n);
    ASSERT_TRUE(inclusion.ok());
    EXPECT_TRUE(CheckInclusion(leaf, n, all[leaf], inclusion->hashes, root_n)) << leaf << "," << n;
  }

  struct Bad {
    const char* what;
    std::optional<platform::errors::Error> error;
  };
  const auto err = [](const auto& result) {
    return result.ok() ? std::nullopt : std::optional<platform::errors::Error>(result.error());
  };
  const Bad bad[] = {
      {"inclusion beyond the tree", err(service_->InclusionProof({}, 0, 301))},
      {"index not in the tree", err(service_->InclusionProof({}, 5, 5))},
      {"consistency beyond the tree", err(service_->ConsistencyProof({}, 1, 301))},
      {"consistency from zero", err(service_->ConsistencyProof({}, 0, 3))},
      {"consistency backwards", err(service_->ConsistencyProof({}, 4, 3))},
      {"entries beyond the tree", err(service_->Entries({}, 299, 301))},
      {"entries empty", err(service_->Entries({}, 3, 3))},
      {"entries too many", err(service_->Entries({}, 0, 1001))},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    ASSERT_TRUE(b.error.has_value());
    EXPECT_TRUE(platform::errors::Is(*b.error, ErrAuditOutOfRange)) << b.error->message();
  }
}

// Records of a transaction that stays open across appender steps enter the tree once, when it
// commits, after records committed meanwhile (and none of one that rolls back); a transaction
// with more records than a step takes enters over several steps, without gap or repeat.
TEST_F(AuditLogTest, OpenTransactionsAreTakenOnceWhenTheyEnd) {
  AuditLogAppender appender(store_, key_.private_key, platform::timefmt::DefaultClock(),
                            {.batch = 4});
  const auto step = [&] {
    auto done = appender.Step(false);
    EXPECT_TRUE(done.ok()) << done.error().message();
    return done.ok() ? done->tree_size : 0;
  };
  auto open = db_.pool->Begin();
  ASSERT_TRUE(open.ok());
  Insert(*open, 100);
  auto doomed = db_.pool->Begin();
  ASSERT_TRUE(doomed.ok());
  Insert(*doomed, 200);
  for (int n = 0; n < 3; ++n) Insert(*db_.pool, n);
  EXPECT_EQ(step(), 3u);
  EXPECT_EQ(step(), 3u);  // nothing new: the open transactions are still running

  auto big = db_.pool->Begin();
  ASSERT_TRUE(big.ok());
  for (int n = 10; n < 20; ++n) Insert(*big, n);
  ASSERT_TRUE(big->Commit().ok());
  EXPECT_EQ(step(), 7u);  // four of the ten, then four more, then the last two
  EXPECT_EQ(step(), 11u);
  ASSERT_TRUE(doomed->Rollback().ok());
  ASSERT_TRUE(open->Commit().ok());
  // The open one's record (its transaction is the older), then the big one's last two.
  EXPECT_EQ(step(), 14u);
  EXPECT_EQ(step(), 14u);

  std::vector<std::string> order;
  auto entries = service_->Entries({}, 0, 14);
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  for (const AuditEntry& e : *entries) {
    const size_t at = e.record.find(R"("certificate_id":")");
    ASSERT_NE(at, std::string::npos) << e.record;
    const size_t from = at + 18;
    order.push_back(e.record.substr(from, e.record.find('"', from) - from));
  }
  std::vector<std::string> want = {"cert-0", "cert-1", "cert-2"};
  for (int n = 10; n < 18; ++n) want.push_back("cert-" + std::to_string(n));
  for (const char* last : {"cert-100", "cert-18", "cert-19"}) want.push_back(last);
  EXPECT_EQ(order, want);
  auto backlog = db_.pool->QueryRow("SELECT count(*) FROM audit_merkle_backlog()");
  ASSERT_TRUE(backlog.ok());
  EXPECT_EQ(backlog->Int64(0).value(), 0);
  auto unlogged = store_->UnloggedRecordIDs({}, 10);
  ASSERT_TRUE(unlogged.ok());
  EXPECT_TRUE(unlogged->empty());
}

// Two appenders with pools of their own (two registries) run while four writers insert records,
// every third in a transaction that rolls back. Afterwards every committed record is a leaf
// exactly once, at contiguous indexes, no rolled-back one is, and the newest checkpoint's root
// is the root of all of them.
TEST_F(AuditLogTest, TwoAppendersPutEveryCommittedRecordInOnce) {
  auto other_pool = pg::Pool::Open(db_.db->dsn());
  ASSERT_TRUE(other_pool.ok());
  auto other_store = std::make_shared<repository::AuditLogStore>(*other_pool);
  const AuditLogAppender::Options fast{.interval = 2ms, .batch = 16};
  AuditLogAppender a(store_, key_.private_key, platform::timefmt::DefaultClock(), fast);
  AuditLogAppender b(other_store, key_.private_key, platform::timefmt::DefaultClock(), fast);
  a.Start();
  b.Start();

  std::atomic<int> next{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 60; ++i) {
        const int n = next++;
        auto tx = db_.pool->Begin();
        ASSERT_TRUE(tx.ok());
        Insert(*tx, n);
        if (n % 3 == 0) {
          ASSERT_TRUE(tx->Rollback().ok());
        } else {
          ASSERT_TRUE(tx->Commit().ok());
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();

  // Wait (bounded) until every committed record is in, then stop both.
  for (int i = 0; i < 500; ++i) {
    auto pending = db_.pool->QueryRow("SELECT count(*) FROM audit_merkle_backlog()");
    ASSERT_TRUE(pending.ok());
    if (pending->Int64(0).value() == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  a.Stop();
  b.Stop();
  (*other_pool)->Close();

  auto check = db_.pool->QueryRow(
      "SELECT (SELECT count(*) FROM audit_logs), (SELECT count(*) FROM audit_merkle_leaves), "
      "(SELECT count(DISTINCT audit_log_id) FROM audit_merkle_leaves), "
      "(SELECT coalesce(max(leaf_index) + 1, 0) FROM audit_merkle_leaves), "
      "(SELECT count(*) FROM audit_logs a WHERE NOT EXISTS "
      "  (SELECT 1 FROM audit_merkle_leaves l WHERE l.audit_log_id = a.id)), "
      "(SELECT count(*) FROM audit_logs WHERE certificate_id IN "
      "  (SELECT 'cert-' || (3 * g) FROM generate_series(0, 80) g))");
  ASSERT_TRUE(check.ok()) << check.error().message();
  const int64_t committed = check->Int64(0).value();
  EXPECT_EQ(committed, 160);
  EXPECT_EQ(check->Int64(1).value(), committed);
  EXPECT_EQ(check->Int64(2).value(), committed);
  EXPECT_EQ(check->Int64(3).value(), committed);
  EXPECT_EQ(check->Int64(4).value(), 0);
  EXPECT_EQ(check->Int64(5).value(), 0);

  auto cp = service_->Checkpoint({});
  ASSERT_TRUE(cp.ok());
  ASSERT_EQ(cp->tree_size, static_cast<uint64_t>(committed));
  EXPECT_EQ(cp->root_hash, Root(LeafHashes(cp->tree_size), 0, cp->tree_size));
  EXPECT_TRUE(cp->VerifySignature(key_.public_key));
}

}  // namespace
}  // namespace orva::service
