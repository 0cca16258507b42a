/*
 * Computes Merkle tree hashes, proofs and their verification with the RFC 9162 tree shape. Proof
 * building has two steps: InclusionRanges or ConsistencyRanges names the sibling leaf ranges, then
 * RangeHashes reads their stored nodes and folds each range into one hash. CompactRange grows a
 * tree leaf by leaf and reports the parent nodes it completes. The verifiers need no storage and
 * consume proof hashes from the leaf upwards, the order in which the ranges are produced.
 */
#include "internal/engine/merkle/merkle.h"

#include <bit>
#include <string>

#include "internal/platform/crypto/sha256.h"

namespace orva::engine::merkle {
namespace {

using platform::errors::Error;
using platform::errors::Result;

// The largest power of two below n (n >= 2): the split point k of RFC 9162 §2.1.1.
uint64_t SplitPoint(uint64_t n) { return std::bit_floor(n - 1); }

// PATH(m, D[begin : begin + n]) with its sibling ranges in absolute leaf positions.
void Path(uint64_t m, uint64_t begin, uint64_t n, std::vector<Range>* out) {
  // A single leaf has no sibling. In larger ranges the sibling is added after the recursion, so
  // the deepest comes first: leaf 2 of 7 gives [3,4), [0,2), [4,7).
  if (n <= 1) return;
  const uint64_t k = SplitPoint(n);
  if (m < k) {
    Path(m, begin, k, out);
    out->push_back({begin + k, begin + n});
  } else {
    Path(m - k, begin + k, n - k, out);
    out->push_back({begin, begin + k});
  }
}

// SUBPROOF(m, D[begin : begin + n], b).
void SubProof(uint64_t m, uint64_t begin, uint64_t n, bool b, std::vector<Range>* out) {
  // While b is true, this range is the whole old tree, whose root the verifier already has, so it
  // is left out. Going right clears b, and the range must then be listed. Sizes 3 and 7 give
  // [2,3), [3,4), [0,2), [4,7); sizes 4 and 7 give just [4,7).
  if (m == n) {
    if (!b) out->push_back({begin, begin + n});
    return;
  }
  const uint64_t k = SplitPoint(n);
  if (m <= k) {
    SubProof(m, begin, k, b, out);
    out->push_back({begin + k, begin + n});
  } else {
    SubProof(m - k, begin + k, n - k, false, out);
    out->push_back({begin, begin + k});
  }
}

bool Lsb(uint64_t n) { return (n & 1) != 0; }

}  // namespace

std::string HashLeaf(std::string_view leaf) {
  platform::crypto::Sha256Hasher h;
  // The length is explicit because a string_view made from the bare literal would end at the zero
  // byte and be empty. The prefixes 0x00 and 0x01 keep leaf input distinct from node input.
  h.Update(std::string_view("\x00", 1));
  h.Update(leaf);
  return h.Finish();
}

std::string HashChildren(std::string_view left, std::string_view right) {
  platform::crypto::Sha256Hasher h;
  h.Update("\x01");
  h.Update(left);
  h.Update(right);
  return h.Finish();
}

std::string EmptyRoot() { return platform::crypto::Sha256(""); }

// Splits [begin, end) into complete stored subtrees from left to right. For [0,7) it yields (2,0),
// (1,2), (0,6), covering 4, 2 and 1 leaves; an empty range yields none.
std::vector<NodeId> RangeNodes(uint64_t begin, uint64_t end) {
  std::vector<NodeId> nodes;
  while (begin < end) {
    // The largest subtree that starts at `begin` (alignment) and fits before `end`.
    int level = begin == 0 ? 63 : std::countr_zero(begin);
    while (level > 0 && (uint64_t{1} << level) > end - begin) --level;
    nodes.push_back({level, begin >> level});
    begin += uint64_t{1} << level;
  }
  return nodes;
}

std::string FoldRange(std::span<const std::string> hashes) {
  if (hashes.empty()) return EmptyRoot();
  std::string acc = hashes.back();
  // Folds from the right, so three hashes give H(h0, H(h1, h2)). This matches the tree shape only
  // when subtree heights fall from left to right, as in the ranges Path and SubProof emit.
  for (size_t i = hashes.size() - 1; i-- > 0;) acc = HashChildren(hashes[i], acc);
  return acc;
}

std::vector<Range> InclusionRanges(uint64_t index, uint64_t size) {
  std::vector<Range> out;
  // An index outside the tree gives an empty list, and so does the only leaf of a one-leaf tree.
  if (index < size) Path(index, 0, size, &out);
  return out;
}

std::vector<Range> ConsistencyRanges(uint64_t first, uint64_t second) {
  std::vector<Range> out;
  if (first > 0 && first < second) SubProof(first, 0, second, true, &out);
  return out;
}

Result<std::vector<std::string>> RangeHashes(std::span<const Range> ranges,
                                             const NodeReader& read) {
  std::vector<std::vector<NodeId>> per_range;
  std::vector<NodeId> wanted;
  per_range.reserve(ranges.size());
  for (const Range& r : ranges) {
    per_range.push_back(RangeNodes(r.begin, r.end));
    // Nodes of all ranges are gathered so that one read fetches them; per_range remembers which
    // belong together.
    wanted.insert(wanted.end(), per_range.back().begin(), per_range.back().end());
  }
  std::map<NodeId, std::string> found;
  if (!wanted.empty()) {
    ORVA_ASSIGN_OR_RETURN(found, read(wanted));
  }
  std::vector<std::string> out;
  out.reserve(ranges.size());
  for (const std::vector<NodeId>& ids : per_range) {
    std::vector<std::string> hashes;
    hashes.reserve(ids.size());
    for (const NodeId& id : ids) {
      auto it = found.find(id);
      // An absent node or one of the wrong length ends the call with an error, so no hash is
      // folded from incomplete data.
      if (it == found.end() || it->second.size() != kHashSize) {
        return Error::New("merkle node (" + std::to_string(id.level) + ", " +
                          std::to_string(id.index) + ") is missing");
      }
      hashes.push_back(it->second);
    }
    out.push_back(FoldRange(hashes));
  }
  return out;
}

Result<CompactRange> CompactRange::Restore(uint64_t size, std::vector<std::string> hashes) {
  // There is one hash per set bit of the size: 7 leaves need 3, for subtrees of 4, 2 and 1 leaves.
  // They must come in that order, because Append takes the smallest from the back.
  if (hashes.size() != static_cast<size_t>(std::popcount(size))) {
    return Error::New("compact range of " + std::to_string(size) + " leaves needs " +
                      std::to_string(std::popcount(size)) + " hashes, got " +
                      std::to_string(hashes.size()));
  }
  for (const std::string& h : hashes) {
    if (h.size() != kHashSize) return Error::New("compact range hash is not 32 bytes");
  }
  CompactRange range;
  range.size_ = size;
  range.hashes_ = std::move(hashes);
  return range;
}

void CompactRange::Append(std::string leaf_hash, std::vector<CompletedNode>* completed) {
  const uint64_t new_size = size_ + 1;
  std::string acc = std::move(leaf_hash);
  int level = 0;
  // Each set low bit of the old size is a subtree of equal height waiting for a right sibling.
  for (uint64_t s = size_; Lsb(s); s >>= 1) {
    // The stored hash is the left child because its leaves came earlier. Appending to 3 leaves
    // merges twice and reports (1,1), then (2,0); the leaf's own hash is not reported.
    acc = HashChildren(hashes_.back(), acc);
    hashes_.pop_back();
    ++level;
    completed->push_back({{level, (new_size >> level) - 1}, acc});
  }
  hashes_.push_back(std::move(acc));
  size_ = new_size;
}

std::string CompactRange::Root() const { return FoldRange(hashes_); }

bool VerifyInclusion(uint64_t index, uint64_t size, std::string_view leaf_hash,
                     std::span<const std::string> proof, std::string_view root) {
  if (index >= size) return false;
  uint64_t fn = index;
  uint64_t sn = size - 1;
  std::string r(leaf_hash);
  for (const std::string& p : proof) {
    // The top was already reached, so a further hash means the proof is too long.
    if (sn == 0) return false;
    // The sibling is on the left if the node is a right child or the last one on its level.
    if (Lsb(fn) || fn == sn) {
      r = HashChildren(p, r);
      if (!Lsb(fn)) {
        // A last node without a sibling rises unchanged to the level where it is a right child.
        // For index 6 of 7, fn and sn go from 6 to 3 here, then to 1 below.
        while (!Lsb(fn) && fn != 0) {
          fn >>= 1;
          sn >>= 1;
        }
      }
    } else {
      r = HashChildren(r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  // A nonzero sn means the proof ended before the top.
  return sn == 0 && r == root;
}

bool VerifyConsistency(uint64_t first, uint64_t second, std::string_view first_root,
                       std::string_view second_root, std::span<const std::string> proof) {
  if (first == 0 || first > second) return false;
  if (first == second) return proof.empty() && first_root == second_root;
  std::vector<std::string> path(proof.begin(), proof.end());
  // If the old size is a power of two, its root is itself a node of the new tree and SubProof
  // leaves it out, so it is put back as the starting hash.
  if (std::has_single_bit(first)) path.insert(path.begin(), std::string(first_root));
  if (path.empty()) return false;
  uint64_t fn = first - 1;
  uint64_t sn = second - 1;
  // Skips the levels that the starting hash already covers: sizes 4 and 7 begin with fn 3 and sn 6
  // and end with 0 and 1.
  while (Lsb(fn)) {
    fn >>= 1;
    sn >>= 1;
  }
  std::string fr = path[0];
  std::string sr = path[0];
  for (size_t i = 1; i < path.size(); ++i) {
    const std::string& c = path[i];
    if (sn == 0) return false;
    if (Lsb(fn) || fn == sn) {
      // A left sibling belongs to both trees and enters both hashes; a right sibling holds only
      // newer leaves and enters just the new root.
      fr = HashChildren(c, fr);
      sr = HashChildren(c, sr);
      if (!Lsb(fn)) {
        while (!Lsb(fn) && fn != 0) {
          fn >>= 1;
          sn >>= 1;
        }
      }
    } else {
      sr = HashChildren(sr, c);
    }
    fn >>= 1;
    sn >>= 1;
  }
  return fr == first_root && sr == second_root && sn == 0;
}

}  // namespace orva::engine::merkle
