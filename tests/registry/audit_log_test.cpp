// The audit log's Merkle tree from outside the real registry: a certificate change reaches the
// signed checkpoint, its entry and an inclusion proof checked here with OpenSSL's SHA-256 and
// the key /v1/identity publishes; bad parameters get the failure envelope; and a registry
// killed (SIGKILL) while appending, then started again, leaves a tree without gap or duplicate
// whose root is recomputed here from the served entries.

#include <openssl/sha.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/encoding/base64.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/pg/pool.h"
#include "tests/registry/registry_fixture.h"
#include "tests/support/raw_http.h"

namespace orva::tests {
namespace {

namespace crypto = platform::crypto;
namespace encoding = platform::encoding;
namespace json = platform::json;
using namespace std::chrono_literals;

// Recomputes the audit tree's hashes from the entries the registry serves and compares them with
// its checkpoints and proofs. Leaf and node hashes are built on one SHA-256 helper, and a
// recursive function folds the leaves into a root. The registry appends to the tree in the
// background, so the tests poll the checkpoint up to the size they expect before they read entries
// or proofs. They also use their own database connection to add log rows and count what has been
// appended.
std::string Sha(std::string_view prefix, std::string_view a, std::string_view b = {}) {
  std::string in = std::string(prefix) + std::string(a) + std::string(b);
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out);
  return encoding::HexEncode(std::string_view(reinterpret_cast<char*>(out), sizeof out));
}
// The length 1 is given because "\0" read as a C string would be empty and the prefix would
// vanish. Leaves start with 0 and inner nodes with 1, as in RFC 6962, so one cannot be passed off
// as the other.
std::string LeafHex(std::string_view record) { return Sha(std::string_view("\0", 1), record); }
// The children are decoded first because the node hash covers their raw 32 bytes, not the hex
// text.
std::string NodeHex(const std::string& l, const std::string& r) {
  return Sha("\x01", encoding::HexDecode(l).value(), encoding::HexDecode(r).value());
}
// Needs at least one leaf in [begin, end). The left part takes the largest power of two below the
// count: 7 leaves split into 4 and 3, and 8 into 4 and 4, since k stops before reaching the count
// itself.
std::string RootHex(const std::vector<std::string>& leaves, size_t begin, size_t end) {
  if (end - begin == 1) return leaves[begin];
  size_t k = 1;
  while (k << 1 < end - begin) k <<= 1;
  return NodeHex(RootHex(leaves, begin, begin + k), RootHex(leaves, begin + k, end));
}

// The text of a record member inside an entries body, byte for byte as served.
std::vector<std::string> RawRecords(const std::string& body) {
  std::vector<std::string> out;
  const std::string marker = "\"record\":";
  for (size_t at = body.find(marker); at != std::string::npos; at = body.find(marker, at)) {
    at += marker.size();
    // Braces are counted outside strings only, so a record such as {"a":"}"} does not end at the
    // inner brace.
    int depth = 0;
    bool in_string = false;
    size_t end = at;
    for (; end < body.size(); ++end) {
      const char c = body[end];
      if (in_string) {
        // A backslash also skips the character after it, so an escaped quote does not end the
        // string.
        if (c == '\\')
          ++end;
        else if (c == '"')
          in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        break;
      }
    }
    // The slice includes the closing brace at end. Leaf hashes cover these bytes, and parsing and
    // rewriting the record could change them.
    out.push_back(body.substr(at, end + 1 - at));
  }
  return out;
}

class AuditLogTest : public RegistryTest {
 protected:
  void StartRegistry() {
    env_ = BaseEnv();
    // A fixed seed, kept in env_, lets a registry started a second time in the same test sign with
    // the same key.
    env_["ISSUER_PRIVATE_KEY_HEX"] = std::string(64, '7');
    Start(env_);
    auto pool = platform::pg::Pool::Open(db_->dsn());
    ASSERT_TRUE(pool.ok());
    pool_ = *pool;
  }
  void TearDown() override {
    // pool_ is still null if the test was skipped or failed before opening it. The test's
    // connections are closed before the base class tears down its part.
    if (pool_) pool_->Close();
    RegistryTest::TearDown();
  }
  RawResponse Get(const std::string& target) {
    auto r = Request(port_, "GET", target);
    EXPECT_TRUE(r.has_value()) << target;
    // A missing answer is recorded as a failure and replaced by an empty response, so callers can
    // go on without checking an optional.
    return r.value_or(RawResponse{});
  }
  json::Value Json(const RawResponse& r) {
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    return v.ok() ? *v : json::Value();
  }
  // Polls the checkpoint until it covers `size` leaves (bounded).
  json::Value CheckpointOf(uint64_t size) {
    json::Value cp;
    // Makes at most 300 tries with pauses of 100 ms, about 30 seconds plus request time. The last
    // answer is returned even if the tree is still too small, or has grown past the size asked
    // for, so callers must check tree_size themselves.
    for (int i = 0; i < 300; ++i) {
      cp = Json(Get("/v1/audit/checkpoint"));
      const json::Value* n = cp.Find("tree_size");
      if (n != nullptr && n->AsInt64().ok() && *n->AsInt64() >= static_cast<int64_t>(size)) break;
      std::this_thread::sleep_for(100ms);
    }
    return cp;
  }
  int64_t Count(const char* sql) {
    auto row = pool_->QueryRow(sql);
    EXPECT_TRUE(row.ok()) << sql;
    // The -1 for a failed query cannot be mistaken for a row count.
    return row.ok() ? row->Int64(0).value() : -1;
  }

  std::map<std::string, std::string> env_;
  std::shared_ptr<platform::pg::Pool> pool_;
};

TEST_F(AuditLogTest, ChangeReachesCheckpointEntryAndInclusionProof) {
  StartRegistry();
  auto creator = crypto::GenerateEd25519Key().value();
  const std::string manifest = R"({"asset_name":"a.mp4"})";
  const std::string sig = crypto::Ed25519Sign(creator.private_key, manifest).value();
  const std::string body = R"({"manifest_signature":")" + encoding::HexEncode(sig) +
                           R"(","creator_public_key":")" + encoding::HexEncode(creator.public_key) +
                           R"(","manifest_bytes":")" + encoding::Base64StdEncode(manifest) + "\"}";
  auto issued = Request(port_, "POST", "/v1/certificates", {{"X-Request-ID", "req-audit-1"}}, body);
  ASSERT_TRUE(issued.has_value());
  ASSERT_EQ(issued->status, 201) << issued->body;

  const json::Value cp = CheckpointOf(1);
  ASSERT_EQ(cp.Find("tree_size")->AsInt64().value(), 1);
  const std::string root = cp.Find("root_hash")->string_value();
  // Root and timestamp go into the signed text exactly as served, since reformatting either would
  // break the signature.
  const std::string timestamp = cp.Find("timestamp")->string_value();
  // Signed over the canonical object without the signature, by the key of /v1/identity.
  const std::string signed_text =
      R"({"root_hash":")" + root + R"(","timestamp":")" + timestamp + R"(","tree_size":1})";
  const std::string key = Json(Get("/v1/identity")).Find("public_key")->string_value();
  EXPECT_TRUE(
      crypto::Ed25519Verify(encoding::HexDecode(key).value(), signed_text,
                            encoding::HexDecode(cp.Find("signature")->string_value()).value()));

  const RawResponse entries = Get("/v1/audit/entries?start=0&end=1");
  ASSERT_EQ(entries.status, 200) << entries.body;
  const std::vector<std::string> records = RawRecords(entries.body);
  ASSERT_EQ(records.size(), 1u) << entries.body;
  auto record = json::Parse(records[0]);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->Find("operation_type")->string_value(), "ISSUE");
  // The certificate id is the SHA-256 of the raw signature bytes, not of their hex form.
  EXPECT_EQ(record->Find("certificate_id")->string_value(), crypto::Sha256Hex(sig));
  EXPECT_EQ(record->Find("request_id")->string_value(), "req-audit-1");
  EXPECT_EQ(LeafHex(records[0]), root);  // a one-leaf tree's root is its leaf

  // A single leaf has no sibling to be combined with, so its inclusion path is empty. Likewise, a
  // tree compared with itself needs no consistency hashes.
  const json::Value proof = Json(Get("/v1/audit/proof/inclusion?index=0&tree_size=1"));
  EXPECT_EQ(proof.Find("leaf_hash")->string_value(), root);
  EXPECT_TRUE(proof.Find("hashes")->elements().empty());
  const json::Value consistency = Json(Get("/v1/audit/proof/consistency?first=1&second=1"));
  EXPECT_TRUE(consistency.Find("hashes")->elements().empty());

  // These targets count on a tree of exactly one leaf, so they must run before the log grows
  // below. With seven leaves, end=2 or tree_size=2 would be in range. The others cover an empty
  // range, a negative or non-numeric value, a missing parameter and an unknown one.
  const std::vector<std::string> bad = {
      "/v1/audit/entries?start=0&end=2",
      "/v1/audit/entries?start=1&end=1",
      "/v1/audit/entries?start=-1&end=1",
      "/v1/audit/entries?start=0",
      "/v1/audit/entries?start=0&end=1&x=1",
      "/v1/audit/proof/inclusion?index=0&tree_size=2",
      "/v1/audit/proof/inclusion?index=1&tree_size=1",
      "/v1/audit/proof/inclusion?index=a&tree_size=1",
      "/v1/audit/proof/consistency?first=0&second=1",
      "/v1/audit/proof/consistency?first=1&second=2",
      "/v1/audit/checkpoint?x=1",
  };
  for (const std::string& target : bad) {
    SCOPED_TRACE(target);
    const RawResponse r = Get(target);
    EXPECT_EQ(r.status, 400);
    const json::Value v = Json(r);
    const json::Value* error = v.Find("error");
    ASSERT_NE(error, nullptr) << r.body;
    EXPECT_EQ(error->Find("code")->string_value(), "ERR_API_MALFORMED_REQUEST");
  }

  // A monitor's round: save the checkpoint, let the log grow, then have orvactl check today's
  // log against it through the registry's consistency proof and published key.
  const std::filesystem::path saved = workdir_ / "checkpoint.json";
  // The checkpoint has to be saved before the rows are inserted, so that it describes the older
  // tree of size 1.
  std::ofstream(saved) << Get("/v1/audit/checkpoint").body;
  // Six rows written straight to the table bring the log from one entry to seven.
  ASSERT_TRUE(pool_
                  ->Exec("INSERT INTO audit_logs (operation_type, certificate_id, "
                         "operator_identity) SELECT 'REFRESH', 'c' || g, 'system' "
                         "FROM generate_series(1, 6) g")
                  .ok());
  ASSERT_EQ(CheckpointOf(7).Find("tree_size")->AsInt64().value(), 7);
  Process tool({.program = BuildPath("cmd/orvactl/orvactl"),
                .args = {"audit", "verify", "--checkpoint", saved.string(), "--registry",
                         "http://127.0.0.1:" + std::to_string(port_)},
                .env = {{"DB_CONN_STRING", db_->dsn()}}});
  EXPECT_EQ(tool.Wait(), 0) << tool.Log();
  // The tool is given a database as well as a registry address, so the message must name the
  // registry as the source of the proof.
  EXPECT_NE(tool.Log().find("consistent with the saved checkpoint (tree size 1) (proof from the "
                            "registry)"),
            std::string::npos)
      << tool.Log();
}

TEST_F(AuditLogTest, KilledWhileAppendingContinuesWithoutGapOrDuplicate) {
  StartRegistry();
  // The number has to be large enough for the kill to land in mid-append, and a multiple of 1000
  // for the paging at the end.
  constexpr int64_t kRows = 12000;
  ASSERT_TRUE(pool_
                  ->Exec("INSERT INTO audit_logs (operation_type, certificate_id, "
                         "operator_identity, details) SELECT 'ISSUE', 'c' || g, 'system', "
                         "'{\"n\":' || g || '}' FROM generate_series(1, $1) g",
                         {kRows})
                  .ok());
  // Kill as soon as the appender has made progress, while rows are still waiting. All of them
  // are one transaction's, which the appender takes over several steps.
  for (int i = 0; i < 2000 && Count("SELECT count(*) FROM audit_merkle_leaves") == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  // SIGKILL cannot be caught, so the registry gets no chance to finish or tidy up its work.
  process_->Signal(SIGKILL);
  // Waiting for the process to end comes before the counts, which are meant to describe the state
  // it left behind.
  ASSERT_TRUE(process_->Wait().has_value());
  const int64_t at_kill = Count("SELECT count(*) FROM audit_merkle_leaves");
  EXPECT_GT(at_kill, 0);
  EXPECT_LT(at_kill, kRows) << "the kill came after the appender had finished";
  // Each row must be either in the tree or still in the backlog. A sum below kRows would mean lost
  // rows, and one above it rows present on both sides.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_merkle_leaves") +
                Count("SELECT count(*) FROM audit_merkle_backlog()"),
            kRows);

  // The ended process is let go before Start launches the next one with the same environment.
  process_.reset();
  Start(env_);
  const json::Value cp = CheckpointOf(kRows);
  ASSERT_EQ(cp.Find("tree_size")->AsInt64().value(), kRows);
  // The counts work together: 12000 distinct rows are in the tree, the highest index is 11999, and
  // nothing is left waiting. A row appended twice under a new index would push the highest index
  // up.
  EXPECT_EQ(Count("SELECT count(DISTINCT audit_log_id) FROM audit_merkle_leaves"), kRows);
  EXPECT_EQ(Count("SELECT max(leaf_index) + 1 FROM audit_merkle_leaves"), kRows);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_merkle_backlog()"), 0);

  std::vector<std::string> leaves;
  // The end is exclusive, so twelve requests cover 0 to 12000. A last page reaching past the tree
  // would be answered with 400, as the first test shows.
  for (int64_t start = 0; start < kRows; start += 1000) {
    const RawResponse r = Get("/v1/audit/entries?start=" + std::to_string(start) +
                              "&end=" + std::to_string(start + 1000));
    ASSERT_EQ(r.status, 200) << r.body;
    // Leaves must be collected in index order, because the root depends on their positions.
    for (const std::string& rec : RawRecords(r.body)) leaves.push_back(LeafHex(rec));
  }
  // A short or overfull page is caught here, before the root is computed, where it would show up
  // merely as a different hash.
  ASSERT_EQ(leaves.size(), static_cast<size_t>(kRows));
  // The first split of 12000 leaves is 8192 and 3808, so the result also depends on the uneven
  // right side being folded correctly.
  EXPECT_EQ(RootHex(leaves, 0, leaves.size()), cp.Find("root_hash")->string_value());
}

}  // namespace
}  // namespace orva::tests
