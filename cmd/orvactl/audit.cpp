// orvactl audit: the audit log's checks for operators and auditors.
//
//   audit checkpoint   prints the newest signed checkpoint, as GET /v1/audit/checkpoint does
//   audit verify       rebuilds every leaf and the tree from the rows and checks them against the
//                      stored leaves and the newest signed checkpoint (see the usage text)
//
// Only DB_CONN_STRING is needed: signatures are checked under the public key stored with each
// checkpoint (and, with --registry, that key is compared with the one /v1/identity publishes).

#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "cmd/orvactl/command.h"
#include "cmd/orvactl/database.h"
#include "internal/domain/audit_trail.h"
#include "internal/engine/merkle/merkle.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/http/client.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"
#include "internal/repository/audit_log_store.h"

namespace orva::cmd::orvactl {
namespace {

namespace merkle = engine::merkle;
namespace json = platform::json;
using platform::encoding::HexDecode;
using platform::encoding::HexEncode;
using platform::errors::Error;
using platform::errors::Result;

// Checks a stored audit log against the signed tree that covers it, or prints the newest signed
// checkpoint. RunAudit picks the subcommand, each of which opens the database, reads through an
// AuditLogStore and closes the pool. A verification replays the rows into a fresh Merkle tree in
// leaf order, notes its root at the size of each checkpoint of interest, and only then compares
// sizes and roots, so the replay has to come before the end-of-tree and saved-checkpoint checks.
// Inside the Verifier an error means a check could not be carried out, a non-empty string is a
// fault found, and an empty string is a pass.
constexpr std::string_view kUsage =
    "usage: orvactl audit checkpoint\n"
    "       orvactl audit verify [--checkpoint FILE] [--registry URL]\n";
// Leaves are read this many at a time, so the whole log's records are not held in memory at once.
constexpr uint64_t kPage = 5000;
// Mismatching leaves kept for telling "reordered" from "altered".
constexpr size_t kMaxMismatches = 1000;

// Takes no arguments of its own; anything extra is a usage error with status 2. A failed read and
// a log without a checkpoint both give status 1, with the reason on stderr so that stdout carries
// nothing but the JSON.
int PrintCheckpoint(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  int status = 0;
  auto pool = OpenDatabase("audit", &status);
  if (!pool) return status;
  repository::AuditLogStore store(pool);
  auto latest = store.LatestCheckpoint({});
  // Closed before the result is examined, so every return below leaves the pool closed.
  pool->Close();
  if (!latest.ok()) {
    std::cerr << "orvactl audit: " << latest.error().message() << "\n";
    return 1;
  }
  // The query succeeded but found nothing, which is told apart from the failed query above.
  if (!*latest) {
    std::cerr << "orvactl audit: no checkpoint has been signed yet (has a registry run?)\n";
    return 1;
  }
  json::Writer w;
  domain::WriteAuditCheckpointJSON(w, **latest);
  std::cout << w.FinishDocument().value();
  return 0;
}

struct VerifyArgs {
  // Empty when --checkpoint was not given; the saved-checkpoint check is then skipped.
  std::string checkpoint_file;
  // Base URL, empty when no registry is to be asked. Verify strips trailing slashes because paths
  // such as /v1/identity are appended directly.
  std::string registry;
};

// A JSON body fetched from the registry, or an error naming the URL.
Result<json::Value> FetchJSON(const std::string& url) {
  auto resp = platform::http::Get(url, {.timeout = std::chrono::seconds(30)});
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) {
    return Error::New("GET " + url + ": status " + std::to_string(resp->status) + ": " +
                      resp->body);
  }
  auto v = json::Parse(resp->body);
  if (!v.ok()) return v.error().Wrap("GET " + url);
  return std::move(v).value();
}

// The verification run: collects the first fault of each kind and reports the first overall.
class Verifier {
 public:
  // Keeps a reference to the store, which must outlive the Verifier, but owns its arguments.
  Verifier(repository::AuditLogStore& store, VerifyArgs args)
      : store_(store), args_(std::move(args)) {}

  // 0 when all holds, 1 on a fault or an error.
  int Run() {
    // Both failures return 1 but go to different streams: an error that stopped the checks goes to
    // stderr, a verdict on the log to stdout.
    auto fault = Check();
    if (!fault.ok()) {
      std::cerr << "orvactl audit verify: " << fault.error().message() << "\n";
      return 1;
    }
    if (!fault->empty()) {
      std::cout << "audit log NOT intact: " << *fault << "\n";
      return 1;
    }
    std::cout << summary_ << "\n";
    return 0;
  }

 private:
  // A leaf whose row no longer hashes to the stored value. The record is copied because the page
  // it came from is gone by the time Classify runs.
  struct Mismatch {
    uint64_t index;
    int64_t id;
    domain::AuditLog record;
  };

  using CheckpointsBySize = std::multimap<uint64_t, const domain::AuditCheckpoint*>;
  using Roots = std::map<const domain::AuditCheckpoint*, std::string>;  // rebuilt root of each

  // The first fault's text, empty when none.
  Result<std::string> Check() {
    // Read before any query, so an unreadable or malformed file ends the run early.
    ORVA_ASSIGN_OR_RETURN(std::optional<domain::AuditCheckpoint> saved, ReadSavedCheckpoint());
    ORVA_ASSIGN_OR_RETURN(std::optional<domain::AuditCheckpoint> newest,
                          store_.LatestCheckpoint({}));
    ORVA_ASSIGN_OR_RETURN(repository::AuditLogStore::LeafCount count, store_.CountLeaves({}));
    if (!newest) {
      // Leaves without a checkpoint are a fault, since nothing vouches for them; no leaves and no
      // checkpoint is simply a log not yet in use, and passes.
      if (count.end > 0) return std::string("bad signature: the tree has no signed checkpoint");
      summary_ = "audit log empty: no checkpoint signed yet";
      return std::string();
    }
    const domain::AuditCheckpoint& latest = *newest;

    ORVA_ASSIGN_OR_RETURN(std::string fault, CheckNewestSignature(latest));
    if (!fault.empty()) return fault;

    // Keyed by size but mapped to pointers, so two checkpoints of the same size, say a saved one
    // equal to the newest, each get a root of their own. The pointers refer to the optionals
    // above, which must stay in place until the roots have been used.
    CheckpointsBySize by_size;
    by_size.emplace(latest.tree_size, &latest);
    if (saved) by_size.emplace(saved->tree_size, &*saved);
    Roots roots;
    ORVA_ASSIGN_OR_RETURN(fault, ReplayLeaves(count.end, by_size, &roots));
    if (!fault.empty()) return fault;

    // If the replay did not reach this size, the lookup yields an empty root; a tree that is too
    // short is reported by size before roots are compared.
    ORVA_ASSIGN_OR_RETURN(fault, CheckTreeEnd(latest, count.end, roots[&latest]));
    if (!fault.empty()) return fault;

    // Set before the saved checkpoint is checked, because CheckSaved appends its own clause to
    // this text.
    summary_ = "audit log intact: " + std::to_string(latest.tree_size) +
               " records in the tree, root " + HexEncode(latest.root_hash) + ", checkpoint of " +
               latest.timestamp + " signed by " + HexEncode(latest.public_key);
    // (6) A checkpoint saved earlier: signed, and a prefix of today's tree.
    if (saved) {
      // A saved size beyond the rebuilt tree has an empty root here; CheckSaved compares sizes
      // first, so that root is not mistaken for a rewritten tree.
      ORVA_ASSIGN_OR_RETURN(fault, CheckSaved(*saved, latest, roots[&*saved]));
      if (!fault.empty()) return fault;
    }
    return std::string();
  }

  // The checkpoint saved in --checkpoint FILE, if one was named.
  Result<std::optional<domain::AuditCheckpoint>> ReadSavedCheckpoint() {
    if (args_.checkpoint_file.empty()) return std::optional<domain::AuditCheckpoint>();
    std::ifstream in(args_.checkpoint_file);
    if (!in) return Error::New("cannot read " + args_.checkpoint_file);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = domain::ParseAuditCheckpointJSON(text.str());
    if (!parsed.ok()) return parsed.error().Wrap(args_.checkpoint_file);
    return std::optional<domain::AuditCheckpoint>(std::move(parsed).value());
  }

  // (1) The newest checkpoint's signature, under its stored key and the published one.
  Result<std::string> CheckNewestSignature(const domain::AuditCheckpoint& latest) {
    // The key is stored with the checkpoint itself, so this shows only that signature and key
    // agree. The registry comparison below ties the key to the published one.
    if (!latest.VerifySignature(latest.public_key)) {
      return "bad signature: the newest checkpoint (tree size " + std::to_string(latest.tree_size) +
             ") does not verify under its stored key " + HexEncode(latest.public_key);
    }
    if (!args_.registry.empty()) {
      ORVA_ASSIGN_OR_RETURN(json::Value identity, FetchJSON(args_.registry + "/v1/identity"));
      const json::Value* key = identity.Find("public_key");
      // A missing or non-string key becomes empty text, which differs from the stored key's
      // hexadecimal form and so is reported as a bad signature.
      const std::string published = key != nullptr && key->is_string() ? key->string_value() : "";
      if (published != HexEncode(latest.public_key)) {
        return "bad signature: the newest checkpoint is signed by key " +
               HexEncode(latest.public_key) + ", the registry publishes " + published;
      }
    }
    return std::string();
  }

  // (2) Every leaf against its row, and the tree rebuilt from the rows; the rebuilt root at the
  // size of each checkpoint in `by_size` goes to `roots`. The first fault's text, empty when none.
  Result<std::string> ReplayLeaves(uint64_t leaf_end, const CheckpointsBySize& by_size,
                                   Roots* roots) {
    merkle::CompactRange tree;
    // Records the current root for every checkpoint of exactly this size; at other sizes the range
    // is empty and no root is computed.
    auto note_roots = [&] {
      auto [lo, hi] = by_size.equal_range(tree.size());
      for (auto it = lo; it != hi; ++it) (*roots)[it->second] = tree.Root();
    };
    auto append = [&](std::string hash) {
      // The completed nodes are not needed for verification; clearing them after each leaf keeps
      // the vector from growing with the log.
      tree.Append(std::move(hash), &completed_);
      completed_.clear();
      note_roots();
    };
    // Covers checkpoints of size 0, whose root has to be taken before the first append.
    note_roots();
    // The first fault found while reading the leaves, and the leaf it concerns.
    std::string first_fault;
    uint64_t first_fault_index = 0;
    // Maps each stored leaf hash to the first leaf carrying it, so that Classify can tell where a
    // misplaced row belongs.
    std::unordered_map<std::string, uint64_t> stored_hashes;
    std::unordered_map<int64_t, uint64_t> leaf_of_record;  // the first leaf naming each row
    std::vector<Mismatch> mismatches;
    std::map<uint64_t, std::string> stored_by_index;  // of mismatching leaves
    uint64_t expected = 0;
    // With 12,000 leaves the pages start at 0, 5000 and 10,000. A mismatch alone does not stop the
    // loop: reading on gathers the hashes and mismatches Classify needs to recognise a swap with a
    // later leaf.
    for (uint64_t start = 0; start < leaf_end && first_fault.empty(); start += kPage) {
      ORVA_ASSIGN_OR_RETURN(std::vector<repository::AuditLeafRow> page,
                            store_.Leaves({}, start, start + kPage));
      for (repository::AuditLeafRow& leaf : page) {
        // Indexes must run 0, 1, 2 without a gap: after leaves 0 and 1, finding 3 reports leaf 2
        // as absent. This relies on the pages arriving in index order.
        if (leaf.index != expected) {
          first_fault_index = expected;
          first_fault = "leaf missing: leaf " + std::to_string(expected) +
                        " is absent from the tree (it holds leaves up to " +
                        std::to_string(leaf_end - 1) + ")";
          break;
        }
        ++expected;
        stored_hashes.emplace(leaf.leaf_hash, leaf.index);
        // A failed emplace returns the existing entry, which supplies the earlier leaf's number
        // for the message.
        if (auto [first, fresh] = leaf_of_record.emplace(leaf.audit_log_id, leaf.index);
            !fresh && first_fault.empty()) {
          first_fault_index = leaf.index;
          first_fault = "leaf duplicated: audit record " + std::to_string(leaf.audit_log_id) +
                        " is leaf " + std::to_string(first->second) + " and leaf " +
                        std::to_string(leaf.index);
        }
        if (!leaf.record) {
          if (first_fault.empty()) {
            first_fault_index = leaf.index;
            first_fault = "row deleted: audit record " + std::to_string(leaf.audit_log_id) +
                          " (leaf " + std::to_string(leaf.index) + ") no longer exists";
          }
          // With no row to hash, the stored hash stands in, so the tree keeps its size and later
          // leaves keep their positions. The deletion itself is already noted as a fault.
          append(leaf.leaf_hash);
          continue;
        }
        // A record that cannot be encoded ends the run as an error, not as a verdict on the log.
        ORVA_ASSIGN_OR_RETURN(std::string data, domain::AuditLeafData(*leaf.record));
        std::string hash = merkle::HashLeaf(data);
        // Past the cap a mismatch is no longer kept, but its hash still enters the tree. Leaves
        // come in ascending order, so the front of the list is the earliest mismatch whatever the
        // cap.
        if (hash != leaf.leaf_hash && mismatches.size() < kMaxMismatches) {
          mismatches.push_back({leaf.index, leaf.audit_log_id, *leaf.record});
          stored_by_index[leaf.index] = leaf.leaf_hash;
        }
        // The hash made from the row goes in, not the stored one, so the rebuilt root depends on
        // what the rows say now.
        append(std::move(hash));
      }
    }
    // A changed row earlier in the tree than any other fault comes first.
    if (!mismatches.empty() &&
        (first_fault.empty() || mismatches.front().index < first_fault_index)) {
      // For example, a changed row at leaf 7 outranks a deletion at leaf 9, but not one at leaf 3.
      // When both concern the same leaf, the fault found during the replay stands.
      first_fault = Classify(mismatches, stored_hashes, stored_by_index);
    }
    return first_fault;
  }

  // (3)-(5) The tree ends where the newest checkpoint says, hashes to its root, and holds (or
  // queues) every committed row.
  Result<std::string> CheckTreeEnd(const domain::AuditCheckpoint& latest, uint64_t leaf_end,
                                   const std::string& rebuilt_root) {
    // Sizes are compared before roots, since roots of trees of different sizes differ anyway and
    // would hide the plainer cause.
    if (leaf_end < latest.tree_size) {
      return "tree truncated: the newest checkpoint covers " + std::to_string(latest.tree_size) +
             " leaves, the tree holds " + std::to_string(leaf_end);
    }
    if (leaf_end > latest.tree_size) {
      return "leaf missing from the signed tree: " + std::to_string(leaf_end - latest.tree_size) +
             " leaves lie beyond the newest checkpoint (tree size " +
             std::to_string(latest.tree_size) + ")";
    }
    if (rebuilt_root != latest.root_hash) {
      return "tree rewritten or reordered: the rows' tree of size " +
             std::to_string(latest.tree_size) + " does not hash to the root " +
             HexEncode(latest.root_hash) + " that the newest checkpoint signed";
    }
    // One such record is enough for a verdict, so only one is asked for.
    ORVA_ASSIGN_OR_RETURN(std::vector<int64_t> unlogged, store_.UnloggedRecordIDs({}, 1));
    if (!unlogged.empty()) {
      return "leaf missing: audit record " + std::to_string(unlogged.front()) +
             " is neither in the tree nor waiting to enter it";
    }
    return std::string();
  }

  // Names the first mismatching leaf's fault: the row holds what another leaf recorded (rows
  // reordered), or it was changed.
  std::string Classify(const std::vector<Mismatch>& mismatches,
                       const std::unordered_map<std::string, uint64_t>& stored_hashes,
                       const std::map<uint64_t, std::string>& stored_by_index) {
    const Mismatch& m = mismatches.front();
    const std::string where =
        "audit record " + std::to_string(m.id) + " (leaf " + std::to_string(m.index) + ")";
    auto data = domain::AuditLeafData(m.record);
    if (data.ok()) {
      // Catches a leaf that points at another leaf's row: the row is unchanged, so its hash is
      // found among the stored ones, under a different index.
      auto it = stored_hashes.find(merkle::HashLeaf(*data));
      if (it != stored_hashes.end() && it->second != m.index) {
        return "rows reordered: " + where + " sits where leaf " + std::to_string(it->second) +
               " belongs";
      }
    }
    // Catches contents exchanged between rows that kept their ids. If records 11 and 12 swapped
    // contents, row 11 given id 12 hashes to the stored leaf of record 12. Only mismatching leaves
    // are tried, because the other side of a swap mismatches too.
    for (const Mismatch& other : mismatches) {
      if (other.index == m.index) continue;
      domain::AuditLog moved = m.record;
      moved.id = other.id;
      auto moved_data = domain::AuditLeafData(moved);
      // The lookup cannot throw: the replay stores a leaf hash for every mismatch it keeps.
      if (moved_data.ok() && merkle::HashLeaf(*moved_data) == stored_by_index.at(other.index)) {
        return "rows reordered: " + where + " holds the record of audit record " +
               std::to_string(other.id) + " (leaf " + std::to_string(other.index) + ")";
      }
    }
    return "row altered: " + where + " no longer matches its leaf";
  }

  Result<std::string> CheckSaved(const domain::AuditCheckpoint& saved,
                                 const domain::AuditCheckpoint& latest,
                                 const std::string& rebuilt_root) {
    const std::string what =
        "the saved checkpoint (tree size " + std::to_string(saved.tree_size) + ")";
    ORVA_ASSIGN_OR_RETURN(std::vector<std::string> keys, store_.CheckpointKeys({}));
    bool signed_ok = false;
    // An older checkpoint may carry a different key from the newest, so any key the log has used
    // is accepted. With no keys at all the check fails.
    for (const std::string& key : keys) signed_ok = signed_ok || saved.VerifySignature(key);
    if (!signed_ok) {
      return "bad signature: " + what + " does not verify under any key the log has used";
    }
    if (!args_.registry.empty()) {
      // Today's tree as the registry signs it, and its proof that the saved tree is a prefix.
      ORVA_ASSIGN_OR_RETURN(json::Value now, FetchJSON(args_.registry + "/v1/audit/checkpoint"));
      // The checkpoint parser takes text, so the fetched tree is written out again for it.
      platform::json::Writer w;
      w.Tree(now);
      ORVA_ASSIGN_OR_RETURN(domain::AuditCheckpoint today,
                            domain::ParseAuditCheckpointJSON(w.Finish().value()));
      // The expected key is the newest stored checkpoint's, which CheckNewestSignature has already
      // matched with the registry's published key.
      if (!today.VerifySignature(latest.public_key)) {
        return "bad signature: the registry's current checkpoint does not verify";
      }
      if (saved.tree_size > today.tree_size) {
        return "tree truncated or rolled back: " + what + " is larger than the registry's tree (" +
               std::to_string(today.tree_size) + ")";
      }
      std::vector<std::string> proof;
      // Only a strictly smaller, non-empty saved tree needs a proof: sizes 40 and 100 fetch
      // first=40 and second=100. Otherwise the proof stays empty.
      if (saved.tree_size > 0 && saved.tree_size < today.tree_size) {
        ORVA_ASSIGN_OR_RETURN(json::Value body,
                              FetchJSON(args_.registry + "/v1/audit/proof/consistency?first=" +
                                        std::to_string(saved.tree_size) +
                                        "&second=" + std::to_string(today.tree_size)));
        const json::Value* hashes = body.Find("hashes");
        if (hashes == nullptr || !hashes->is_array()) {
          return Error::New("the registry's consistency proof has no hashes");
        }
        for (const json::Value& h : hashes->elements()) {
          // An entry that is not valid hexadecimal text is kept as an empty string, so the others
          // hold their positions and VerifyConsistency decides on the whole proof.
          auto raw =
              h.is_string() ? HexDecode(h.string_value()) : Result<std::string>(Error::New(""));
          proof.push_back(raw.ok() ? *raw : std::string());
        }
      }
      // An empty tree is a prefix of every tree, so at size 0 it is enough that the saved root is
      // the empty tree's root.
      const bool consistent =
          saved.tree_size == 0 ? saved.root_hash == merkle::EmptyRoot()
                               : merkle::VerifyConsistency(saved.tree_size, today.tree_size,
                                                           saved.root_hash, today.root_hash, proof);
      if (!consistent) {
        return "tree rolled back or rewritten: the registry's consistency proof from " + what +
               " to its tree of size " + std::to_string(today.tree_size) + " does not verify";
      }
      summary_ += "; consistent with " + what + " (proof from the registry)";
      return std::string();
    }
    // Without a registry the rebuilt tree is the evidence: its root at the saved size must equal
    // the saved root, which needs the saved size to lie within it.
    if (saved.tree_size > latest.tree_size) {
      return "tree truncated or rolled back: " + what + " is larger than today's tree (" +
             std::to_string(latest.tree_size) + ")";
    }
    if (rebuilt_root != saved.root_hash) {
      return "tree rolled back or rewritten: the first " + std::to_string(saved.tree_size) +
             " leaves of today's tree do not hash to the root of " + what;
    }
    summary_ += "; consistent with " + what;
    return std::string();
  }

  repository::AuditLogStore& store_;
  const VerifyArgs args_;
  std::vector<merkle::CompletedNode> completed_;
  // Printed only when every check has passed.
  std::string summary_;
};

// Parses the flags, then runs one Verifier over an open pool. Each flag takes the next argument as
// its value, and a repeated flag keeps the last one given.
int Verify(const std::vector<std::string>& args) {
  VerifyArgs va;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string* target = a == "--checkpoint" ? &va.checkpoint_file
                          : a == "--registry" ? &va.registry
                                              : nullptr;
    // An unknown argument and a flag in last place, which has no value after it, both end in the
    // usage text.
    if (target == nullptr || i + 1 == args.size()) {
      std::cerr << kUsage;
      return 2;
    }
    *target = args[++i];
  }
  while (!va.registry.empty() && va.registry.back() == '/') va.registry.pop_back();
  int status = 0;
  auto pool = OpenDatabase("audit", &status);
  if (!pool) return status;
  repository::AuditLogStore store(pool);
  // The result is held until the pool is closed, so a failed verification closes it as well.
  const int result = Verifier(store, std::move(va)).Run();
  pool->Close();
  return result;
}

}  // namespace

// Hands the arguments after the subcommand's name to its function and returns that function's exit
// status. A missing or unknown subcommand prints the usage and returns 2, while 1 is left for
// faults and errors.
int RunAudit(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "checkpoint") {
    return PrintCheckpoint({args.begin() + 1, args.end()});
  }
  if (!args.empty() && args[0] == "verify") return Verify({args.begin() + 1, args.end()});
  std::cerr << kUsage;
  return 2;
}

}  // namespace orva::cmd::orvactl
