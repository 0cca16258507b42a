// Merkle: the append-only hash tree of the audit log, shaped exactly as RFC 9162 §2.1.1 shapes
// a log's tree, with SHA-256.
//
// A leaf hash is SHA-256(0x00 || leaf), an interior node's SHA-256(0x01 || left || right), the
// root of the empty tree SHA-256 of nothing. Hashes are raw 32-byte strings.
//
// Storage model. Every complete, aligned subtree — `NodeId{level, index}` covering the leaves
// [index * 2^level, (index + 1) * 2^level) — is hashed once when its last leaf arrives and never
// changes afterwards. Every range a proof needs (a prefix [0, n), or a sibling range met by the
// PATH and SUBPROOF recursions of RFC 9162 §2.1.3 and §2.1.4) is made of at most 64 such
// subtrees (RangeNodes), so a proof reads O(log n) stored hashes and never the leaves.
//
// A proof is computed in two steps so a store can fetch all it needs in one round trip: the
// proof's ranges (InclusionRanges, ConsistencyRanges), then their hashes (RangeHashes over a
// NodeReader).
//
// CompactRange holds the hashes of RangeNodes(0, size) — the tree's right edge — from which
// appending yields every newly completed subtree and the new root.
//
// Thread-safety: functions are pure; a CompactRange is a plain value (one thread at a time).
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/result.h"

namespace orva::engine::merkle {

inline constexpr size_t kHashSize = 32;

// SHA-256(0x00 || leaf).
[[nodiscard]] std::string HashLeaf(std::string_view leaf);
// SHA-256(0x01 || left || right).
[[nodiscard]] std::string HashChildren(std::string_view left, std::string_view right);
// The root of the tree with no leaves: SHA-256 of the empty string.
[[nodiscard]] std::string EmptyRoot();

// A complete aligned subtree: the leaves [index << level, (index + 1) << level). Level 0 is a
// leaf.
struct NodeId {
  int level = 0;
  uint64_t index = 0;
  auto operator<=>(const NodeId&) const = default;
};

// The leaves [begin, end).
struct Range {
  uint64_t begin = 0;
  uint64_t end = 0;
  bool operator==(const Range&) const = default;
};

// The complete aligned subtrees that tile [begin, end), left to right, each as large as the
// alignment of its start allows. For a prefix [0, n) and for every range the proof functions
// below return, the range's tree hash (RFC 9162 MTH) is FoldRange of these subtrees' hashes.
[[nodiscard]] std::vector<NodeId> RangeNodes(uint64_t begin, uint64_t end);

// The hash of a range from the hashes of its RangeNodes, left to right:
// H(h0, H(h1, ... H(h[k-2], h[k-1]))). An empty list gives EmptyRoot().
[[nodiscard]] std::string FoldRange(std::span<const std::string> hashes);

// The ranges whose hashes form the inclusion proof of leaf `index` in the tree of `size` leaves
// (RFC 9162 §2.1.3.1, PATH), from the leaf upwards. Requires index < size.
[[nodiscard]] std::vector<Range> InclusionRanges(uint64_t index, uint64_t size);

// The ranges whose hashes form the consistency proof between the trees of `first` and `second`
// leaves (RFC 9162 §2.1.4.1, PROOF). Requires 0 < first <= second; equal sizes give no ranges.
[[nodiscard]] std::vector<Range> ConsistencyRanges(uint64_t first, uint64_t second);

// Reads the hashes of the given subtrees; a subtree it cannot find is an error (the caller's
// tree is smaller than it claims, or its store is damaged).
using NodeReader = std::function<platform::errors::Result<std::map<NodeId, std::string>>(
    const std::vector<NodeId>&)>;

// The hash of each range, with one call to `read` for all subtrees involved.
[[nodiscard]] platform::errors::Result<std::vector<std::string>> RangeHashes(
    std::span<const Range> ranges, const NodeReader& read);

// A newly completed interior subtree and its hash.
struct CompletedNode {
  NodeId id;
  std::string hash;
};

// The right edge of a tree: the hashes of RangeNodes(0, size), largest subtree first.
class CompactRange {
 public:
  CompactRange() = default;

  // From the hashes of RangeNodes(0, size), in that order. Fails when their number does not
  // match `size` or one is not 32 bytes long.
  [[nodiscard]] static platform::errors::Result<CompactRange> Restore(
      uint64_t size, std::vector<std::string> hashes);

  [[nodiscard]] uint64_t size() const { return size_; }
  [[nodiscard]] const std::vector<std::string>& hashes() const { return hashes_; }

  // Appends one leaf hash and adds to `completed` every interior subtree (level >= 1) that this
  // leaf completes, lowest first.
  void Append(std::string leaf_hash, std::vector<CompletedNode>* completed);

  // The tree hash of [0, size): EmptyRoot() for no leaves.
  [[nodiscard]] std::string Root() const;

 private:
  uint64_t size_ = 0;
  std::vector<std::string> hashes_;
};

// RFC 9162 §2.1.3.2: true when `proof` shows `leaf_hash` at `index` in the tree of `size` leaves
// whose root is `root`.
[[nodiscard]] bool VerifyInclusion(uint64_t index, uint64_t size, std::string_view leaf_hash,
                                   std::span<const std::string> proof, std::string_view root);

// RFC 9162 §2.1.4.2: true when `proof` shows that the tree of `first` leaves with root
// `first_root` is a prefix of the tree of `second` leaves with root `second_root`. Equal sizes
// need an empty proof and equal roots; a first size of 0 is refused.
[[nodiscard]] bool VerifyConsistency(uint64_t first, uint64_t second, std::string_view first_root,
                                     std::string_view second_root,
                                     std::span<const std::string> proof);

}  // namespace orva::engine::merkle
